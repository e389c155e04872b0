"""The HTTP server inside the running broker: publishing and disconnecting through the API as
MQTT clients see it (paho-mqtt), the status routes, the signing key setting, start failures."""
import json
import queue
import socket
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest

from httpapi import Api, make_token
from tarqtest import ADMIN_PASSWORD, Tarq, free_port, is_closed
import mqttraw as m


def client(broker, cid, will=None):
    """A connected paho client whose received messages land in .inbox."""
    c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv311)
    c.inbox = queue.Queue()
    c.gone = queue.Queue()
    c.on_message = lambda _c, _u, m: c.inbox.put(m)
    c.on_disconnect = lambda _c, _u, rc: c.gone.put(rc)
    if will:
        c.will_set(*will)
    connected = queue.Queue()
    c.on_connect = lambda _c, _u, _f, rc: connected.put(rc)
    c.connect("127.0.0.1", broker.port, keepalive=30)
    c.loop_start()
    assert connected.get(timeout=5) == 0
    return c


def subscribe(c, topic, qos):
    done = queue.Queue()
    c.on_subscribe = lambda *_: done.put(True)
    c.subscribe(topic, qos)
    done.get(timeout=5)


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    b = Tarq(tmp_path_factory.mktemp("httpbroker"), config={}, env={"TARQ_JWT_SECRET": ""})
    b.start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def api(broker):
    return Api(broker.http)


@pytest.fixture(scope="module")
def alice(api):
    admin = api.login("tarq", ADMIN_PASSWORD)
    api.call("PUT", "/api/v2/users", admin, [{"username": "alice", "password": "pw"}])
    token = api.login("alice", "pw")
    assert api.call("PUT", "/api/v2/topics", token, {"name": "lamp"})[1] == 0
    return token


def test_publish_reaches_subscribers(broker, api, alice):
    sub = client(broker, "sub-pub")
    try:
        subscribe(sub, "alice/#", 2)
        for qos in (0, 1, 2):
            payload = f"on-{qos} <&>"
            r = api.call("POST", "/api/v2/broker/publish", alice,
                         {"topic": "alice/lamp", "payload": payload, "qos": qos})
            assert r == (200, 0, "成功", "")
            m = sub.inbox.get(timeout=5)
            assert (m.topic, m.payload.decode(), m.qos, m.retain) == ("alice/lamp", payload, qos, False)
        # a QoS outside 0..2 publishes nothing
        assert api.call("POST", "/api/v2/broker/publish", alice,
                        {"topic": "alice/lamp", "payload": "bad", "qos": 3}) == (200, 3, "失败", "数据错误")
        # nor does a topic the caller has not declared
        assert api.call("POST", "/api/v2/broker/publish", alice,
                        {"topic": "alice/other", "payload": "bad", "qos": 0})[:3] == (401, 1, "没有权限")
        with pytest.raises(queue.Empty):
            sub.inbox.get(timeout=0.5)
    finally:
        sub.loop_stop()
        sub.disconnect()


def test_disconnect_closes_the_client_and_publishes_its_will(broker, api):
    admin = api.login("tarq", ADMIN_PASSWORD)
    watcher = client(broker, "watcher")
    victim = client(broker, "victim", will=("wills/victim", "gone", 1, False))
    try:
        subscribe(watcher, "wills/#", 1)
        assert api.call("DELETE", "/api/v2/broker/connections/victim", admin) == (200, 0, "成功", "")
        assert victim.gone.get(timeout=5) != 0  # closed by the broker, not by the client
        m = watcher.inbox.get(timeout=5)
        assert (m.topic, m.payload) == ("wills/victim", b"gone")
        assert api.call("DELETE", "/api/v2/broker/connections/victim", admin) == \
            (200, 1, "失败", "clientID 不存在")
    finally:
        for c in (watcher, victim):
            c.loop_stop()
            c.disconnect()


def test_status_routes(broker, api, alice):
    admin = api.login("tarq", ADMIN_PASSWORD)
    c1 = client(broker, "status-1")
    try:
        subscribe(c1, "alice/lamp", 1)
        st, code, _, info = api.call("GET", "/api/v2/broker/info", alice)
        assert (st, code) == (200, 0)
        assert info["version"] == "2.0"
        assert info["uptime"] >= 0
        assert info["endpoints"]["port"] == str(broker.port)
        assert info["endpoints"]["host"] == "127.0.0.1"
        assert info["clients"] >= 1 and info["subscriptions"] >= 1
        for k in ("retained", "messagesReceived", "messagesSent"):
            assert isinstance(info[k], int)
        assert api.call("GET", "/api/v2/broker/connections", alice)[:3] == (401, 1, "没有权限")
        st, code, _, conns = api.call("GET", "/api/v2/broker/connections", admin)
        assert (st, code) == (200, 0)
        mine = [c for c in conns if c["clientID"] == "status-1"]
        assert len(mine) == 1
        c = mine[0]
        assert c["keepalive"] == 30 and c["subscriptions"] == ["alice/lamp"] and c["inflight"] == 0
        assert c["queued"] == 0
        assert c["remoteAddr"].startswith("127.0.0.1")
        assert abs(c["connectedSince"] - time.time()) < 60
        assert c["protocol"] == "MQTT 3.1.1 over tcp"
        assert set(c) == {"clientID", "username", "remoteAddr", "connectedSince", "keepalive",
                          "protocol", "subscriptions", "inflight", "queued"}
    finally:
        c1.loop_stop()
        c1.disconnect()


def test_env_key_replaces_the_generated_one(tmp_path, broker):
    with broker.db() as db:
        uid = db.execute("select id from user where username='tarq'").fetchone()[0]
    claims = {"userId": uid, "username": "tarq", "cv": 0, "exp": int(time.time()) + 3600}
    generated = (broker.dir / "data" / "jwt.key").read_text()
    assert Api(broker.http).raw("GET", "/api/v2/users/me", "Bearer " + make_token(claims, generated)).status_code == 200

    with Tarq(tmp_path / "env", config={}, env={"TARQ_JWT_SECRET": "from-env"}) as b:
        a = Api(b.http)
        assert a.raw("GET", "/api/v2/users/me", "Bearer " + make_token(claims, "from-env")).status_code == 200
        assert a.raw("GET", "/api/v2/users/me", "Bearer " + make_token(claims, generated)).status_code == 401
        assert not (tmp_path / "env" / "data" / "jwt.key").exists()
        assert "from-env" not in b.stderr() + b.stdout()


def test_taken_port_ends_the_process(tmp_path):
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        s.listen()
        port = s.getsockname()[1]
        b = Tarq(tmp_path, config={"httpPort": str(port)}, wait=False)
        b.start()
        assert b.wait_exit(15) == 1
        assert any(e.get("level") == "fatal" and "error" in e for e in b.log_entries()), b.stderr()


@pytest.fixture(scope="module")
def windowed(tmp_path_factory):
    """A broker whose in-flight window is two messages."""
    b = Tarq(tmp_path_factory.mktemp("windowed"), config={"maxInflightMessages": 2, "sysInterval": 0})
    b.start()
    yield b
    b.stop()


def stuck_subscriber(b, cid, user, flt, n):
    """A clean-session-0 subscriber of flt that acknowledges nothing, with n QoS 1 messages
    published to it: two in flight, the rest queued."""
    sub = m.open_session(b, cid, clean=False, username=user)
    sub.sendall(m.subscribe(1, (flt, 1)))
    assert m.read_packet(sub)[0] == 0x90
    pub = m.open_session(b, cid + "-pub")
    for i in range(n):
        pub.sendall(m.publish(flt.rstrip("#") + "x", b"m%d" % i, qos=1, mid=i + 1))
        assert m.read_packet(pub)[0] == 0x40
    pub.close()
    return sub


def test_connections_show_subscriptions_and_queues(windowed):
    api = Api(windowed.http)
    admin = api.login("tarq", ADMIN_PASSWORD)
    sub = stuck_subscriber(windowed, "conn-stuck", "alice", "q/#", 5)
    try:
        deadline = time.monotonic() + 5
        while True:
            st, code, _, conns = api.call("GET", "/api/v2/broker/connections", admin)
            mine = [c for c in conns if c["clientID"] == "conn-stuck"]
            if mine and mine[0]["queued"] == 3 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert (st, code) == (200, 0)
        assert (mine[0]["subscriptions"], mine[0]["inflight"], mine[0]["queued"]) == (["q/#"], 2, 3), mine
    finally:
        sub.close()


def test_persistent_sessions_listed_and_ended(windowed):
    b = windowed
    api = Api(b.http)
    admin = api.login("tarq", ADMIN_PASSWORD)
    api.call("PUT", "/api/v2/users", admin, [{"username": "alice", "password": "pw"},
                                            {"username": "bob", "password": "pw"}])
    alice, bob = api.login("alice", "pw"), api.login("bob", "pw")
    stuck_subscriber(b, "sess-a", "alice", "a/#", 4).close()  # away, with its window and queue
    m.open_session(b, "sess-b", clean=False, username="bob").close()
    live = m.open_session(b, "sess-c", clean=False, username="alice")
    live.sendall(m.subscribe(1, ("c/1", 0), ("c/2", 1)))
    assert m.read_packet(live)[0] == 0x90

    def listed(token):
        st, code, _, data = api.call("GET", "/api/v2/broker/sessions", token)
        assert (st, code) == (200, 0), data
        return {e["clientID"]: e for e in data if e["clientID"].startswith("sess-")}

    deadline = time.monotonic() + 5
    while listed(admin).get("sess-a", {}).get("connected", True) and time.monotonic() < deadline:
        time.sleep(0.05)
    every = listed(admin)
    assert sorted(every) == ["sess-a", "sess-b", "sess-c"], every
    a, c = every["sess-a"], every["sess-c"]
    assert set(a) == {"clientID", "username", "connected", "queued", "inflight", "subscriptions", "expiresAt"}
    assert (a["username"], a["connected"], a["subscriptions"], a["inflight"], a["queued"]) == \
        ("alice", False, ["a/#"], 2, 2), a
    assert abs(a["expiresAt"] - (time.time() + 604800)) < 60, a
    assert (c["connected"], c["subscriptions"], c["expiresAt"]) == (True, ["c/1", "c/2"], None), c
    # an ordinary user sees and ends only their own
    assert sorted(listed(alice)) == ["sess-a", "sess-c"]
    assert sorted(listed(bob)) == ["sess-b"]
    assert api.call("DELETE", "/api/v2/broker/sessions/sess-b", alice) == (200, 0, "成功", 0)
    assert api.call("DELETE", "/api/v2/broker/sessions/sess-a", alice) == (200, 0, "成功", 1)
    assert api.call("DELETE", "/api/v2/broker/sessions/sess-a", alice) == (200, 0, "成功", 0)
    assert api.call("DELETE", "/api/v2/broker/sessions/nobody", admin) == (200, 0, "成功", 0)
    assert sorted(listed(admin)) == ["sess-b", "sess-c"]
    # the administrator ends any; a connected client is closed and its session does not come back
    assert api.call("DELETE", "/api/v2/broker/sessions/sess-b", admin) == (200, 0, "成功", 1)
    assert api.call("DELETE", "/api/v2/broker/sessions/sess-c", admin) == (200, 0, "成功", 1)
    assert is_closed(live)
    assert listed(admin) == {}
    # the identifiers are free again: a new connection finds no session present
    for cid in ("sess-a", "sess-c"):
        sock = b.connect()
        sock.sendall(m.connect(cid, clean=False, username="alice"))
        assert m.read_packet(sock) == (0x20, b"\x00\x00"), cid
        sock.close()
