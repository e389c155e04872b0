"""Bounds of the HTTP port as settings: body size, JSON nesting, page length and answer size,
concurrent connections, header and idle time limits, listen addresses, and topic names that
MQTT can carry."""
import json
import queue
import socket
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest

from httpapi import Api
from tarqtest import ADMIN_PASSWORD, Tarq, free_port, is_closed, recv_exact
import mqttraw

KEY = "limits-test-key"


def envelope(r):
    j = r.json()
    assert list(j) == ["code", "msg", "data"], j
    return j


def http_stats(api, token):
    st, code, _, data = api.call("GET", "/api/v2/broker/info", token)
    assert (st, code) == (200, 0)
    return data["http"]


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """A broker with small HTTP bounds."""
    b = Tarq(tmp_path_factory.mktemp("limits"), config={
        "jwtSecret": KEY, "httpMaxBodyBytes": 4096, "httpMaxJsonDepth": 8, "httpMaxPageLength": 50,
        "httpMaxAnswerBytes": 20000, "httpMaxConnections": 40})
    b.start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def hasty(tmp_path_factory):
    """A broker with short header and idle time limits."""
    b = Tarq(tmp_path_factory.mktemp("hasty"), config={"jwtSecret": KEY, "httpHeaderTimeout": 2,
                                                       "httpIdleTimeout": 2})
    b.start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def defaults(tmp_path_factory):
    # Without $SYS statistics: a "#" subscriber below expects the next bytes of its stream exactly.
    b = Tarq(tmp_path_factory.mktemp("defaults"), config={"jwtSecret": KEY, "sysInterval": 0})
    b.start()
    yield b
    b.stop()


def login(b):
    return Api(b.http).login("tarq", ADMIN_PASSWORD)


# --- body size and nesting ----------------------------------------------------------------------

def test_body_limit_default_is_one_mebibyte(defaults):
    api = Api(defaults.http)
    tok = login(defaults)
    fits = json.dumps({"name": "big", "description": ""})
    pad = 1024 * 1024 - len(fits)
    body = json.dumps({"name": "big", "description": "x" * pad})
    assert len(body) == 1024 * 1024
    r = api.raw("PUT", "/api/v2/topics", tok, body)
    assert r.status_code == 200 and r.json()["code"] == 0, r.text[:200]
    r = api.raw("PUT", "/api/v2/topics", tok, json.dumps({"name": "big2", "description": "x" * (pad + 1)}))
    assert r.status_code == 413
    assert envelope(r) == {"code": 413, "msg": "请求体过大", "data": "request body larger than 1048576 bytes"}
    assert [t["name"] for t in api.call("GET", "/api/v2/topics", tok)[3]["topics"]] == ["tarq/big"]


def test_body_limit_setting_refuses_early_and_counts(small):
    api = Api(small.http)
    tok = login(small)
    before = http_stats(api, tok)["bodyTooLarge"]
    ok = api.raw("POST", "/api/v2/messages/delMsgByTopic", tok, json.dumps({"topic": "t" * 4000}))
    assert ok.status_code == 200 and ok.json()["code"] == 0
    r = api.raw("POST", "/api/v2/messages/delMsgByTopic", tok, json.dumps({"topic": "t" * 4090}))
    assert r.status_code == 413 and envelope(r)["data"] == "request body larger than 4096 bytes"
    # chunked: refused once the limit is passed
    r = api.s.post(small.http + "/api/v2/login", data=(b"x" * 1000 for _ in range(10)), timeout=10)
    assert r.status_code == 413 and envelope(r)["code"] == 413
    assert http_stats(api, tok)["bodyTooLarge"] == before + 2
    assert small.wait_log("请求体过大", count=2)[0]["limit"] == 4096


def nested(depth, inner="0"):
    return "[" * depth + inner + "]" * depth


def test_json_nesting_limit_on_every_body(small):
    api = Api(small.http)
    tok = login(small)
    before = http_stats(api, tok)["jsonTooDeep"]
    # depth 8 is allowed (the object is level 1), 9 is not; each route answers its usual bad-body
    # answer
    ok = '{"name":"deep","extra":' + nested(7) + "}"
    deep = '{"name":"deeper","extra":' + nested(8) + "}"
    assert api.call("PUT", "/api/v2/topics", tok, ok)[:2] == (200, 0)
    assert api.call("PUT", "/api/v2/topics", tok, deep)[:4] == (200, 1, "失败", "数据不正确")
    r = api.raw("POST", "/api/v2/login", None, nested(9))
    assert (r.status_code, r.content) == (400, b"")
    st, code, _, data = api.call("POST", "/api/v2/messages/getMsgByTopic", tok, '{"topic":' + nested(9) + "}")
    assert (st, code) == (200, 2) and "nested deeper than 8" in data, data
    st, code, _, data = api.call("PUT", "/api/v2/users", tok, nested(12))
    assert (st, code) == (200, 2) and "nested deeper than 8" in data, data
    assert api.call("PUT", "/api/v2/projects", tok, '{"name":' + nested(20) + "}")[:2] == (200, 1)
    assert api.call("POST", "/api/v2/broker/publish", tok, '{"topic":' + nested(9) + "}")[:2] == (200, 2)
    assert http_stats(api, tok)["jsonTooDeep"] == before + 6
    assert [t["name"] for t in api.call("GET", "/api/v2/topics", tok)[3]["topics"]] == ["tarq/deep"]
    assert small.wait_log("JSON嵌套过深")


# --- pages ------------------------------------------------------------------------------------

def fill(b, n, user="tarq", topic="tarq/t", size=1):
    with b.db() as db:
        db.executemany("insert into message(username,device_id,topic_name,content,timestamp) values (?,?,?,?,?)",
                       [(user, "d", topic, str(i).rjust(size, "x"), 1000 + i) for i in range(n)])


def test_page_length_is_capped(defaults, small):
    # default cap 1000: -1 and oversized lengths give 1000 rows, total counts all
    fill(defaults, 1500, topic="tarq/many")
    api = Api(defaults.http)
    tok = login(defaults)
    for length, want in ((None, 1000), ("-1", 1000), ("5000", 1000), ("2147483648", 1000), ("10", 10), ("0", 0)):
        params = {} if length is None else {"length": length}
        st, code, _, data = api.call("GET", "/api/v2/messages", tok, params=params)
        assert (st, code) == (200, 0)
        assert (len(data["messages"]), data["total"]) == (want, 1500), length
        st, code, _, data = api.call("POST", "/api/v2/messages/getMsgByTopic", tok, {"topic": "tarq/many"},
                                     params=params)
        assert (len(data["messages"]), data["total"]) == (want, 1500), length
    # the setting; paging with offset reaches every row
    fill(small, 120, topic="tarq/few")
    api = Api(small.http)
    tok = login(small)
    seen = []
    while True:
        data = api.call("GET", "/api/v2/messages", tok, params={"length": -1, "offset": len(seen)})[3]
        assert len(data["messages"]) <= 50
        if not data["messages"]:
            break
        seen += [m["id"] for m in data["messages"]]
    assert len(seen) == len(set(seen)) == 120
    # the topic list and the project list too
    for i in range(60):
        assert api.call("PUT", "/api/v2/topics", tok, {"name": f"p{i}"})[1] == 0
    data = api.call("GET", "/api/v2/topics", tok, params={"length": -1})[3]
    assert len(data["topics"]) == 50 and data["total"] >= 60


def test_answer_bytes_are_bounded(small):
    api = Api(small.http)
    tok = login(small)
    with small.db() as db:
        db.execute("delete from message")
    fill(small, 10, topic="tarq/big", size=4000)
    before = http_stats(api, tok)["answersCut"]
    seen = []
    for _ in range(20):
        r = api.raw("GET", "/api/v2/messages", tok, params={"length": 10, "offset": len(seen)})
        data = r.json()["data"]
        if not data["messages"]:
            break
        assert len(r.content) <= 20000 + 4200, len(r.content)
        assert len(data["messages"]) < 10
        seen += [m["content"] for m in data["messages"]]
    assert sorted(seen) == sorted(str(i).rjust(4000, "x") for i in range(10))
    # the chart series keeps the newest rows that fit, oldest first, and says it left some out
    r = api.raw("GET", "/api/v2/messages/series", tok, params={"topic": "tarq/big", "length": 10})
    data = r.json()["data"]
    assert len(r.content) <= 20000 + 4200, len(r.content)
    assert data["truncated"] is True and 0 < len(data["points"]) < 10
    n = len(data["points"])
    assert data["points"] == [[1000 + i, str(i).rjust(4000, "x")] for i in range(10 - n, 10)]
    # one row larger than the bound still comes, alone
    fill(small, 1, topic="tarq/huge", size=50000)
    data = api.call("POST", "/api/v2/messages/getMsgByTopic", tok, {"topic": "tarq/huge"})[3]
    assert len(data["messages"]) == 1 and len(data["messages"][0]["content"]) == 50000
    assert http_stats(api, tok)["answersCut"] > before
    assert small.wait_log("应答过大,已截断")


# --- connections ----------------------------------------------------------------------------

def test_connections_beyond_the_bound_give_way_or_are_refused(small):
    # Every call on a connection of its own: a kept-alive one may be among those that give way.
    tok = login(small)
    before = http_stats(Api(small.http), tok)
    base = small.open_files()
    idle = [socket.create_connection(("127.0.0.1", small.http_port), timeout=5) for _ in range(100)]
    try:
        # idle connections give way to new ones: the count stays bounded and a request is served
        assert small.open_files() <= base + 40 + 5
        assert Api(small.http).call("GET", "/api/v2/users/me", tok)[:2] == (200, 0)
    finally:
        for s in idle:
            s.close()
    # connections in the middle of a request give way too, the oldest first: 45 that never
    # finish their headers leave at most 40 open, the first ones are closed without an answer,
    # and normal requests are served meanwhile (none is refused)
    busy = []
    try:
        for _ in range(45):
            s = socket.create_connection(("127.0.0.1", small.http_port), timeout=5)
            s.sendall(b"GET /api/v2/topics HTTP/1.1\r\nHost: x\r\n")  # headers not finished
            busy.append(s)
            time.sleep(0.02)
        api = Api(small.http)  # one kept-alive connection for the calls
        for _ in range(10):
            assert api.call("GET", "/api/v2/users/me", tok)[:2] == (200, 0)
        closed = [i for i, s in enumerate(busy) if is_closed(s, timeout=0.2)]
        assert len(busy) - len(closed) <= 40 - 1, closed
        # the oldest gave way first
        assert closed[:3] == [0, 1, 2], closed
    finally:
        for s in busy:
            s.close()
    # the server lets go of connections their clients closed
    deadline = time.monotonic() + 10
    while small.open_files() > base + 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert small.open_files() <= base + 5
    after = http_stats(Api(small.http), tok)
    assert after["connectionsRefused"] == before["connectionsRefused"]
    assert after["connectionsEvicted"] >= before["connectionsEvicted"] + 60
    assert after["incompleteEvicted"] >= before["incompleteEvicted"] + 3
    assert small.wait_log("HTTP连接过多,关闭最久空闲的连接")
    assert small.wait_log("HTTP连接过多,关闭最早的未完成请求")


def test_trickling_clients_do_not_starve_normal_requests(small):
    """50 sockets that send their headers a byte at a time hold no place that a normal request
    needs: with httpMaxConnections 40, every normal request is served."""
    tok = login(small)
    trickling = []
    try:
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", small.http_port), timeout=5)
            s.sendall(b"G")
            trickling.append(s)
        served = 0
        for round_ in range(3):
            for s in trickling:
                try:
                    s.sendall(b"E")
                except OSError:
                    pass
            for _ in range(10):
                st, code = Api(small.http).call("GET", "/api/v2/users/me", tok)[:2]
                served += (st, code) == (200, 0)
        assert served == 30
    finally:
        for s in trickling:
            s.close()


@pytest.fixture(scope="module")
def per_address(tmp_path_factory):
    b = Tarq(tmp_path_factory.mktemp("peraddr"), config={"jwtSecret": KEY, "httpMaxConnectionsPerAddress": 5})
    b.start()
    yield b
    b.stop()


def test_connections_per_address(per_address):
    """One address holds at most httpMaxConnectionsPerAddress connections: its own oldest idle
    or incomplete one gives way to its newcomer, and other addresses are not touched."""
    b = per_address
    tok = login(b)
    before = http_stats(Api(b.http), tok)
    others = []
    mine = []
    try:
        for _ in range(3):
            others.append(socket.create_connection(("127.0.0.1", b.http_port), timeout=5))
        for _ in range(8):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", b.http_port))
            s.sendall(b"GET /api/v2/topics HTTP/1.1\r\n")
            mine.append(s)
            time.sleep(0.05)
        closed = [i for i, s in enumerate(mine) if is_closed(s, timeout=0.3)]
        assert closed == [0, 1, 2], closed
        # the other address's connections are all still open and served
        for s in others:
            s.sendall(b"GET /api/v2/none HTTP/1.1\r\nHost: x\r\n\r\n")
            assert s.recv(64).startswith(b"HTTP/1.1 401"), s
        after = http_stats(Api(b.http), tok)
        assert after["addressEvicted"] == before["addressEvicted"] + 3, after
        assert b.wait_log("同一地址的HTTP连接过多,关闭其最早的连接")
    finally:
        for s in others + mine:
            s.close()


def test_header_time_limit_and_idle_time_limit(hasty):
    # Every call on a connection of its own: a kept-alive one may be closed for being idle.
    tok = login(hasty)
    before = http_stats(Api(hasty.http), tok)
    # nothing sent at all, and half a header: both closed after the 2 s header limit
    silent = socket.create_connection(("127.0.0.1", hasty.http_port), timeout=5)
    half = socket.create_connection(("127.0.0.1", hasty.http_port), timeout=5)
    half.sendall(b"GET /api/v2/topics HTTP/1.1\r\nHost: x\r\n")
    assert is_closed(silent, 15) and is_closed(half, 15)
    # a keep-alive connection that answered one request is closed after 2 idle seconds
    s = socket.create_connection(("127.0.0.1", hasty.http_port), timeout=5)
    s.sendall(b"GET /api/v2/none HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(5)
    first = s.recv(65536)
    assert first.startswith(b"HTTP/1.1 401")
    assert is_closed(s, 15)
    # The timer closes the socket; the count is raised when the read it ended returns, an
    # instant later: a client that saw the close may ask before that.
    def counted(stats):
        return (stats["headerTimeouts"] >= before["headerTimeouts"] + 2
                and stats["idleTimeouts"] >= before["idleTimeouts"] + 1)
    deadline = time.monotonic() + 5
    after = http_stats(Api(hasty.http), tok)
    while not counted(after) and time.monotonic() < deadline:
        time.sleep(0.1)
        after = http_stats(Api(hasty.http), tok)
    assert after["headerTimeouts"] >= before["headerTimeouts"] + 2
    assert after["idleTimeouts"] >= before["idleTimeouts"] + 1
    assert hasty.wait_log("读取HTTP请求头超时", count=2)
    s.close()
    silent.close()
    half.close()


# --- listen addresses -------------------------------------------------------------------------

def listening(port):
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in out.splitlines())


def test_http_and_websocket_hosts(tmp_path):
    hp, wp = free_port(), free_port()
    with Tarq(tmp_path / "lo", config={"httpHost": "127.0.0.1", "httpPort": str(hp),
                                       "wsHost": "127.0.0.1", "wsPort": str(wp)}) as b:
        assert listening(hp) == ["127.0.0.1"]
        assert listening(wp) == ["127.0.0.1"]
        assert Api(b.http).login("tarq", ADMIN_PASSWORD).startswith("Bearer ")
    hp, wp = free_port(), free_port()
    with Tarq(tmp_path / "any", config={"httpPort": str(hp), "wsPort": str(wp)}) as b:
        # every interface, as without the settings
        assert listening(hp) in (["*"], ["[::]"], ["0.0.0.0"])
        assert listening(wp) in (["*"], ["[::]"], ["0.0.0.0"], ["*", "0.0.0.0"], ["0.0.0.0", "[::]"])
    b = Tarq(tmp_path / "bad", config={"httpHost": "192.0.2.1"}, wait=False)
    b.start()
    assert b.wait_exit(30) == 1
    assert any(e.get("level") == "fatal" for e in b.log_entries()), b.stderr()


# --- topic names ------------------------------------------------------------------------------

def test_declared_topic_names_follow_mqtt_rules(defaults):
    api = Api(defaults.http)
    tok = login(defaults)
    room = 65535 - len("tarq/")
    cases = [
        ("a#", "invalid topic name: contains a wildcard ('#' or '+')"),
        ("a/+/b", "invalid topic name: contains a wildcard ('#' or '+')"),
        ("#", "invalid topic name: contains a wildcard ('#' or '+')"),
        ("nul\u0000byte", "invalid topic name: contains U+0000"),
        ("x" * (room + 1), "invalid topic name: longer than 65535 bytes"),
        ("é" * (room // 2 + 1), "invalid topic name: longer than 65535 bytes"),
        ("/" + "x" * (room + 1), "invalid topic name: longer than 65535 bytes"),
    ]
    for name, why in cases:
        st, code, msg, data = api.call("PUT", "/api/v2/topics", tok, {"name": name})
        assert (st, code, msg, data) == (200, 4, "失败", why), name[:20]
    for name in ("x" * room, "/" + "y" * room, "é" * (room // 2), "a b/ünïcode/$x/ok"):
        assert api.call("PUT", "/api/v2/topics", tok, {"name": name})[:2] == (200, 0), name[:20]
    names = [t["name"] for t in api.call("GET", "/api/v2/topics", tok)[3]["topics"]]
    assert all(len(n.encode()) <= 65535 and "#" not in n and "+" not in n for n in names)
    assert "tarq/a b/ünïcode/$x/ok" in names


def test_api_publish_refuses_names_mqtt_cannot_carry(defaults):
    """Names declared before the check (written into the file directly) are refused when
    published, and a "#" subscriber's stream stays whole."""
    api = Api(defaults.http)
    tok = login(defaults)
    bad = ["tarq/" + "q" * 70000, "tarq/q#", "tarq/q+b", "tarq/qnul\u0000"]
    with defaults.db() as db:
        for n in bad + ["tarq/fine"]:
            db.execute("insert into topic(name,username,description) values (?,?,?)", (n, "tarq", ""))
    sub = socket.create_connection(("127.0.0.1", defaults.port), timeout=5)
    sub.sendall(mqttraw.connect("hash-watcher"))
    assert recv_exact(sub, 4) == b"\x20\x02\x00\x00"
    sub.sendall(mqttraw.subscribe(1, ("#", 0)))
    assert recv_exact(sub, 5)[0] == 0x90
    for n in bad:
        st, code, msg, data = api.call("POST", "/api/v2/broker/publish", tok, {"topic": n, "payload": "p", "qos": 0})
        assert (st, code, msg) == (200, 4, "失败") and data.startswith("invalid topic name: "), (n[:20], data)
    assert api.call("POST", "/api/v2/broker/publish", tok, {"topic": "tarq/fine", "payload": "ok", "qos": 0})[:2] == (200, 0)
    # the next bytes on the subscriber's stream are exactly the PUBLISH of tarq/fine
    want = mqttraw.packet(0x30, mqttraw.s("tarq/fine") + b"ok")
    got = recv_exact(sub, len(want))
    assert got == want, got[:40]
    sub.close()
