"""Declared names and stored payloads as the web application meets them: an empty name is an
ordinary refusal, a name that already carries the caller's prefix keeps it once, wildcard
subscriptions inside the caller's own prefix are allowed under authlocal (and nothing outside
it), and stored payloads that are not UTF-8 come back whole in base64."""
import base64
import struct
import time

import pytest

import mqttraw as m
from httpapi import Api, add_user, admin_login
from tarqtest import Tarq

BINARY = b"\x00\xff\x10"


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    b = Tarq(tmp_path_factory.mktemp("names"),
             config={"jwtSecret": "names-key", "plugins": {"auth": "authlocal", "bridge": "local"},
                     "sysInterval": 0})
    b.start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def api(broker):
    return Api(broker.http)


@pytest.fixture(scope="module")
def alice(api):
    """alice's token; the administrator made the account."""
    return add_user(api, admin_login(api), "alice", "a-pw")


def declared(broker):
    with broker.db() as db:
        return sorted(r[0] for r in db.execute("select name from topic where username='alice'"))


def test_empty_name_is_an_ordinary_refusal(api, alice, broker):
    before = declared(broker)
    for body in ({"name": ""}, {"name": "", "description": "d"}, "null", {}):
        got = api.call("PUT", "/api/v2/topics", alice, body)
        assert got == (200, 1, "失败", "数据不正确"), body
    assert declared(broker) == before


def test_a_name_with_the_callers_prefix_keeps_it_once(api, alice, broker):
    for name in ("alice/room1/temp", "room2", "/room3", "alicex/t", "x/alice/t"):
        assert api.call("PUT", "/api/v2/topics", alice, {"name": name})[:2] == (200, 0), name
    assert set(declared(broker)) >= {"alice/room1/temp", "alice/room2", "alice/room3", "alice/alicex/t",
                                     "alice/x/alice/t"}
    assert not [n for n in declared(broker) if n.startswith("alice/alice/")]
    # Declaring the full name again is the same name: taken.
    st, code, _, data = api.call("PUT", "/api/v2/topics", alice, {"name": "alice/room1/temp"})
    assert (st, code) == (200, 3) and "UNIQUE" in data


def suback(sock, mid, *filters):
    sock.sendall(m.subscribe(mid, *[(f, 1) for f in filters]))
    for _ in range(20):
        first, body = m.read_packet(sock)
        if first == 0x90:
            assert struct.unpack(">H", body[:2])[0] == mid
            return list(body[2:])
    raise AssertionError("no SUBACK")


FILTERS = [("alice/#", 1), ("alice/room1/+", 1), ("alice/+/temp", 1), ("alice/+/+", 1),
           ("+/room1", 0x80), ("#", 0x80), ("+", 0x80), ("alice#", 0x80), ("alicex/#", 0x80), ("bob/#", 0x80),
           ("+/room1/temp", 0x80)]


def test_wildcards_inside_the_own_prefix_only(api, alice, broker):
    if "alice/room1/temp" not in declared(broker):
        assert api.call("PUT", "/api/v2/topics", alice, {"name": "room1/temp"})[:2] == (200, 0)
    s = m.open_session(broker, "alice-sub", username="alice", password="a-pw")
    assert suback(s, 1, *[f for f, _ in FILTERS]) == [want for _, want in FILTERS]
    # What the granted filters select arrives.
    p = m.open_session(broker, "alice-pub", username="alice", password="a-pw")
    p.sendall(m.publish("alice/room1/temp", b"21.5", qos=1, mid=3))
    assert m.read_packet(p) == (0x40, struct.pack(">H", 3))
    first, body = m.read_packet(s)
    got = m.parse_publish(first, body)
    assert (got["topic"], got["payload"]) == ("alice/room1/temp", b"21.5")
    s.close(), p.close()


def wait_stored(broker, topic, count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with broker.db() as db:
            n = db.execute("select count(*) from message where topic_name=?", (topic,)).fetchone()[0]
        if n >= count:
            return
        time.sleep(0.05)
    raise AssertionError(f"{topic}: fewer than {count} messages stored")


def test_payloads_that_are_not_utf8_come_back_whole(api, alice, broker):
    topic = "alice/bin"
    assert api.call("PUT", "/api/v2/topics", alice, {"name": "bin"})[:2] == (200, 0)
    p = m.open_session(broker, "alice-bin", username="alice", password="a-pw")
    for mid, payload in ((1, BINARY), (2, "°C".encode())):
        p.sendall(m.publish(topic, payload, qos=1, mid=mid))
        assert m.read_packet(p) == (0x40, struct.pack(">H", mid))
    p.close()
    wait_stored(broker, topic, 2)

    def check(messages):
        by_text = {msg["content"]: msg for msg in messages if msg["topic_name"] == topic}
        assert set(by_text) == {"\x00\ufffd\x10", "°C"}, messages
        assert base64.b64decode(by_text["\x00\ufffd\x10"]["payload_base64"], validate=True) == BINARY
        assert "payload_base64" not in by_text["°C"]

    st, code, _, data = api.call("GET", "/api/v2/messages", alice, params={"length": 100})
    assert (st, code) == (200, 0)
    check(data["messages"])
    st, code, _, data = api.call("POST", "/api/v2/messages/getMsgByTopic", alice, {"topic": topic})
    assert (st, code) == (200, 0)
    check(data["messages"])
    st, code, _, data = api.call("GET", "/api/v2/messages/series", alice, params={"topic": topic})
    assert (st, code) == (200, 0)
    points = data["points"]
    assert [p[1:] for p in points] == [["\x00\ufffd\x10", base64.b64encode(BINARY).decode()], ["°C"]]
