"""The retained-message browser's route, GET /api/v2/broker/retained, against retained messages
that an independent MQTT client (paho) leaves: what the administrator and an ordinary user see,
prefixes and pages, payloads that are not UTF-8, and removal through POST api/v2/broker/publish."""
import base64
import queue
import time

import paho.mqtt.client as mqtt
import pytest

from httpapi import Api
from tarqtest import ADMIN_PASSWORD, Tarq

ROUTE = "/api/v2/broker/retained"
BINARY = b"\x00\xff\x10"
# topic -> (payload, qos); each is published retained by a device before the tests look.
RETAINED = {
    "alice": (b"root of alice, not under alice/", 0),
    "alice/a": (b"hello <&>", 1),
    "alice/b/c": (BINARY, 1),
    "alice/b/d": ("温度 21".encode(), 0),
    "aliceb/x": (b"a neighbour with the same letters", 0),
    "bob/x": (b"bob's", 2),
    "plain": (b"p", 0),
}


def device(broker, cid):
    c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv311)
    c.inbox = queue.Queue()
    c.on_message = lambda _c, _u, m: c.inbox.put(m)
    connected = queue.Queue()
    c.on_connect = lambda _c, _u, _f, rc: connected.put(rc)
    c.connect("127.0.0.1", broker.port, keepalive=30)
    c.loop_start()
    assert connected.get(timeout=5) == 0
    return c


def stop(c):
    c.disconnect()
    c.loop_stop()


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("retainedapi"), config={}) as b:
        d = device(b, "retained-device")
        try:
            for topic, (payload, qos) in RETAINED.items():
                d.publish(topic, payload, qos=qos, retain=True).wait_for_publish()
        finally:
            stop(d)
        yield b


@pytest.fixture(scope="module")
def api(broker):
    return Api(broker.http)


@pytest.fixture(scope="module")
def admin(api):
    return api.login("tarq", ADMIN_PASSWORD)


@pytest.fixture(scope="module")
def alice(api, admin):
    assert api.call("PUT", "/api/v2/users", admin, [{"username": "alice", "password": "pw"}])[1] == 0
    return api.login("alice", "pw")


def listing(api, token, **params):
    st, code, msg, data = api.call("GET", ROUTE, token, params=params or None)
    assert (st, code, msg) == (200, 0, "成功"), (st, code, msg, data)
    return data


def expected(topic):
    payload, qos = RETAINED[topic]
    want = {"topic": topic, "qos": qos, "size": len(payload),
            "payload": payload.decode("utf-8", errors="replace")}
    try:
        payload.decode("utf-8")
    except UnicodeDecodeError:
        want["payload_base64"] = base64.b64encode(payload).decode()
    return want


def wait_listed(api, token, topics, **params):
    """The listing once every topic is in it: the device's publishes are routed asynchronously."""
    deadline = time.monotonic() + 5
    while True:
        data = listing(api, token, **params)
        if set(topics) <= {m["topic"] for m in data["messages"]}:
            return data
        assert time.monotonic() < deadline, data
        time.sleep(0.05)


def test_administrator_sees_every_retained_message(api, admin):
    data = wait_listed(api, admin, RETAINED)
    # The broker's own "$SYS/" figures may be retained too; they are the administrator's to see.
    mine = [m for m in data["messages"] if not m["topic"].startswith("$")]
    assert mine == [expected(t) for t in sorted(RETAINED)]
    assert data["total"] == len(data["messages"])
    topics = [m["topic"] for m in data["messages"]]
    assert topics == sorted(topics)


def test_binary_payload_comes_back_losslessly(api, admin):
    [m] = wait_listed(api, admin, ["alice/b/c"], prefix="alice/b/c")["messages"]
    assert base64.b64decode(m["payload_base64"]) == BINARY
    assert m["size"] == 3
    assert m["payload"] == "\x00\ufffd\x10"
    # a UTF-8 payload carries no second field
    [m] = listing(api, admin, prefix="alice/b/d")["messages"]
    assert "payload_base64" not in m and m["payload"] == "温度 21"


@pytest.mark.parametrize("prefix, topics", [
    (None, ["alice/a", "alice/b/c", "alice/b/d"]),
    ("", ["alice/a", "alice/b/c", "alice/b/d"]),
    ("a", ["alice/a", "alice/b/c", "alice/b/d"]),
    ("alice/", ["alice/a", "alice/b/c", "alice/b/d"]),
    ("alice/b", ["alice/b/c", "alice/b/d"]),
    ("alice/b/", ["alice/b/c", "alice/b/d"]),
    ("alice/b/c", ["alice/b/c"]),
    ("alice/b/c/", []),
    ("alice/+/", []),
    ("alice/#", []),
    ("aliceb", []),
    ("bob/", []),
    ("plain", []),
    ("$SYS/", []),
])
def test_ordinary_user_sees_only_topics_under_their_name(api, admin, alice, prefix, topics):
    wait_listed(api, admin, RETAINED)
    params = {} if prefix is None else {"prefix": prefix}
    data = listing(api, alice, **params)
    assert [m["topic"] for m in data["messages"]] == topics
    assert data["total"] == len(topics)


@pytest.mark.parametrize("prefix, topics", [
    ("alice", ["alice", "alice/a", "alice/b/c", "alice/b/d", "aliceb/x"]),
    ("alice/", ["alice/a", "alice/b/c", "alice/b/d"]),
    ("alice/b/", ["alice/b/c", "alice/b/d"]),
    ("bob/", ["bob/x"]),
    ("nobody/", []),
    ("+/", []),
])
def test_administrator_prefixes(api, admin, prefix, topics):
    data = wait_listed(api, admin, topics, prefix=prefix)
    assert [m["topic"] for m in data["messages"]] == topics
    assert data["total"] == len(topics)


def test_pages(api, admin):
    wait_listed(api, admin, RETAINED)
    all_topics = [m["topic"] for m in listing(api, admin, prefix="alice")["messages"]]
    assert len(all_topics) == 5
    for offset, length, want in [(0, 2, all_topics[:2]), (2, 2, all_topics[2:4]), (4, 2, all_topics[4:]),
                                 (5, 2, []), (99, 2, []), (-3, 1, all_topics[:1]), (1, 0, [])]:
        data = listing(api, admin, prefix="alice", offset=offset, length=length)
        assert [m["topic"] for m in data["messages"]] == want, (offset, length)
        assert data["total"] == 5
    # no limit asked: the page length's bound applies, which holds all five
    assert [m["topic"] for m in listing(api, admin, prefix="alice", length=-1)["messages"]] == all_topics


def test_without_token_refused(api):
    assert api.call("GET", ROUTE)[:2] == (401, 3)


def clear(api, token, topic):
    return api.call("POST", "/api/v2/broker/publish", token,
                    {"topic": topic, "payload": "", "qos": 0, "retain": True})


def test_removal_by_an_empty_retained_publish(broker, api, admin, alice):
    wait_listed(api, admin, RETAINED)
    # an ordinary user clears retained messages under their own name, declared or not...
    assert clear(api, alice, "alice/a") == (200, 0, "成功", "")
    # ...and nothing else: not another user's, nor their own name without "/"
    for topic in ("bob/x", "alice", "aliceb/x"):
        assert clear(api, alice, topic)[:3] == (401, 1, "没有权限"), topic
    # a publish that is not a removal still needs a declared topic
    assert api.call("POST", "/api/v2/broker/publish", alice,
                    {"topic": "alice/a", "payload": "x", "qos": 0, "retain": True})[:3] == (401, 1, "没有权限")
    assert api.call("POST", "/api/v2/broker/publish", alice,
                    {"topic": "alice/a", "payload": "", "qos": 0, "retain": False})[:3] == (401, 1, "没有权限")
    # the administrator clears any topic
    assert clear(api, admin, "bob/x") == (200, 0, "成功", "")

    assert [m["topic"] for m in listing(api, alice)["messages"]] == ["alice/b/c", "alice/b/d"]
    left = {m["topic"] for m in listing(api, admin)["messages"]}
    assert {"alice", "aliceb/x", "plain", "alice/b/c"} <= left
    assert not left & {"alice/a", "bob/x"}

    # a new MQTT subscriber receives what is left, and nothing of the removed ones
    sub = device(broker, "retained-reader")
    try:
        sub.subscribe([("alice/#", 1), ("bob/#", 1)])
        got = set()
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                m = sub.inbox.get(timeout=0.3)
            except queue.Empty:
                if len(got) >= 3:
                    break
                continue
            got.add((m.topic, m.payload, m.retain))
        assert got == {("alice", RETAINED["alice"][0], True), ("alice/b/c", BINARY, True),
                       ("alice/b/d", RETAINED["alice/b/d"][0], True)}
    finally:
        stop(sub)
