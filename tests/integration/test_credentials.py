"""Credentials: passwords stored as salted slow hashes (old digests still accepted and replaced),
remembered credentials that follow a password change, access tokens with an expiry and a
credential version, the administrator's first password, and own password changes."""
import hashlib
import sqlite3

import pytest

import mqttraw as m
from httpapi import Api, add_user
from tarqtest import Tarq

SALT = "credentials-test-salt"
ADMIN_PW = "adm1n-secret"


def md5_digest(text):
    """The digest older versions stored: MD5 of the password and the salt, in hex."""
    return hashlib.md5((text + SALT).encode()).hexdigest()


@pytest.fixture
def broker(tmp_path):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authlocal"}, "workerNum": 16},
             env={"TARQ_PASSWORD_SALT": SALT, "TARQ_ADMIN_PASSWORD": ADMIN_PW})
    with b:
        b.api = Api(b.http)
        yield b


def stored(b, name):
    con = b.db()
    row = con.execute("select password from user where username=?", (name,)).fetchone()
    con.close()
    return row[0] if row else None


def connack_code(b, user, password, client="c"):
    s, code = m.connack(b, client, username=user, password=password)
    s.close()
    return code


def test_passwords_are_salted_slow_hashes_and_old_digests_are_replaced(broker):
    b = broker
    admin = b.api.login("tarq", ADMIN_PW)
    assert stored(b, "tarq").startswith("$argon2id$")
    assert b.api.call("PUT", "/api/v2/users", admin, [{"username": "ann", "password": "same"},
                                                       {"username": "ben", "password": "same"}])[:4] == \
        (200, 0, "成功", 2)
    ann, ben = stored(b, "ann"), stored(b, "ben")
    assert ann.startswith("$argon2id$") and ben.startswith("$argon2id$")
    assert ann != ben  # one salt per account
    assert "same" not in ann

    # accounts of an older file: the MD5 digest still opens both doors and is replaced at once
    con = b.db()
    con.executemany("insert into user(username,password) values(?,?)",
                    [("oldmq", md5_digest("pw-mq")), ("oldweb", md5_digest("pw-web"))])
    con.commit()
    con.close()
    assert connack_code(b, "oldmq", "wrong") == 5
    assert stored(b, "oldmq") == md5_digest("pw-mq")
    assert connack_code(b, "oldmq", "pw-mq") == 0
    assert stored(b, "oldmq").startswith("$argon2id$")
    assert connack_code(b, "oldmq", "pw-mq") == 0
    assert b.api.call("POST", "/api/v2/login", body={"username": "oldweb", "password": "nope"})[:2] == (401, 3)
    b.api.login("oldweb", "pw-web")
    assert stored(b, "oldweb").startswith("$argon2id$")
    b.api.login("oldweb", "pw-web")
    assert connack_code(b, "oldweb", "pw-web") == 0


def test_a_remembered_credential_ends_with_a_password_change(broker):
    b = broker
    admin = b.api.login("tarq", ADMIN_PW)
    assert b.api.call("PUT", "/api/v2/users", admin, [{"username": "dev", "password": "one"}])[:2] == (200, 0)
    for _ in range(3):  # the first check is remembered, the later ones find it
        assert connack_code(b, "dev", "one") == 0
    assert connack_code(b, "dev", "two") == 5
    assert b.api.call("POST", "/api/v2/users", admin, {"username": "dev", "password": "two"})[:2] == (200, 0)
    assert connack_code(b, "dev", "one") == 5
    assert connack_code(b, "dev", "two") == 0
    # a change made outside the broker (another program on the file) is seen too
    con = b.db()
    con.execute("update user set password=? where username='dev'", (md5_digest("three"),))
    con.commit()
    con.close()
    assert connack_code(b, "dev", "two") == 5
    assert connack_code(b, "dev", "three") == 0


# --- access tokens ---------------------------------------------------------------------------

def claims_of(token):
    import base64
    import json
    part = token.split(" ", 1)[1].split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def test_tokens_expire_and_are_renewed(tmp_path):
    import time
    from httpapi import make_token
    cfg = {"plugins": {"auth": "authlocal"}, "jwtSecret": "tok-key", "tokenHours": 2, "tokenStayDays": 3}
    with Tarq(tmp_path, config=cfg, env={"TARQ_ADMIN_PASSWORD": ADMIN_PW}) as b:
        api = Api(b.http)
        now = int(time.time())
        st, code, _, data = api.call("POST", "/api/v2/login", body={"username": "tarq", "password": ADMIN_PW})
        assert (st, code) == (200, 0) and set(data) == {"id", "username", "token", "expiresAt"}
        assert now + 2 * 3600 - 5 <= data["expiresAt"] <= now + 2 * 3600 + 5
        assert claims_of(data["token"])["exp"] == data["expiresAt"]
        short = data["token"]
        data = api.call("POST", "/api/v2/login", body={"username": "tarq", "password": ADMIN_PW, "stay": True})[3]
        assert now + 3 * 86400 - 5 <= data["expiresAt"] <= now + 3 * 86400 + 5
        stay = data["token"]

        # renewal keeps the choice
        st, code, _, data = api.call("POST", "/api/v2/login/refresh", short)
        assert (st, code) == (200, 0) and data["username"] == "tarq"
        assert data["expiresAt"] <= int(time.time()) + 2 * 3600 + 5
        assert api.call("GET", "/api/v2/users/me", data["token"])[:2] == (200, 0)
        data = api.call("POST", "/api/v2/login/refresh", stay)[3]
        assert data["expiresAt"] >= int(time.time()) + 3 * 86400 - 5
        assert api.call("POST", "/api/v2/login/refresh")[:3] == (401, 3, "没有权限")

        # a token past its expiry, and one of an older version without expiry
        c = claims_of(short)
        expired = "Bearer " + make_token(dict(c, exp=int(time.time()) - 1), "tok-key")
        assert api.call("GET", "/api/v2/users/me", expired) == (401, 7, "Token已过期", None)
        assert api.call("POST", "/api/v2/login/refresh", expired) == (401, 7, "Token已过期", None)
        old = "Bearer " + make_token({"userId": c["userId"], "username": "tarq"}, "tok-key")
        assert api.call("GET", "/api/v2/users/me", old) == (401, 7, "Token已过期", None)


# --- the administrator's first password ------------------------------------------------------

DEFAULT = {"TARQ_ADMIN_PASSWORD": ""}  # the documented default "plumtea"


def test_on_the_default_password_the_administrator_may_only_change_it(tmp_path):
    with Tarq(tmp_path, config={"plugins": {"auth": "authlocal"}}, env=DEFAULT) as b:
        api = Api(b.http)
        tok = api.login("tarq", "plumtea")
        locked = (403, 10, "请先修改默认密码", None)
        for method, path, body in [("GET", "/api/v2/users", None), ("GET", "/api/v2/broker/info", None),
                                   ("PUT", "/api/v2/users", [{"username": "x", "password": "y"}]),
                                   ("GET", "/api/v2/topics", None), ("GET", "/api/v2/admin/backup", None),
                                   ("DELETE", "/api/v2/users/1", None)]:
            assert api.call(method, path, tok, body) == locked, path
        assert api.call("GET", "/api/v2/users/me", tok)[:2] == (200, 0)
        assert api.call("POST", "/api/v2/login/refresh", tok)[:2] == (200, 0)
        assert connack_code(b, "tarq", "plumtea") == 5
        assert b.wait_log("管理员仍在使用默认密码,拒绝MQTT连接", level="warn")

        assert api.call("POST", "/api/v2/users", tok, {"username": "tarq", "password": "n3w",
                                                       "oldPassword": "plumtea"})[:4] == (200, 0, "成功", 1)
        tok = api.login("tarq", "n3w")
        assert api.call("GET", "/api/v2/users", tok)[:2] == (200, 0)
        assert connack_code(b, "tarq", "n3w") == 0


def admin_rows(b):
    con = b.db()
    rows = con.execute("select username from user where username='tarq'").fetchall()
    con.close()
    return len(rows)


def test_a_deleted_administrator_comes_back_only_when_asked(tmp_path):
    import subprocess
    from tarqtest import BINARY
    with Tarq(tmp_path, config={}, env=DEFAULT) as b:
        pass
    con = sqlite3.connect(tmp_path / "data" / "tarq.db")
    con.execute("delete from user where username='tarq'")
    con.commit()
    con.close()
    with Tarq(tmp_path, config={}, env=DEFAULT) as b:
        assert b.wait_log("管理员账户不存在,未自动重新创建", level="error")
        assert admin_rows(b) == 0
    with Tarq(tmp_path, config={}, env={"TARQ_ADMIN_PASSWORD": "fresh-pw"}) as b:
        assert b.wait_log("管理员账户已重新创建", level="warn")
        assert admin_rows(b) == 1
        Api(b.http).login("tarq", "fresh-pw")
    con = sqlite3.connect(tmp_path / "data" / "tarq.db")
    con.execute("delete from user where username='tarq'")
    con.commit()
    con.close()
    env = dict(__import__("os").environ, TARQ_ADMIN_PASSWORD="")
    r = subprocess.run([str(BINARY), "--reset-admin"], cwd=tmp_path, env=env, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    with Tarq(tmp_path, config={}, env=DEFAULT) as b:
        assert admin_rows(b) == 1
        Api(b.http).login("tarq", "plumtea")


# --- own password ----------------------------------------------------------------------------

def test_a_password_is_never_changed_to_the_empty_one(broker):
    b = broker
    admin = b.api.login("tarq", ADMIN_PW)
    alice = add_user(b.api, admin, "alice", "p")
    before = stored(b, "alice")
    for token, body in [(alice, {"username": "alice", "password": "", "oldPassword": "p"}),
                        (alice, {"username": "alice", "oldPassword": "p"}),
                        (admin, {"username": "alice", "password": ""})]:
        assert b.api.call("POST", "/api/v2/users", token, body) == (200, 2, "失败", "密码不能为空"), body
    assert stored(b, "alice") == before
    b.api.login("alice", "p")


def test_guesses_of_the_current_password_are_slowed_down_like_logins(tmp_path):
    """A token alone does not make the current password guessable at speed: wrong guesses count
    as failed logins of the account (spaced, and spending its budget), and once the budget is
    spent an attempt is refused unchecked (429, code 5), the right password included, at the
    MQTT door as well."""
    cfg = {"plugins": {"auth": "authlocal"}, "loginDelayMs": 100, "loginMaxDelayMs": 300,
           "loginAccountBudget": 4, "loginAccountWindow": 3600}
    with Tarq(tmp_path, config=cfg, env={"TARQ_ADMIN_PASSWORD": ADMIN_PW}) as b:
        api = Api(b.http)
        dev = add_user(api, api.login("tarq", ADMIN_PW), "dev", "right-pw")
        before = stored(b, "dev")
        change = {"username": "dev", "password": "new-pw"}
        for n in range(4):
            assert api.call("POST", "/api/v2/users", dev, dict(change, oldPassword=f"guess-{n}")) == \
                (200, 4, "失败", "原密码错误")
        assert b.logs("登录尝试过多", level="info")  # the fourth guess waited its turn
        r = api.raw("POST", "/api/v2/users", dev, body=dict(change, oldPassword="right-pw"))
        assert (r.status_code, r.json()["code"], r.json()["msg"]) == (429, 5, "登录尝试过多,请稍后再试")
        assert int(r.headers["Retry-After"]) >= 1
        assert stored(b, "dev") == before
        assert connack_code(b, "dev", "right-pw") == 5
