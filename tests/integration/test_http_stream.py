"""The live message stream GET /api/v2/stream (Server-Sent Events) and the other routes the web
application uses (a topic's stored series, publishing a retained message, whether the
administrator's password is still the first one, the protocol of connected clients), as seen by
a raw HTTP client and paho-mqtt publishers."""
import json
import queue
import socket
import time

import paho.mqtt.client as mqtt
import pytest

from httpapi import Api
from tarqtest import ADMIN_PASSWORD, Tarq


def mqtt_client(broker, cid, username=None):
    c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv311)
    if username:
        c.username_pw_set(username, "any")
    c.inbox = queue.Queue()
    c.on_message = lambda _c, _u, m: c.inbox.put(m)
    connected = queue.Queue()
    c.on_connect = lambda _c, _u, _f, rc: connected.put(rc)
    c.connect("127.0.0.1", broker.port, keepalive=30)
    c.loop_start()
    assert connected.get(timeout=5) == 0
    return c


def publish(c, topic, payload, qos=0):
    c.publish(topic, payload, qos).wait_for_publish(timeout=5)


class Stream:
    """A raw HTTP/1.1 reader of the event stream. rcvbuf shrinks the socket's receive buffer so
    that a reader which does not read holds the server up quickly."""

    def __init__(self, broker, token, rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", broker.http_port))
        req = "GET /api/v2/stream HTTP/1.1\r\nHost: t\r\nAccept: text/event-stream\r\n"
        if token:
            req += f"Authorization: {token}\r\n"
        self.sock.sendall((req + "\r\n").encode())
        self.buf = b""
        self.closed = False
        self.status, self.headers = self._head()
        self.chunked = self.headers.get("transfer-encoding", "").lower() == "chunked"
        self.text = ""
        self.body = b""

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            self.closed = True
            return False
        self.buf += data
        return True

    def _head(self):
        deadline = time.monotonic() + 10
        while b"\r\n\r\n" not in self.buf and time.monotonic() < deadline:
            if not self._fill(1) and self.closed:
                break
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for ln in lines[1:]:
            k, _, v = ln.partition(":")
            headers[k.strip().lower()] = v.strip()
        return status, headers

    def _dechunk(self):
        while True:
            if not self.chunked:
                self.body += self.buf
                self.buf = b""
                return
            line, sep, rest = self.buf.partition(b"\r\n")
            if not sep:
                return
            size = int(line.split(b";")[0], 16)
            if len(rest) < size + 2:
                return
            self.body += rest[:size]
            self.buf = rest[size + 2:]
            if size == 0:
                self.closed = True
                return

    def events(self, until, timeout=10.0):
        """Reads until until(events) is true or the time is up; returns every event so far."""
        deadline = time.monotonic() + timeout
        while True:
            self._dechunk()
            evs = parse_events(self.body.decode("utf-8", "replace"))
            if until(evs) or self.closed or time.monotonic() >= deadline:
                return evs
            self._fill(min(0.5, max(0.05, deadline - time.monotonic())))

    def json_body(self):
        deadline = time.monotonic() + 10
        n = int(self.headers.get("content-length", "0"))
        while len(self.buf) < n and time.monotonic() < deadline and self._fill(1):
            pass
        return json.loads(self.buf[:n])

    def close(self):
        self.sock.close()


def parse_events(text):
    out = []
    for block in text.split("\n\n")[:-1]:
        ev = {"event": "message", "data": [], "comment": False}
        for line in block.split("\n"):
            if line.startswith(":"):
                ev["comment"] = True
            elif line.startswith("event: "):
                ev["event"] = line[7:]
            elif line.startswith("data: "):
                ev["data"].append(line[6:])
            elif line.startswith("id: "):
                ev["id"] = line[4:]
        if ev["data"]:
            ev["data"] = json.loads("\n".join(ev["data"]))
            out.append(ev)
        elif ev["comment"]:
            out.append({"event": "comment"})
    return out


def messages(evs):
    return [e["data"] for e in evs if e["event"] == "message"]


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    b = Tarq(tmp_path_factory.mktemp("stream"), config={"workerNum": 8, "streamKeepAlive": 1,
                                                       "plugins": {"bridge": "local"}})
    with b:
        api = Api(b.http)
        admin = api.login("tarq", ADMIN_PASSWORD)
        st, code, _, _ = api.call("PUT", "/api/v2/users", admin, [
            {"username": "alice", "password": "pa"}, {"username": "bob", "password": "pb"},
            {"username": "gone", "password": "pg"}])
        assert (st, code) == (200, 0)
        b.api = api
        b.admin = admin
        b.alice = api.login("alice", "pa")
        b.bob = api.login("bob", "pb")
        yield b


def test_stream_refuses_missing_and_bad_tokens(broker):
    for token, code in ((None, 3), ("Bearer not-a-token", 2)):
        s = Stream(broker, token)
        assert s.status == 401
        assert s.json_body()["code"] == code
        s.close()


def test_each_user_sees_only_own_topics_and_the_administrator_all(broker):
    streams = {who: Stream(broker, getattr(broker, who)) for who in ("alice", "bob", "admin")}
    for s in streams.values():
        assert s.status == 200
        assert s.headers["content-type"].startswith("text/event-stream")
        hello = s.events(lambda evs: evs)
        assert hello[0]["event"] == "hello"
    assert streams["alice"].events(lambda e: e)[0]["data"] == {
        "username": "alice", "all": False, "queueLength": 1000, "queueBytes": 4194304}

    pub = mqtt_client(broker, "dev-scope")
    try:
        for topic in ("alice/t", "bob/t", "alicex/t", "alice", "x/alice/t", "alice/deep/er"):
            publish(pub, topic, f"v:{topic}", qos=1)
        publish(pub, "alice/end", "end", qos=1)
        publish(pub, "bob/end", "end", qos=1)
    finally:
        pub.loop_stop()
        pub.disconnect()

    got = {}
    for who, s in streams.items():
        end = "bob/end" if who == "bob" else "alice/end"
        evs = s.events(lambda e, end=end: any(m["topic"] == end for m in messages(e)) and
                       (who != "admin" or any(m["topic"] == "bob/end" for m in messages(e))))
        got[who] = [m["topic"] for m in messages(evs) if not m["topic"].startswith("$SYS/")]
        s.close()
    assert got["alice"] == ["alice/t", "alice/deep/er", "alice/end"]
    assert got["bob"] == ["bob/t", "bob/end"]
    assert got["admin"] == ["alice/t", "bob/t", "alicex/t", "alice", "x/alice/t", "alice/deep/er",
                            "alice/end", "bob/end"]


def test_message_fields_and_binary_payloads(broker):
    s = Stream(broker, broker.admin)
    s.events(lambda e: e)
    pub = mqtt_client(broker, "dev-fields")
    try:
        pub.publish("alice/r", b"kept", 1, retain=True).wait_for_publish(timeout=5)
        publish(pub, "alice/bin", b"\xff\x00\xfe", qos=0)
        publish(pub, "alice/txt", "温度 <21> & \"x\"", qos=2)
    finally:
        pub.loop_stop()
        pub.disconnect()
    evs = s.events(lambda e: any(m["topic"] == "alice/txt" for m in messages(e)))
    s.close()
    ms = {m["topic"]: m for m in messages(evs)}
    assert ms["alice/r"]["payload"] == "kept" and ms["alice/r"]["retain"] is True and ms["alice/r"]["qos"] == 1
    assert "payload" not in ms["alice/bin"] and ms["alice/bin"]["payload_base64url"] == "_wD-"
    assert ms["alice/txt"]["payload"] == "温度 <21> & \"x\"" and ms["alice/txt"]["qos"] == 2
    assert abs(ms["alice/txt"]["timestamp"] - time.time()) < 60
    ids = [int(e["id"]) for e in evs if e["event"] == "message"]
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    # Cleared retained message.
    c = mqtt_client(broker, "dev-clear")
    c.publish("alice/r", b"", 1, retain=True).wait_for_publish(timeout=5)
    c.loop_stop()
    c.disconnect()


def test_messages_published_through_the_api_reach_the_stream(broker):
    api = broker.api
    assert api.call("PUT", "/api/v2/topics", broker.alice, {"name": "lamp"})[1] == 0
    s = Stream(broker, broker.alice)
    s.events(lambda e: e)
    st, code, _, _ = api.call("POST", "/api/v2/broker/publish", broker.alice,
                              {"topic": "alice/lamp", "payload": "on", "qos": 1})
    assert (st, code) == (200, 0)
    evs = s.events(lambda e: messages(e))
    s.close()
    assert [(m["topic"], m["payload"]) for m in messages(evs)] == [("alice/lamp", "on")]


def test_a_deleted_accounts_token_is_refused_and_its_open_stream_ends(broker):
    api = broker.api
    token = api.login("gone", "pg")
    s = Stream(broker, token)
    assert s.status == 200
    s.events(lambda e: e)
    users = api.call("GET", "/api/v2/users", broker.admin)[3]
    uid = next(u["id"] for u in users if u["username"] == "gone")
    assert api.call("DELETE", f"/api/v2/users/{uid}", broker.admin)[1] == 0
    # The stream checks its account at each keep-alive (every second here) and ends.
    s.events(lambda e: False, timeout=10)
    assert s.closed
    s.close()
    again = Stream(broker, token)
    assert again.status == 401
    again.close()


def test_an_open_stream_ends_when_its_accounts_password_changes(broker):
    api = broker.api
    assert api.call("PUT", "/api/v2/users", broker.admin, [{"username": "mover", "password": "m1"}])[1] == 0
    token = api.login("mover", "m1")
    s = Stream(broker, token)
    assert s.status == 200
    # keep-alives go on while nothing changes
    evs = s.events(lambda e: sum(1 for x in e if x["event"] == "comment") >= 2, timeout=10)
    assert sum(1 for x in evs if x["event"] == "comment") >= 2 and not s.closed
    assert api.call("POST", "/api/v2/users", token, {"username": "mover", "password": "m2",
                                                     "oldPassword": "m1"})[:2] == (200, 0)
    s.events(lambda e: False, timeout=10)
    assert s.closed
    s.close()
    fresh = Stream(broker, api.login("mover", "m2"))
    assert fresh.status == 200
    fresh.close()


def test_keep_alive_comments_on_a_quiet_stream(broker):
    s = Stream(broker, broker.bob)
    evs = s.events(lambda e: sum(1 for x in e if x["event"] == "comment") >= 2, timeout=10)
    s.close()
    assert sum(1 for x in evs if x["event"] == "comment") >= 2


def test_series_of_a_topic(broker):
    api = broker.api
    assert api.call("PUT", "/api/v2/topics", broker.bob, {"name": "temp"})[1] == 0
    pub = mqtt_client(broker, "dev-series", username="bob")
    try:
        for i in range(5):
            publish(pub, "bob/temp", str(20 + i), qos=1)
        publish(pub, "bob/temp", "not stored", qos=0)
    finally:
        pub.loop_stop()
        pub.disconnect()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        st, code, _, data = api.call("GET", "/api/v2/messages/series", broker.bob, params={"topic": "bob/temp"})
        if code == 0 and len(data["points"]) == 5:
            break
        time.sleep(0.1)
    assert (st, code) == (200, 0)
    assert [p[1] for p in data["points"]] == ["20", "21", "22", "23", "24"]
    assert data["truncated"] is False and data["topic"] == "bob/temp"
    ts = [p[0] for p in data["points"]]
    assert ts == sorted(ts) and abs(ts[-1] - time.time()) < 60

    data = api.call("GET", "/api/v2/messages/series", broker.bob, params={"topic": "bob/temp", "length": 2})[3]
    assert [p[1] for p in data["points"]] == ["23", "24"] and data["truncated"] is True
    data = api.call("GET", "/api/v2/messages/series", broker.bob,
                    params={"topic": "bob/temp", "startTime": 1, "endTime": 2})[3]
    assert data["points"] == [] and data["truncated"] is False
    # Another user's rows on the same name are not the caller's.
    data = api.call("GET", "/api/v2/messages/series", broker.alice, params={"topic": "bob/temp"})[3]
    assert data["points"] == []
    assert api.call("GET", "/api/v2/messages/series", broker.bob)[1:3] == (1, "失败")
    assert api.call("GET", "/api/v2/messages/series", None, params={"topic": "bob/temp"})[0] == 401


def test_publish_with_retain_through_the_api(broker):
    api = broker.api
    assert api.call("PUT", "/api/v2/topics", broker.bob, {"name": "mode"})[1] == 0
    assert api.call("POST", "/api/v2/broker/publish", broker.bob,
                    {"topic": "bob/mode", "payload": "eco", "qos": 0, "retain": True})[1] == 0
    assert api.call("POST", "/api/v2/broker/publish", broker.bob,
                    {"topic": "bob/mode", "payload": "x", "qos": 0, "retain": "yes"})[1:3] == (3, "失败")
    sub = mqtt_client(broker, "late-sub")
    try:
        sub.subscribe("bob/mode", 0)
        m = sub.inbox.get(timeout=5)
        assert (m.topic, m.payload, m.retain) == ("bob/mode", b"eco", True)
    finally:
        sub.loop_stop()
        sub.disconnect()


def test_broker_info_tells_only_the_administrator_about_the_first_password(broker, tmp_path):
    api = broker.api
    info = api.call("GET", "/api/v2/broker/info", broker.alice)[3]
    assert "adminDefaultPassword" not in info
    assert api.call("GET", "/api/v2/broker/info", broker.admin)[3]["adminDefaultPassword"] is False
    with Tarq(tmp_path / "pw", config={}, env={"TARQ_ADMIN_PASSWORD": ""}) as b2:
        a2 = Api(b2.http)
        t = a2.login("tarq", "plumtea")
        # on the default password the administrator may change it and nothing else
        assert a2.call("GET", "/api/v2/broker/info", t)[:3] == (403, 10, "请先修改默认密码")
        assert a2.call("POST", "/api/v2/users", t, {"username": "tarq", "password": "better",
                                                    "oldPassword": "plumtea"})[1] == 0
        t = a2.login("tarq", "better")
        assert a2.call("GET", "/api/v2/broker/info", t)[3]["adminDefaultPassword"] is False


def test_connections_name_the_protocol(broker):
    c = mqtt_client(broker, "dev-proto")
    try:
        # The client is listed once its worker has registered it, which may come just after CONNACK.
        deadline = time.monotonic() + 10
        while True:
            conns = broker.api.call("GET", "/api/v2/broker/connections", broker.admin)[3]
            mine = [x for x in conns if x["clientID"] == "dev-proto"]
            if mine or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert mine and mine[0]["protocol"] == "MQTT 3.1.1 over tcp"
    finally:
        c.loop_stop()
        c.disconnect()


def test_a_slow_reader_loses_its_oldest_messages_and_they_are_counted(tmp_path):
    total = 6000
    payload = b"x" * 2000
    with Tarq(tmp_path, config={"streamQueueLength": 50, "streamKeepAlive": 1}) as b:
        api = Api(b.http)
        admin = api.login("tarq", ADMIN_PASSWORD)
        assert api.call("PUT", "/api/v2/users", admin, [{"username": "u", "password": "p"}])[1] == 0
        s = Stream(b, api.login("u", "p"), rcvbuf=4096)
        assert s.status == 200
        # The stream is open once the broker counts it.
        deadline = time.monotonic() + 10
        while api.call("GET", "/api/v2/broker/info", admin)[3]["streams"] < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        pub = mqtt_client(b, "fast-dev")
        try:
            for i in range(total):
                pub.publish("u/fast", b"%06d:" % i + payload, 0)
            # Acknowledged once the broker has routed it, and with it everything sent before.
            publish(pub, "u/fast", b"%06d:" % total + payload, qos=1)
        finally:
            pub.loop_stop()
            pub.disconnect()
        last = f"{total:06d}:"
        evs = s.events(lambda e: any(m.get("topic") == "u/fast" and m["payload"].startswith(last)
                                     for m in messages(e)), timeout=60)
        s.close()
        got = [int(m["payload"][:6]) for m in messages(evs) if m["topic"] == "u/fast"]
        dropped = sum(e["data"]["dropped"] for e in evs if e["event"] == "dropped")
        assert got and got[-1] == total
        assert got == sorted(got)
        assert dropped > 0
        # Every message was either sent or counted as dropped.
        assert len(got) + dropped == total + 1
        info = api.call("GET", "/api/v2/broker/info", admin)[3]
        assert info["streamDropped"] == dropped
        assert b.logs("实时流队列已满,丢弃最早的消息")


def test_open_streams_are_bounded(tmp_path):
    with Tarq(tmp_path, config={"maxStreams": 2, "streamKeepAlive": 1}) as b:
        api = Api(b.http)
        admin = api.login("tarq", ADMIN_PASSWORD)
        first, second = Stream(b, admin), Stream(b, admin)
        assert (first.status, second.status) == (200, 200)
        third = Stream(b, admin)
        assert third.status == 200 and third.json_body() == {"code": 1, "msg": "失败", "data": "实时流已达上限"}
        third.close()
        first.close()
        # The server notices the closed stream at its next write (a keep-alive each second).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            again = Stream(b, admin)
            if "content-length" not in again.headers:
                break
            again.close()
            time.sleep(0.2)
        assert again.status == 200 and again.headers["content-type"].startswith("text/event-stream")
        again.close()
        second.close()


def test_streams_per_user_leave_room_for_the_administrator(tmp_path):
    """One account holds at most maxStreamsPerUser streams, and ordinary accounts together leave
    that many places for the administrator."""
    with Tarq(tmp_path, config={"maxStreams": 6, "maxStreamsPerUser": 2, "streamKeepAlive": 1}) as b:
        api = Api(b.http)
        admin = api.login("tarq", ADMIN_PASSWORD)
        users = ["alice", "bob", "carol"]
        assert api.call("PUT", "/api/v2/users", admin,
                        [{"username": u, "password": u + "-pw"} for u in users])[1] == 0
        tokens = {u: api.login(u, u + "-pw") for u in users}
        full = {"code": 1, "msg": "失败", "data": "实时流已达上限"}
        opened = []
        try:
            cases = [
                # (account, opened or refused)
                ("alice", True), ("alice", True), ("alice", False),  # her own bound
                ("bob", True), ("bob", True),
                ("carol", False),  # ordinary accounts hold 4 of 6: the rest is the administrator's
                ("tarq", True), ("tarq", True),
                ("tarq", False),  # every place taken
            ]
            for who, ok in cases:
                s = Stream(b, admin if who == "tarq" else tokens[who])
                if ok:
                    assert s.status == 200 and s.headers["content-type"].startswith("text/event-stream"), who
                    opened.append(s)
                else:
                    assert s.status == 200 and s.json_body() == full, who
                    s.close()
            st, code, _, info = api.call("GET", "/api/v2/broker/info", admin)
            assert info["streams"] == 6 and info["http"]["streamsRefused"] == 3, info
            assert b.wait_log("实时流已达上限")
        finally:
            for s in opened:
                s.close()
