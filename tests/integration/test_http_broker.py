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
from tarqtest import Tarq, free_port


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
    admin = api.login("tarq", "plumtea")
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
    admin = api.login("tarq", "plumtea")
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
    admin = api.login("tarq", "plumtea")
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
        assert c["keepalive"] == 30 and c["subscriptions"] == 1 and c["inflight"] == 0
        assert c["remoteAddr"].startswith("127.0.0.1")
        assert abs(c["connectedSince"] - time.time()) < 60
        assert c["protocol"] == "MQTT 3.1.1 over tcp"
        assert set(c) == {"clientID", "username", "remoteAddr", "connectedSince", "keepalive",
                          "protocol", "subscriptions", "inflight"}
    finally:
        c1.loop_stop()
        c1.disconnect()


def test_env_key_replaces_the_generated_one(tmp_path, broker):
    with broker.db() as db:
        uid = db.execute("select id from user where username='tarq'").fetchone()[0]
    claims = {"userId": uid, "username": "tarq"}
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
