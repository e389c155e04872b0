"""Behaviour that third-party MQTT 3.1.1 test suites check and tarq once got wrong: the CONNACK
of an MQTT 3.1 client resuming a session, an empty last topic level under "+", the will of a
clean-session-0 client whose session a new connection takes over, and the wildcardsMatchDollar
setting ([MQTT-4.7.2-1])."""
import socket

import pytest

import mqttraw as m
from tarqtest import Tarq, is_closed


@pytest.fixture
def broker(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}) as b:
        yield b


def connack(sock):
    first, body = m.read_packet(sock)
    assert first == 0x20, (first, body)
    return body


def until_marker(sock, marker, limit=1000):
    """The topics of the PUBLISH packets read before the one on marker (which must come)."""
    seen = []
    for _ in range(limit):
        first, body = m.read_packet(sock)
        if first >> 4 != 3:
            continue
        p = m.parse_publish(first, body)
        if p["topic"] == marker:
            return seen
        seen.append(p["topic"])
    raise AssertionError("marker not received; saw %r" % seen)


def subscriber(b, cid, *filters):
    s = m.open_session(b, cid)
    s.sendall(m.subscribe(1, *[(f, 0) for f in filters]))
    first, body = m.read_packet(s)
    assert first == 0x90 and body[2:] == bytes(len(filters)), body
    return s


@pytest.mark.parametrize("proto,level,present", [("MQIsdp", 3, 0), ("MQTT", 4, 1)])
def test_resumed_session_connack(broker, proto, level, present):
    cid = "resume-%d" % level
    s = broker.connect()
    s.sendall(m.connect(cid, clean=False, proto=proto, level=level))
    assert connack(s) == b"\x00\x00"
    s.sendall(m.subscribe(1, ("r/%d" % level, 1)))
    assert m.read_packet(s)[0] == 0x90
    s.sendall(m.DISCONNECT)
    s.close()
    # Queued while away: the session is resumed for 3.1 as for 3.1.1, only the flag differs.
    p = m.open_session(broker, "pub-%d" % level)
    p.sendall(m.publish("r/%d" % level, "queued", qos=1, mid=3))
    assert m.read_packet(p) == (0x40, b"\x00\x03")
    p.close()
    s = broker.connect()
    s.sendall(m.connect(cid, clean=False, proto=proto, level=level))
    assert connack(s) == bytes([present, 0])
    first, body = m.read_packet(s)
    assert m.parse_publish(first, body)["payload"] == b"queued"
    s.close()


@pytest.mark.parametrize("filt,name,matches", [
    ("test/topic/+", "test/topic/", True),
    ("test/topic/+", "test/topic", False),
    ("test/topic/#", "test/topic/", True),
    ("+/+", "/", True),
    ("+", "/", False),
    ("a/", "a", False),
    ("a", "a/", False),
    ("a/", "a/", True),
    ("a//+", "a//", True),
])
def test_empty_last_level(broker, filt, name, matches):
    s = subscriber(broker, "lvl", filt, "marker/end")
    p = m.open_session(broker, "lvl-pub")
    p.sendall(m.publish(name, "x"))
    p.sendall(m.publish("marker/end", "m"))
    got = until_marker(s, "marker/end")
    assert got == ([name] if matches else []), got
    s.close()
    p.close()


@pytest.mark.parametrize("old_clean,new_clean,will_sent", [
    (False, False, False),  # the session goes on: no will
    (False, True, True),
    (True, False, True),
    (True, True, True),
])
def test_will_on_takeover(broker, old_clean, new_clean, will_sent):
    watcher = subscriber(broker, "watcher", "will/t")
    old = broker.connect()
    old.sendall(m.connect("taken", clean=old_clean, will=("will/t", "gone", 0, False)))
    assert connack(old) == b"\x00\x00"
    new = broker.connect()
    new.sendall(m.connect("taken", clean=new_clean))
    body = connack(new)
    assert body == bytes([0 if (new_clean or old_clean) else 1, 0])
    # Anything the takeover publishes comes before the new connection's own message.
    new.sendall(m.publish("will/t", "after"))
    got = []
    for _ in range(3):
        first, pbody = m.read_packet(watcher)
        payload = m.parse_publish(first, pbody)["payload"]
        if payload == b"after":
            break
        got.append(payload)
    assert got == ([b"gone"] if will_sent else []), got
    for sock in (old, new, watcher):
        sock.close()


@pytest.mark.parametrize("setting,dollar_seen", [(None, True), (True, True), (False, False)])
def test_wildcards_and_dollar_names(tmp_path, setting, dollar_seen):
    config = {"sysInterval": 1}
    if setting is not None:
        config["wildcardsMatchDollar"] = setting
    with Tarq(tmp_path, config=config) as b:
        b.wait_stdout("工作线程数: AUTO\n")
        hash_sub = subscriber(b, "hash", "#")
        plus_sub = subscriber(b, "plus", "+/broker/#", "marker/end")
        sys_sub = subscriber(b, "sys", "$SYS/#")
        other = m.open_session(b, "other")  # announced on $SYS/broker/connection/clients/other
        other.sendall(m.publish("marker/end", "m"))
        for s in (hash_sub, plus_sub):
            topics = until_marker(s, "marker/end")
            dollar = [t for t in topics if t.startswith("$")]
            assert bool(dollar) == dollar_seen, topics
            if dollar_seen:
                assert "$SYS/broker/connection/clients/other" in dollar
        # A filter that names "$SYS" itself matches whatever the setting; wait for a statistic
        # (retained), so that the late subscriber below has some to receive.
        for _ in range(100):
            first, body = m.read_packet(sys_sub)
            topic = m.parse_publish(first, body)["topic"]
            assert topic.startswith("$SYS/")
            if not topic.startswith("$SYS/broker/connection/"):
                break
        else:
            raise AssertionError("no $SYS statistic")
        # Retained "$SYS" statistics after a SUBACK follow the same rule.
        late = b.connect()
        late.sendall(m.connect("late"))
        assert connack(late) == b"\x00\x00"
        late.sendall(m.subscribe(1, ("#", 0)))
        assert m.read_packet(late)[0] == 0x90
        other.sendall(m.publish("marker/end", "m"))
        topics = until_marker(late, "marker/end")
        assert any(t.startswith("$SYS/") for t in topics) == dollar_seen, topics
        for s in (hash_sub, plus_sub, sys_sub, other, late):
            s.close()


# An MQTT 5 CONNECT: name, level 5, flags, keep alive, properties (Receive Maximum 10,
# Session Expiry 60), client identifier "v5".
V5_CONNECT = bytes.fromhex("1017" "00044d515454" "05" "02" "003c" "08" "21000a" "110000003c" "00027635")


def test_unsupported_level_gets_connack_1_before_the_close(broker):
    s = broker.connect()
    s.sendall(bytes.fromhex("100e" "00044d515454" "06" "02003c" "00027636"))  # a level from the future
    assert m.read_packet(s) == (0x20, b"\x00\x01")
    assert is_closed(s)
    s.close()


# Level 5 is spoken: the CONNECT is accepted with an MQTT 5 CONNACK (flags, reason, properties),
# and one that cannot be read as MQTT 5 is answered 0x81 (malformed) before the close.
@pytest.mark.parametrize("wire,reason,closed", [
    (V5_CONNECT, 0x00, False),
    (bytes.fromhex("100a" "00044d515454" "05" "ffffff"), 0x81, True),  # level 5, then bytes no version can read
    (bytes.fromhex("1007" "00044d515454" "05"), 0x81, True),              # level 5, then nothing
], ids=["v5-connect", "v5-garbage", "v5-bare"])
def test_level_5_is_answered_in_mqtt_5(broker, wire, reason, closed):
    s = broker.connect()
    s.sendall(wire)
    first, body = m.read_packet(s)
    assert first == 0x20 and body[:2] == bytes([0, reason]), (first, body)
    assert is_closed(s, timeout=1.0) == closed
    s.close()
