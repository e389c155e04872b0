"""The JSON API against the running binary: a table per route of requests and answers."""
import time

import pytest

from httpapi import Api, make_token
from tarqtest import ADMIN_PASSWORD, Tarq

OK = (200, 0, "成功")
DENIED = (401, 1, "没有权限")


def fail(code, data):
    return (200, code, "失败", data)


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    b = Tarq(tmp_path_factory.mktemp("http"), config={"jwtSecret": "api-test-key"})
    b.start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def api(broker):
    return Api(broker.http)


@pytest.fixture(scope="module")
def admin(api):
    return api.login("tarq", ADMIN_PASSWORD)


_seq = [0]


@pytest.fixture
def user(api, admin):
    """A fresh account: (name, token)."""
    _seq[0] += 1
    name = f"u{_seq[0]}_{int(time.time() * 1000) % 100000}"
    st, code, _, data = api.call("PUT", "/api/v2/users", admin, [{"username": name, "password": "pw"}])
    assert (st, code, data) == (200, 0, 1)
    return name, api.login(name, "pw")


def check(got, want, what=""):
    assert tuple(got[:3]) == tuple(want[:3]), (what, got)
    if len(want) > 3:
        assert got[3] == want[3], (what, got)


def store_message(broker, username, topic, content, ts, device="dev"):
    with broker.db() as db:
        cur = db.execute("insert into message(username,device_id,topic_name,content,timestamp) values (?,?,?,?,?)",
                         (username, device, topic, content, ts))
        return cur.lastrowid


# --- login -----------------------------------------------------------------------------------

def test_login_table(api):
    cases = [
        ({"username": "tarq", "password": ADMIN_PASSWORD}, 200, 0),
        ({"username": "tarq", "password": "wrong"}, 401, 3),
        ({"username": "TARQ", "password": ADMIN_PASSWORD}, 401, 3),
        ({"username": "nobody", "password": ""}, 401, 3),
        ('{"username":"tarq"', 400, None),
        ("", 400, None),
        ({"username": ["tarq"]}, 400, None),
    ]
    for body, status, code in cases:
        r = api.raw("POST", "/api/v2/login", body=body)
        assert r.status_code == status, (body, r.text)
        if code is None:
            assert r.content == b"", body
        else:
            assert r.json()["code"] == code, body
    r = api.raw("POST", "/api/v2/login", body={"username": "tarq", "password": ADMIN_PASSWORD}).json()
    assert r["data"]["id"] == 0 and r["data"]["username"] == "tarq"
    assert r["data"]["token"].startswith("Bearer ")


def test_token_signed_with_the_configured_key(api, broker):
    with broker.db() as db:
        uid, cv = db.execute("select id, credver from user where username='tarq'").fetchone()
    claims = {"userId": uid, "username": "tarq", "cv": cv, "exp": int(time.time()) + 600}
    cases = [
        ("Bearer " + make_token(claims, "api-test-key"), 200),
        ("Bearer " + make_token(claims, "api-test-key", "HS512"), 200),
        ("Bearer " + make_token(claims, "quokkas4817"), 401),   # the default key is not in use
        ("Bearer " + make_token(claims, "api-test-key", alg="none", header={"alg": "none", "typ": "JWT"}), 401),
    ]
    for token, status in cases:
        assert api.raw("GET", "/api/v2/users/me", token).status_code == status, token
    assert broker.logs("jwt验证错误")
    assert not [e for e in broker.logs(level="warn") if "JWT" in e.get("msg", "")]


# --- users -----------------------------------------------------------------------------------

def test_users_create(api, admin, user):
    name, token = user
    check(api.call("PUT", "/api/v2/users", token, [{"username": "x1", "password": "p"}]), DENIED)
    batch = [{"username": f"{name}_a", "password": "p"}, {"username": f"{name}_b", "password": "p"},
             {"username": name, "password": "other"}]
    check(api.call("PUT", "/api/v2/users", admin, batch), OK + (2,))
    check(api.call("PUT", "/api/v2/users", admin, batch), OK + (0,))
    # a repeated name inside one list counts once
    check(api.call("PUT", "/api/v2/users", admin, [{"username": f"{name}_c", "password": "p"}] * 2), OK + (1,))
    quote = f"o'{name}"
    check(api.call("PUT", "/api/v2/users", admin, [{"username": quote, "password": "p"}]), OK + (1,))
    assert api.login(quote, "p")
    # the existing account kept its password
    assert api.login(name, "pw")
    st, code, msg, data = api.call("PUT", "/api/v2/users", admin, {"username": "x"})
    assert (st, code, msg) == (200, 2, "失败") and data
    r = api.raw("PUT", "/api/v2/users", admin, body=[])
    assert (r.status_code, r.content) == (500, b"")


def test_users_list_and_me(api, admin, user, broker):
    name, token = user
    check(api.call("GET", "/api/v2/users", token), DENIED)
    st, code, msg, data = api.call("GET", "/api/v2/users", admin)
    assert (st, code) == (200, 0)
    assert all(set(u) == {"id", "username"} for u in data)
    assert name in [u["username"] for u in data] and "tarq" in [u["username"] for u in data]
    with broker.db() as db:
        uid = db.execute("select id from user where username=?", (name,)).fetchone()[0]
    check(api.call("GET", "/api/v2/users/me", token), OK + ({"id": uid, "username": name},))


def test_users_change_password(api, admin, user, broker):
    name, token = user
    # one's own password: the current one is asked for
    for body in ({"username": name, "password": "new"}, {"username": name, "password": "new", "oldPassword": "x"},
                 {"username": name, "password": "new", "oldPassword": 5}):
        check(api.call("POST", "/api/v2/users", token, body), fail(4, "原密码错误"))
    check(api.call("POST", "/api/v2/users", token, {"username": name, "password": "new", "oldPassword": "pw"}),
          OK + (1,))
    new = api.login(name, "new")
    # the change ends every token issued before it
    check(api.call("GET", "/api/v2/users/me", token), (401, 8, "Token已失效", None))
    check(api.call("GET", "/api/v2/users/me", new)[:3], OK)
    check(api.call("POST", "/api/v2/users", new, {"username": "tarq", "password": "x"}), DENIED)
    # the administrator resets another account's password without the current one
    check(api.call("POST", "/api/v2/users", admin, {"username": name, "password": "pw"}), OK + (1,))
    check(api.call("GET", "/api/v2/users/me", new), (401, 8, "Token已失效", None))
    check(api.call("POST", "/api/v2/users", admin, {"username": "no-such-user", "password": "x"}), OK + (0,))
    for body in ("not json", '{"username":1}', ""):
        r = api.raw("POST", "/api/v2/users", admin, body=body)
        assert (r.status_code, r.content) == (400, b""), body
    assert api.login(name, "pw")


def test_users_delete(api, admin, user, broker):
    name, token = user
    with broker.db() as db:
        uid = db.execute("select id from user where username=?", (name,)).fetchone()[0]
    check(api.call("PUT", "/api/v2/topics", token, {"name": "t"})[:3], OK)
    check(api.call("PUT", "/api/v2/projects", token, {"name": "p"})[:3], OK)
    store_message(broker, name, f"{name}/t", "x", 1)
    check(api.call("DELETE", f"/api/v2/users/{uid}", token), DENIED)
    check(api.call("DELETE", "/api/v2/users/abc", admin), fail(2, "userID必须为整型"))
    check(api.call("DELETE", "/api/v2/users/99999999", admin), OK + (0,))
    check(api.call("DELETE", f"/api/v2/users/{uid}", admin), OK + (1,))
    with broker.db() as db:
        for table in ("message", "topic", "project", "user"):
            assert db.execute(f"select count(*) from {table} where username=?", (name,)).fetchone()[0] == 0, table
    # the token of the deleted account no longer opens the API
    check(api.call("GET", "/api/v2/users/me", token), (401, 9, "账户已删除", None))


# --- topics ----------------------------------------------------------------------------------

def test_topics_declare(api, user, broker):
    name, token = user
    check(api.call("GET", "/api/v2/topics", token), OK + ({"topics": [], "total": 0},))
    st, code, msg, tid = api.call("PUT", "/api/v2/topics", token, {"name": "temp", "description": "d"})
    assert (st, code) == (200, 0) and isinstance(tid, int)
    st, code, msg, data = api.call("PUT", "/api/v2/topics", token, {"name": "/temp"})
    assert (st, code, msg) == (200, 3, "失败") and "UNIQUE" in data
    check(api.call("PUT", "/api/v2/topics", token, {"name": f"{name}/temp"})[:2], (200, 3))
    check(api.call("PUT", "/api/v2/topics", token, {"name": "x", "username": "tarq", "id": 5})[:3], OK)
    check(api.call("PUT", "/api/v2/topics", token, "not json"), fail(1, "数据不正确"))
    check(api.call("PUT", "/api/v2/topics", token, {"name": 5}), fail(1, "数据不正确"))
    for body in ({"name": ""}, "null"):
        check(api.call("PUT", "/api/v2/topics", token, body), fail(1, "数据不正确"), body)
    with broker.db() as db:
        rows = db.execute("select name, username from topic where username=? order by id", (name,)).fetchall()
    # The name that carried the prefix already is the first one again: taken.
    assert rows == [(f"{name}/temp", name), (f"{name}/x", name)]


def test_topics_list_pages(api, user):
    name, token = user
    for t in ("a", "b", "c"):
        api.call("PUT", "/api/v2/topics", token, {"name": t})
    cases = [
        ({}, ["c", "b", "a"]),
        ({"length": "0"}, []),
        ({"length": "-1"}, ["c", "b", "a"]),
        ({"length": "2"}, ["c", "b"]),
        ({"length": "2", "offset": "2"}, ["a"]),
        ({"offset": "abc"}, ["c", "b", "a"]),
        ({"length": ""}, ["c", "b", "a"]),
    ]
    for params, want in cases:
        st, code, _, data = api.call("GET", "/api/v2/topics", token, params=params)
        assert (st, code) == (200, 0)
        assert [t["name"] for t in data["topics"]] == [f"{name}/{x}" for x in want], params
        assert data["total"] == 3
        assert all(set(t) == {"id", "name", "username", "description"} for t in data["topics"])


def test_topics_delete(api, user, broker):
    name, token = user
    other, other_token = user_pair(api, broker)
    _, _, _, tid = api.call("PUT", "/api/v2/topics", token, {"name": "t1"})
    _, _, _, other_tid = api.call("PUT", "/api/v2/topics", other_token, {"name": "t"})
    store_message(broker, name, f"{name}/t1", "mine", 1)
    store_message(broker, other, f"{name}/t1", "theirs", 1)
    store_message(broker, name, f"{other}/t", "mine on theirs", 1)
    check(api.call("DELETE", "/api/v2/topics/abc", token), fail(1, "topicID必须为整型"))
    # another user's topic stays, but the caller's own messages on its name go
    check(api.call("DELETE", f"/api/v2/topics/{other_tid}", token), OK + (0,))
    check(api.call("DELETE", f"/api/v2/topics/{tid}", token), OK + (1,))
    with broker.db() as db:
        left = db.execute("select content from message where topic_name in (?,?) order by content",
                          (f"{name}/t1", f"{other}/t")).fetchall()
        assert db.execute("select count(*) from topic where id=?", (other_tid,)).fetchone()[0] == 1
    assert left == [("theirs",)]


def user_pair(api, broker):
    name = f"o{int(time.time() * 1e6) % 10**9}"
    admin = api.login("tarq", ADMIN_PASSWORD)
    api.call("PUT", "/api/v2/users", admin, [{"username": name, "password": "pw"}])
    return name, api.login(name, "pw")


def test_topics_delete_by_name(api, user, broker):
    name, token = user
    api.call("PUT", "/api/v2/topics", token, {"name": "temp"})
    store_message(broker, name, f"{name}/temp", "x", 1)
    path = "/api/v2/topics/delByTopicName"
    st, code, msg, data = api.call("POST", path, token, "not json")
    assert (st, code, msg) == (200, 2, "失败") and data
    check(api.call("POST", path, token, {}), fail(3, "数据不正确"))
    check(api.call("POST", path, token, {"topic": "temp"}), OK + (0,))
    check(api.call("POST", path, token, {"topic": 5}), OK + (0,))
    check(api.call("POST", path, token, {"topic": True}), OK + (0,))
    st, code, msg, data = api.call("POST", path, token, {"topic": {"a": 1}})
    assert (st, code, msg) == (200, 5, "失败") and data
    check(api.call("POST", path, token, {"topic": f"{name}/temp"}), OK + (1,))
    with broker.db() as db:
        assert db.execute("select count(*) from message where username=?", (name,)).fetchone()[0] == 0


# --- messages --------------------------------------------------------------------------------

def test_messages_list(api, user, broker):
    name, token = user
    check(api.call("GET", "/api/v2/messages", token), OK + ({"messages": [], "total": 0},))
    hour = 1_700_000_000
    ids = [store_message(broker, name, f"{name}/t", f"m{i}", hour + i * 600) for i in range(8)]
    store_message(broker, "someone-else", f"{name}/t", "not mine", hour)
    cases = [
        ({}, ids[::-1]),
        ({"length": "3"}, ids[::-1][:3]),
        ({"length": "3", "offset": "6"}, ids[::-1][6:]),
        ({"startTime": str(hour), "endTime": str(hour + 3600)}, ids[:6][::-1]),   # end excluded
        ({"startTime": str(hour)}, ids[::-1]),                                     # no window
        ({"startTime": str(hour), "endTime": "0"}, ids[::-1]),
        ({"startTime": str(hour), "endTime": "x"}, ids[::-1]),
    ]
    for params, want in cases:
        st, code, _, data = api.call("GET", "/api/v2/messages", token, params=params)
        assert (st, code) == (200, 0)
        assert [m["id"] for m in data["messages"]] == want, params
        assert data["total"] == 8, params
    m = api.call("GET", "/api/v2/messages", token, params={"length": "1"})[3]["messages"][0]
    assert m == {"id": ids[-1], "username": name, "device_id": "dev", "topic_name": f"{name}/t",
                 "content": "m7", "timestamp": hour + 4200}


def test_messages_by_topic(api, user, broker):
    name, token = user
    a = [store_message(broker, name, f"{name}/a", f"a{i}", 100 + i) for i in range(3)]
    store_message(broker, name, f"{name}/b", "b", 100)
    path = "/api/v2/messages/getMsgByTopic"
    cases = [
        ({}, {"topic": f"{name}/a"}, a[::-1], 3),
        ({}, {"topic": "a"}, [], 0),
        ({"length": "1"}, {"topic": f"{name}/a"}, a[::-1][:1], 3),
        ({}, {"topic": f"{name}/a", "length": 1, "offset": 2}, a[::-1], 3),   # body keys do nothing
        ({"startTime": "101", "endTime": "102"}, {"topic": f"{name}/a"}, [a[1]], 3),
    ]
    for params, body, want, total in cases:
        st, code, _, data = api.call("POST", path, token, body, params=params)
        assert (st, code) == (200, 0), body
        assert [m["id"] for m in data["messages"]] == want, (params, body)
        assert data["total"] == total
    st, code, msg, data = api.call("POST", path, token, "{")
    assert (st, code, msg) == (200, 2, "失败") and data
    check(api.call("POST", path, token, {"x": 1}), fail(3, "数据不正确"))
    st, code, msg, data = api.call("POST", path, token, {"topic": [1]})
    assert (st, code, msg) == (200, 5, "失败") and data


def test_messages_delete(api, user, broker):
    name, token = user
    other, _ = user_pair(api, broker)
    mine = store_message(broker, name, f"{name}/t", "x", 1)
    store_message(broker, name, f"{name}/t", "y", 1)
    theirs = store_message(broker, other, f"{name}/t", "z", 1)
    check(api.call("DELETE", "/api/v2/messages/x1", token), fail(1, "messageID参数必须为整数"))
    check(api.call("DELETE", f"/api/v2/messages/{theirs}", token), OK + (0,))
    check(api.call("DELETE", f"/api/v2/messages/{mine}", token), OK + (1,))
    path = "/api/v2/messages/delMsgByTopic"
    check(api.call("POST", path, token, {}), fail(3, "数据不正确"))
    st, code, msg, data = api.call("POST", path, token, "[")
    assert (st, code, msg) == (200, 2, "失败") and data
    api.call("PUT", "/api/v2/topics", token, {"name": "t"})
    check(api.call("POST", path, token, {"topic": f"{name}/t"}), OK + (1,))
    with broker.db() as db:
        assert db.execute("select count(*) from message where id=?", (theirs,)).fetchone()[0] == 1
        assert db.execute("select count(*) from topic where name=?", (f"{name}/t",)).fetchone()[0] == 1


# --- projects --------------------------------------------------------------------------------

def test_projects(api, user, broker):
    name, token = user
    other, other_token = user_pair(api, broker)
    check(api.call("GET", "/api/v2/projects", token), OK + ({"projects": [], "total": 0},))
    before = int(time.time())
    st, code, _, pid = api.call("PUT", "/api/v2/projects", token,
                                {"name": "n", "description": "d", "cover": "c", "content": "x",
                                 "deployment": "dep", "updated": 5, "id": 99, "username": "tarq"})
    assert (st, code) == (200, 0)
    _, _, _, p = api.call("GET", f"/api/v2/projects/{pid}", token)
    assert p["id"] == pid and p["username"] == name and p["deployment"] == "dep"
    assert p["updated"] >= before
    check(api.call("POST", "/api/v2/projects", token,
                   {"id": pid, "name": "", "content": "new", "deployment": "changed"}), OK + (1,))
    _, _, _, p = api.call("GET", f"/api/v2/projects/{pid}", token)
    assert (p["name"], p["content"], p["deployment"], p["cover"]) == ("n", "new", "dep", "c")
    _, _, _, other_pid = api.call("PUT", "/api/v2/projects", other_token, {"name": "theirs"})
    zero = {"id": 0, "name": "", "username": "", "description": "", "cover": "", "content": "",
            "updated": 0, "deployment": ""}
    check(api.call("GET", f"/api/v2/projects/{other_pid}", token), OK + (zero,))
    check(api.call("POST", "/api/v2/projects", token, {"id": other_pid, "name": "x"}), fail(4, "没有此项目"))
    check(api.call("POST", "/api/v2/projects", token, {"name": "x"}), fail(4, "没有此项目"))
    check(api.call("POST", "/api/v2/projects", token, "nope"), fail(1, "数据不正确"))
    check(api.call("PUT", "/api/v2/projects", token, {"name": 1}), fail(1, "数据不正确"))
    check(api.call("GET", "/api/v2/projects/x", token), fail(3, "projectID必须为整型"))
    check(api.call("DELETE", "/api/v2/projects/x", token), fail(3, "projectID必须为整型"))
    check(api.call("DELETE", f"/api/v2/projects/{other_pid}", token), OK + (0,))
    st, code, _, data = api.call("GET", "/api/v2/projects", token)
    assert data["total"] == 1 and [x["id"] for x in data["projects"]] == [pid]
    check(api.call("DELETE", f"/api/v2/projects/{pid}", token), OK + (1,))
    check(api.call("GET", "/api/v2/projects", token), OK + ({"projects": [], "total": 0},))


# --- frame -----------------------------------------------------------------------------------

def test_request_log_and_escaping(api, user, broker):
    name, token = user
    api.call("PUT", "/api/v2/topics", token, {"name": "<x>&"})
    r = api.raw("GET", "/api/v2/topics", token)
    assert "\\u003cx\\u003e\\u0026" in r.text and "<" not in r.text
    broker.wait_stdout('GET     "/api/v2/topics"')
    line = [l for l in broker.stdout().splitlines() if '"/api/v2/topics"' in l][-1]
    assert "| 200 |" in line and "127.0.0.1" in line
