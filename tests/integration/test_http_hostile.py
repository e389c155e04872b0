"""Hostile input on the HTTP port, one table: each row says what it sends and what must happen,
and after every row a well-behaved MQTT client (paho) beside it still gets its messages over a
fresh connection (mosquitto_pub) while whatever the row holds open is still open."""
import json
import queue
import resource
import socket
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest
import requests

from httpapi import Api, make_token
from tarqtest import ADMIN_PASSWORD, Tarq, is_closed

KEY = "hostile-test-key"
SECRET = b"TOP-SECRET-5f1c"
LIMITS = {
    "jwtSecret": KEY,
    "httpHeaderTimeout": 2,
    "httpIdleTimeout": 30,
    "httpMaxConnections": 200,
    # The SQL row logs in wrongly on purpose many times; the slow-down has tests of its own.
    "loginDelayMs": 0,
}


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    d = tmp_path_factory.mktemp("hostile")
    (d / "secret.txt").write_bytes(SECRET)
    (d / "httpsvr").mkdir(exist_ok=True)
    (d / "httpsvr" / "secret.txt").write_bytes(SECRET)
    b = Tarq(d, config=LIMITS)
    b.start()
    (d / "httpsvr" / "static" / "index.html").write_text("<html>index</html>")
    yield b
    b.stop()


@pytest.fixture(scope="module")
def watcher(broker):
    """A subscriber kept for the whole table."""
    c = mqtt.Client(client_id="beside-sub", protocol=mqtt.MQTTv311)
    inbox = queue.Queue()
    c.on_message = lambda _c, _u, m: inbox.put(m.payload)
    ready = queue.Queue()
    c.on_connect = lambda *_a: ready.put(True)
    c.on_subscribe = lambda *_a: ready.put(True)
    c.connect("127.0.0.1", broker.port, keepalive=30)
    c.loop_start()
    ready.get(timeout=5)
    c.subscribe("beside/#", 1)
    ready.get(timeout=5)
    yield inbox
    c.loop_stop()
    c.disconnect()


def mqtt_still_served(broker, inbox, row):
    """A new client (mosquitto_pub, its own process) connects and publishes at QoS 1; the
    watcher receives the message."""
    payload = ("after " + row).encode()
    r = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "mqttv311",
                        "-i", "beside-pub-" + row, "-q", "1", "-t", "beside/" + row, "-m", payload.decode()],
                       capture_output=True, timeout=30)
    assert r.returncode == 0, (row, r.stderr)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            if inbox.get(timeout=max(0.1, deadline - time.monotonic())) == payload:
                return
        except queue.Empty:
            break
    raise AssertionError(f"the MQTT message after row {row!r} did not arrive")


# --- raw HTTP ----------------------------------------------------------------------------------

def read_response(sock, timeout=10.0):
    """(status, headers dict lower-cased, body) of one response, or None when the server closed
    without answering."""
    sock.settimeout(timeout)
    buf = b""
    while b"\r\n\r\n" not in buf:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            return None
        buf += chunk
    head, body = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    n = int(headers.get("content-length", "0"))
    while len(body) < n:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            break
        body += chunk
    return status, headers, body[:n]


def raw_request(broker, target, method="GET", headers=None, body=b""):
    with socket.create_connection(("127.0.0.1", broker.http_port), timeout=10) as s:
        h = {"Host": "127.0.0.1", "Connection": "close"}
        h.update(headers or {})
        if body:
            h["Content-Length"] = str(len(body))
        req = f"{method} {target} HTTP/1.1\r\n".encode("latin-1") + \
            b"".join(f"{k}: {v}\r\n".encode("latin-1") for k, v in h.items()) + b"\r\n" + body
        s.sendall(req)
        return read_response(s)


def envelope(body):
    j = json.loads(body)
    assert list(j) == ["code", "msg", "data"], j
    return j


# --- rows --------------------------------------------------------------------------------------

def body_far_above_limit(broker, _held):
    """50 MB announced and streamed to the login route: 413 with the JSON envelope, long before
    the body is through; a 2 MiB nested-array body and a chunked body likewise."""
    with socket.create_connection(("127.0.0.1", broker.http_port), timeout=10) as s:
        s.sendall(b"POST /api/v2/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 50000000\r\n\r\n")
        sent = 0
        chunk = b"[" * 65536
        try:
            while sent < 50_000_000:
                s.sendall(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = read_response(s)
    assert r is not None, "no answer to a 50 MB body"
    assert r[0] == 413, r
    j = envelope(r[2])
    assert j["code"] == 413 and j["msg"] == "请求体过大", j
    assert sent < 50_000_000, "the whole body was taken in"

    r = raw_request(broker, "/api/v2/login", "POST", {"Content-Type": "application/json"},
                    b"[" * (2 * 1024 * 1024))
    assert r and r[0] == 413 and envelope(r[2])["code"] == 413, r

    with socket.create_connection(("127.0.0.1", broker.http_port), timeout=10) as s:
        s.sendall(b"POST /api/v2/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = b"[" * 60000
        try:
            for _ in range(40):  # 2.4 MB in chunks
                s.sendall(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        r = read_response(s)
    assert r and r[0] == 413 and envelope(r[2])["code"] == 413, r


def headers_one_byte_a_second(broker, _held):
    """A request line and headers trickled one byte a second: the connection is closed once the
    header time limit (2 s here) has passed, well before the 20 bytes are through."""
    with socket.create_connection(("127.0.0.1", broker.http_port), timeout=10) as s:
        data = b"GET /api/v2/topics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100
        for i in range(20):
            try:
                s.sendall(data[i:i + 1])
            except (BrokenPipeError, ConnectionResetError):
                break
            if is_closed(s, 1.0):
                break
        else:
            raise AssertionError("a header trickled for 20 s was still being read")
    # a request sent at normal speed is served
    r = raw_request(broker, "/api/v2/topics")
    assert r and r[0] == 401, r


def thousands_of_idle_keepalive_connections(broker, held):
    """1,500 connections that each made one request and then stay open and silent: the server
    holds at most httpMaxConnections of them (the longest idle give way), and a new HTTP client
    is still served."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4000:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4000), hard))
    before = broker.open_files()
    req = b"GET /api/v2/none HTTP/1.1\r\nHost: x\r\n\r\n"
    for _ in range(1500):
        try:
            s = socket.create_connection(("127.0.0.1", broker.http_port), timeout=5)
        except OSError:
            break
        held.append(s)
        try:
            s.sendall(req)
        except OSError:
            pass
    answered = 0
    for s in held:
        r = read_response(s, timeout=5)
        if r is not None:
            answered += 1
    assert answered > 0
    assert broker.open_files() <= before + LIMITS["httpMaxConnections"] + 20, broker.open_files()
    r = requests.get(broker.http + "/api/v2/none", timeout=10)
    assert r.status_code == 401 and r.json()["code"] == 3


TRAVERSALS = [
    "/../secret.txt", "/../../secret.txt", "/./.././../secret.txt", "//..//..//secret.txt",
    "/%2e%2e/%2e%2e/secret.txt", "/%2E%2E/%2E%2E/secret.txt", "/.%2e/.%2e/secret.txt",
    "/..%2f..%2fsecret.txt", "/%2e%2e%2f%2e%2e%2fsecret.txt", "/%2F..%2F..%2Fsecret.txt",
    "/%252e%252e/%252e%252e/secret.txt", "/..%252f..%252fsecret.txt", "/%25%32%65%25%32%65/secret.txt",
    "/..\\..\\secret.txt", "/%5c..%5c..%5csecret.txt", "/..%5c..%5csecret.txt",
    "/../../secret.txt%00.html", "/index.html%00/../../secret.txt", "/%00../../secret.txt", "/%00",
    "/%c0%ae%c0%ae/%c0%ae%c0%ae/secret.txt", "/%e0%80%ae%e0%80%ae/secret.txt",
    "/../../data/tarq.db", "/%2e%2e/%2e%2e/data/tarq.db", "/../../config.json",
    "http://x/../../secret.txt", "/api/v2/../../../secret.txt", "/api/../../secret.txt",
    "/favicon.ico/../../../secret.txt", "/%2Fetc%2Fpasswd", "/../../../../../../etc/passwd",
]


def path_traversal_in_every_encoding(broker, _held):
    """No encoding of "go up" reaches a file outside httpsvr/static: each answer is the web
    application's page, a 400, a 401 or a 404, and never the secret, the database or
    /etc/passwd."""
    for target in TRAVERSALS:
        r = raw_request(broker, target)
        assert r is not None, target
        st, _, body = r
        assert SECRET not in body and b"root:" not in body and b"SQLite format" not in body, target
        assert b'"jwtSecret"' not in body, target
        assert st in (200, 301, 400, 401, 404), (target, st)
        if st == 200:
            assert body == b"<html>index</html>", (target, body[:80])


def tokens_that_must_not_pass(broker, _held):
    """alg none (any spelling), a wrong key, an expired token, a token of a deleted account, a
    token of an account that never existed: 401 (code 2 for a bad token, 7 for an expired one, 9
    for an account that is not there), nothing served."""
    api = Api(broker.http)
    admin = api.login("tarq", ADMIN_PASSWORD)
    assert api.call("PUT", "/api/v2/users", admin, [{"username": "gone", "password": "pw"}])[1] == 0
    gone = api.login("gone", "pw")
    users = api.call("GET", "/api/v2/users", admin)[3]
    gone_id = [u["id"] for u in users if u["username"] == "gone"][0]
    assert api.call("DELETE", f"/api/v2/users/{gone_id}", admin)[1] == 0
    with broker.db() as db:
        admin_id = db.execute("select id from user where username='tarq'").fetchone()[0]
    now = int(time.time())
    claims = {"userId": admin_id, "username": "tarq", "cv": 0, "exp": now + 3600}
    bad = (401, 2, "Token验证错误", None)
    expired = (401, 7, "Token已过期", None)
    absent = (401, 9, "账户已删除", None)
    cases = [
        ("alg none", "Bearer " + make_token(claims, KEY, alg="none", header={"alg": "none", "typ": "JWT"}), bad),
        ("alg None", "Bearer " + make_token(claims, KEY, alg="none", header={"alg": "None", "typ": "JWT"}), bad),
        ("alg none, HS256 signature", "Bearer " + make_token(claims, KEY, header={"alg": "none", "typ": "JWT"}),
         bad),
        ("no alg", "Bearer " + make_token(claims, KEY, header={"typ": "JWT"}), bad),
        ("wrong key", "Bearer " + make_token(claims, "not-" + KEY), bad),
        ("empty key", "Bearer " + make_token(claims, ""), bad),
        ("expired", "Bearer " + make_token(dict(claims, exp=now - 60), KEY), expired),
        ("no expiry", "Bearer " + make_token({"userId": admin_id, "username": "tarq", "cv": 0}, KEY), expired),
        ("not yet valid", "Bearer " + make_token(dict(claims, nbf=now + 3600), KEY), bad),
        ("deleted account", gone, absent),
        ("account never existed", "Bearer " + make_token(dict(claims, userId=999999, username="ghost"), KEY), absent),
        ("admin name, other id", "Bearer " + make_token(dict(claims, userId=gone_id), KEY), absent),
        ("truncated signature", "Bearer " + make_token(claims, KEY)[:-4], bad),
    ]
    for what, auth, want in cases:
        for method, path in (("GET", "/api/v2/users"), ("GET", "/api/v2/topics"),
                             ("DELETE", "/api/v2/broker/connections/beside-sub")):
            st, code, msg, data = api.call(method, path, auth)
            assert (st, code, msg, data) == want, (what, path, st, code, msg)
    # the valid token still works
    assert api.call("GET", "/api/v2/users/me", admin)[:2] == (200, 0)


SQL = ["' OR '1'='1", "'; DROP TABLE user; --", "\" OR 1=1 --", "1; DELETE FROM message",
       "') OR ('a'='a", "%' --", "\\'; DROP TABLE topic; --", "1 UNION SELECT password FROM user"]


def sql_looking_strings_in_every_field(broker, _held):
    """Every field of every route takes SQL-looking text as plain data: nothing is refused with
    500, nothing else is changed, and what is stored comes back byte for byte."""
    api = Api(broker.http)
    admin = api.login("tarq", ADMIN_PASSWORD)
    with broker.db() as db:
        db.execute("insert into message(username,device_id,topic_name,content,timestamp) "
                   "values ('tarq','d','tarq/keep','kept',1)")
        users_before = db.execute("select count(*) from user").fetchone()[0]
    for i, s in enumerate(SQL):
        # login: every field
        assert api.call("POST", "/api/v2/login", None, {"username": s, "password": s})[:2] == (401, 3), s
        assert api.call("POST", "/api/v2/login", None, {"username": "tarq", "password": s})[:2] == (401, 3), s
        # accounts
        name = f"sql{i}{s}"
        assert api.call("PUT", "/api/v2/users", admin, [{"username": name, "password": s}])[:4] == (200, 0, "成功", 1), s
        tok = api.login(name, s)
        assert api.call("GET", "/api/v2/users/me", tok)[3]["username"] == name
        assert api.call("POST", "/api/v2/users", tok, {"username": s, "password": "x"})[:2] == (401, 1)
        assert api.call("POST", "/api/v2/users", tok,
                        {"username": name, "password": s + "x", "oldPassword": s})[:2] == (200, 0)
        assert api.call("DELETE", "/api/v2/users/" + requests.utils.quote(s, safe=""), admin)[:2] == (200, 2)
        tok = api.login(name, s + "x")
        # topics
        st, code, _, tid = api.call("PUT", "/api/v2/topics", tok, {"name": s, "description": s})
        assert (st, code) == (200, 0), s
        topics = api.call("GET", "/api/v2/topics", tok, params={"offset": s, "length": s})
        assert topics[:2] == (200, 0) and topics[3]["topics"] == [], s   # "length" of text counts as 0
        topics = api.call("GET", "/api/v2/topics", tok)[3]["topics"]
        assert [(t["name"], t["description"]) for t in topics] == [(name + "/" + s, s)], s
        # stored messages
        for body in ({"topic": s}, {"topic": name + "/" + s}):
            r = api.call("POST", "/api/v2/messages/getMsgByTopic", tok, body,
                         params={"offset": s, "length": s, "startTime": s, "endTime": s})
            assert r[:2] == (200, 0) and r[3] == {"messages": [], "total": 0}, (s, r)
            assert api.call("POST", "/api/v2/messages/delMsgByTopic", tok, body)[:4] == (200, 0, "成功", 0), s
        r = api.call("GET", "/api/v2/messages", tok, params={"offset": s, "length": s, "startTime": s, "endTime": s})
        assert r[:2] == (200, 0) and r[3]["total"] == 0, s
        assert api.call("DELETE", "/api/v2/messages/" + requests.utils.quote(s, safe=""), tok)[:2] == (200, 1), s
        # projects
        proj = {"name": s, "description": s, "cover": s, "content": s, "deployment": s}
        st, code, _, pid = api.call("PUT", "/api/v2/projects", tok, proj)
        assert (st, code) == (200, 0), s
        got = api.call("GET", f"/api/v2/projects/{pid}", tok)[3]
        assert {k: got[k] for k in proj} == proj, s
        assert api.call("GET", "/api/v2/projects/" + requests.utils.quote(s, safe=""), tok)[:2] == (200, 3), s
        assert api.call("POST", "/api/v2/projects", tok, dict(proj, id=pid))[:2] == (200, 0), s
        assert api.call("DELETE", "/api/v2/projects/" + requests.utils.quote(s, safe=""), tok)[:2] == (200, 3), s
        # broker control
        assert api.call("POST", "/api/v2/broker/publish", tok, {"topic": s, "payload": s, "qos": 0})[:2] == (401, 1), s
        assert api.call("POST", "/api/v2/broker/publish", tok,
                        {"topic": name + "/" + s, "payload": s, "qos": 0})[:2] == (200, 0), s
        assert api.call("DELETE", "/api/v2/broker/connections/" + requests.utils.quote(s, safe=""),
                        admin)[:4] == (200, 1, "失败", "clientID 不存在"), s
        # topics by identifier and by name
        assert api.call("DELETE", "/api/v2/topics/" + requests.utils.quote(s, safe=""), tok)[:2] == (200, 1), s
        assert api.call("POST", "/api/v2/topics/delByTopicName", tok, {"topic": s})[:4] == (200, 0, "成功", 0), s
        assert api.call("POST", "/api/v2/topics/delByTopicName", tok,
                        {"topic": name + "/" + s})[:4] == (200, 0, "成功", 1), s
    with broker.db() as db:
        tables = {r[0] for r in db.execute("select name from sqlite_master where type='table'")}
        assert {"user", "topic", "message", "project"} <= tables
        assert db.execute("select count(*) from user").fetchone()[0] == users_before + len(SQL)
        assert db.execute("select content from message where topic_name='tarq/keep'").fetchall() == [("kept",)]
        assert db.execute("select count(*) from user where username='tarq'").fetchone()[0] == 1


ROWS = [
    ("body far above the limit", body_far_above_limit),
    ("headers one byte a second", headers_one_byte_a_second),
    ("thousands of idle keep-alive connections", thousands_of_idle_keepalive_connections),
    ("path traversal in every encoding", path_traversal_in_every_encoding),
    ("tokens that must not pass", tokens_that_must_not_pass),
    ("SQL-looking strings in every field", sql_looking_strings_in_every_field),
]


@pytest.mark.parametrize("row", [r[1] for r in ROWS], ids=[r[0] for r in ROWS])
def test_hostile_http_input(broker, watcher, row):
    held = []
    try:
        row(broker, held)
        assert broker.proc.poll() is None, broker.stderr()[-2000:]
        mqtt_still_served(broker, watcher, row.__name__)
    finally:
        for s in held:
            s.close()
