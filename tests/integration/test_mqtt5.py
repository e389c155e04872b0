"""MQTT 5 against the real broker: raw packets for exact bytes, edge cases and malformed input,
paho (protocol=MQTTv5) and the mosquitto clients (-V mqttv5) for ordinary flows, v3 and v5
clients together in both directions, and a v5 session across a restart."""
import json
import signal
import struct
import subprocess
import threading
import time

import pytest
import requests

import mqttraw as m3
import mqtt5raw as m5
from mqttraw import read_packet
from tarqtest import ADMIN_PASSWORD, Tarq, is_closed

import paho.mqtt.client as paho
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


@pytest.fixture
def broker(tmp_path):
    with Tarq(tmp_path, config={"workerNum": 4, "persistence": False, "sysInterval": 0}) as b:
        yield b


def start(tmp_path, **config):
    cfg = {"workerNum": 4, "persistence": False, "sysInterval": 0}
    cfg.update(config)
    return Tarq(tmp_path, config=cfg)


def expect_disconnect(sock, reason):
    first, body = read_packet(sock)
    assert first == 0xE0 and body[0] == reason, (hex(first), body)
    assert is_closed(sock)


def read_publish(sock, timeout=5.0):
    first, body = read_packet(sock, timeout)
    assert first & 0xF0 == 0x30, (hex(first), body)
    return m5.parse_publish(first, body)


# ---- handshake ----------------------------------------------------------------------------

BROKER_PROPS = [(m5.RECEIVE_MAX, 1024), (m5.MAX_PACKET, 16777216), (m5.ALIAS_MAX, 16)]


@pytest.mark.parametrize("config,kw,want", [
    ({}, {}, (0, 0, BROKER_PROPS)),
    # An interval above sessionExpiry is capped and told back.
    ({"sessionExpiry": 100}, {"clean": False, "properties": m5.props((m5.SESSION_EXPIRY, 1000))},
     (0, 0, [(m5.SESSION_EXPIRY, 100)] + BROKER_PROPS)),
    ({"sessionExpiry": 100}, {"properties": m5.props((m5.SESSION_EXPIRY, 50))}, (0, 0, BROKER_PROPS)),
    # A keep alive of 0, or above maxKeepAlive, is capped and told back.
    ({"maxKeepAlive": 30}, {"keepalive": 0}, (0, 0, [(m5.SERVER_KEEP_ALIVE, 30)] + BROKER_PROPS)),
    ({"maxKeepAlive": 30}, {"keepalive": 20}, (0, 0, BROKER_PROPS)),
    ({"topicAliasMaximum": 0, "receiveMaximum": 7}, {},
     (0, 0, [(m5.RECEIVE_MAX, 7), (m5.MAX_PACKET, 16777216)])),
    # MQTT 5 allows a password without a user name.
    ({}, {"password": "pw"}, (0, 0, BROKER_PROPS)),
], ids=["plain", "expiry-capped", "expiry-kept", "keepalive-0", "keepalive-kept", "settings", "password-only"])
def test_connack_properties(tmp_path, config, kw, want):
    with start(tmp_path, **config) as b:
        sock, got = m5.open5(b, "h1", **kw)
        assert got == want
        sock.close()


def test_empty_identifier_is_assigned_and_told(broker):
    sock, (flags, reason, pr) = m5.open5(broker, "", clean=False)
    assert reason == 0 and pr[0][0] == m5.ASSIGNED_ID and pr[0][1].startswith("auto-"), pr
    sock.close()


@pytest.mark.parametrize("wire,reason", [
    # Reserved flag set.
    (m3.packet(0x10, m3.s("MQTT") + b"\x05\x03\x00\x3c\x00" + m3.s("x")), 0x81),
    # Ends after the level.
    (bytes.fromhex("1007" "00044d515454" "05"), 0x81),
    # A property CONNECT does not allow (Topic Alias).
    (m3.packet(0x10, m3.s("MQTT") + b"\x05\x02\x00\x3c" + m5.props((m5.ALIAS, 1)) + m3.s("x")), 0x82),
    # Session Expiry twice.
    (m3.packet(0x10, m3.s("MQTT") + b"\x05\x02\x00\x3c" + m5.props((m5.SESSION_EXPIRY, 1), (m5.SESSION_EXPIRY, 2))
               + m3.s("x")), 0x82),
    # An authentication method: none is offered.
    (m5.connect("x", properties=m5.props((m5.AUTH_METHOD, "SCRAM-SHA-256"))), 0x8C),
    # A will topic with a wildcard.
    (m5.connect("x", will=("w/+", "m", 0, False, b"\x00")), 0x90),
], ids=["reserved-flag", "truncated", "alias-in-connect", "repeated-property", "auth-method", "will-topic"])
def test_connect_refusals(broker, wire, reason):
    sock = broker.connect()
    sock.sendall(wire)
    first, body = read_packet(sock)
    assert first == 0x20 and body[:2] == bytes([0, reason]), (first, body)
    assert is_closed(sock)
    sock.close()


def test_level_6_still_gets_v3_connack_1(broker):
    sock = broker.connect()
    sock.sendall(bytes.fromhex("100e" "00044d515454" "06" "02003c" "00027636"))
    assert read_packet(sock) == (0x20, b"\x00\x01")
    assert is_closed(sock)


# ---- publish: properties, both versions --------------------------------------------------

ALL_PROPS = m5.props((m5.PAYLOAD_FORMAT, 1), (m5.CONTENT_TYPE, "text/plain"), (m5.RESPONSE_TOPIC, "reply/here"),
                     (m5.CORRELATION, b"\x00\x01"), (m5.USER, ("k", "v")), (m5.USER, ("k", "w")))


@pytest.mark.parametrize("pub_v5,sub_v5", [(True, True), (True, False), (False, True), (False, False)],
                         ids=["v5-to-v5", "v5-to-v3", "v3-to-v5", "v3-to-v3"])
def test_delivery_between_versions(broker, pub_v5, sub_v5):
    if sub_v5:
        sub = m5.session5(broker, "sub")
        sub.sendall(m5.subscribe(1, ("t/#", 1)))
        assert read_packet(sub) == (0x90, b"\x00\x01\x00\x01")
    else:
        sub = m3.open_session(broker, "sub")
        sub.sendall(m3.subscribe(1, ("t/#", 1)))
        assert read_packet(sub) == (0x90, b"\x00\x01\x01")
    if pub_v5:
        pub = m5.session5(broker, "pub")
        pub.sendall(m5.publish("t/a", "héllo", qos=1, mid=9, properties=ALL_PROPS))
        assert read_packet(pub) == (0x40, b"\x00\x09")
    else:
        pub = m3.open_session(broker, "pub")
        pub.sendall(m3.publish("t/a", "héllo", qos=1, mid=9))
        assert read_packet(pub) == (0x40, b"\x00\x09")
    first, body = read_packet(sub)
    if sub_v5:
        got = m5.parse_publish(first, body)
        want_props = m5.parse_props(ALL_PROPS)[0] if pub_v5 else []
        assert (got["topic"], got["qos"], got["payload"], got["props"]) == ("t/a", 1, "héllo".encode(), want_props)
    else:
        # A v3 subscriber gets the message without properties, byte for byte as before.
        assert first == 0x32 and body == m3.s("t/a") + b"\x00\x01" + "héllo".encode()
    sub.close()
    pub.close()


@pytest.mark.parametrize("qos,answer", [
    (1, (0x40, b"\x00\x05\x99")),
    (2, (0x50, b"\x00\x05\x99")),
], ids=["qos1", "qos2"])
def test_payload_not_utf8_with_format_indicator_refused(broker, qos, answer):
    sub = m5.session5(broker, "sub")
    sub.sendall(m5.subscribe(1, ("t", 0)))
    read_packet(sub)
    pub = m5.session5(broker, "pub")
    pub.sendall(m5.publish("t", b"\xff\xfe", qos=qos, mid=5, properties=m5.props((m5.PAYLOAD_FORMAT, 1))))
    assert read_packet(pub) == answer
    # Not delivered; the same bytes without the indicator are.
    pub.sendall(m5.publish("t", b"\xff\xfe", qos=0))
    assert read_publish(sub)["payload"] == b"\xff\xfe"


def test_payload_not_utf8_at_qos0_closes_with_0x99(broker):
    pub = m5.session5(broker, "pub")
    pub.sendall(m5.publish("t", b"\xc3", properties=m5.props((m5.PAYLOAD_FORMAT, 1))))
    expect_disconnect(pub, 0x99)


def test_request_response_with_paho(broker):
    """Request/response between two v5 paho clients: Response Topic and Correlation Data pass."""
    got = []
    done = threading.Event()

    def responder_msg(c, u, msg):
        pr = Properties(PacketTypes.PUBLISH)
        pr.CorrelationData = msg.properties.CorrelationData
        c.publish(msg.properties.ResponseTopic, b"answer:" + msg.payload, qos=1, properties=pr)

    def requester_msg(c, u, msg):
        got.append((msg.topic, msg.payload, msg.properties.CorrelationData))
        done.set()

    clients = []
    for cid, on_msg, topic in (("responder", responder_msg, "svc/req"), ("requester", requester_msg, "svc/resp/1")):
        c = paho.Client(client_id=cid, protocol=paho.MQTTv5)
        c.on_message = on_msg
        c.connect("127.0.0.1", broker.port)
        c.loop_start()
        ok = threading.Event()
        c.on_subscribe = lambda *a, ev=ok: ev.set()
        c.subscribe(topic, qos=1)
        assert ok.wait(5)
        clients.append(c)
    pr = Properties(PacketTypes.PUBLISH)
    pr.ResponseTopic = "svc/resp/1"
    pr.CorrelationData = b"id-42"
    clients[1].publish("svc/req", b"ping", qos=1, properties=pr)
    assert done.wait(5)
    assert got == [("svc/resp/1", b"answer:ping", b"id-42")]
    for c in clients:
        c.loop_stop()
        c.disconnect()


def test_mosquitto_clients_v5_and_v3(broker):
    """mosquitto_sub -V mqttv5 receives a v3 mosquitto_pub's message and a v5 one's user property."""
    sub = subprocess.Popen(["mosquitto_sub", "-V", "mqttv5", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "m/#",
                            "-C", "2", "-W", "10", "-F", "%t %p %P"], stdout=subprocess.PIPE, text=True)
    broker.wait_log("读取连接信息")
    time.sleep(0.3)
    subprocess.run(["mosquitto_pub", "-V", "mqttv311", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "m/3",
                    "-m", "from-v3", "-q", "1"], check=True, timeout=10)
    subprocess.run(["mosquitto_pub", "-V", "mqttv5", "-p", str(broker.port), "-h", "127.0.0.1", "-t", "m/5",
                    "-m", "from-v5", "-q", "1", "-D", "publish", "user-property", "who", "five"],
                   check=True, timeout=10)
    out, _ = sub.communicate(timeout=15)
    lines = out.strip().splitlines()
    assert lines[0].startswith("m/3 from-v3"), lines
    assert lines[1].startswith("m/5 from-v5") and "who:five" in lines[1], lines


# ---- acknowledgements and DISCONNECT ------------------------------------------------------

def test_qos2_flow_and_unknown_pubrel(broker):
    pub = m5.session5(broker, "pub")
    pub.sendall(m5.publish("t", "x", qos=2, mid=3))
    assert read_packet(pub) == (0x50, b"\x00\x03")
    pub.sendall(m5.ack("pubrel", 3))
    assert read_packet(pub) == (0x70, b"\x00\x03")
    pub.sendall(m5.ack("pubrel", 4))
    assert read_packet(pub) == (0x70, b"\x00\x04\x92")  # Packet Identifier not found


def test_unsuback_reasons(broker):
    c = m5.session5(broker, "c")
    c.sendall(m5.subscribe(1, ("a", 0)))
    read_packet(c)
    c.sendall(m5.unsubscribe(2, "a", "b"))
    assert read_packet(c) == (0xB0, b"\x00\x02\x00\x00\x11")


@pytest.mark.parametrize("reason,will_sent", [(0x00, False), (0x04, True), (0x80, True)],
                         ids=["normal", "with-will", "error"])
def test_disconnect_reason_and_will(broker, reason, will_sent):
    watcher = m5.session5(broker, "watcher")
    watcher.sendall(m5.subscribe(1, ("will/#", 0)))
    read_packet(watcher)
    c = m5.session5(broker, "w", will=("will/w", "gone", 0, False, b"\x00"))
    c.sendall(m5.disconnect(reason))
    assert is_closed(c)
    watcher.sendall(m5.publish("will/marker", "m"))
    # The will goes out as the close ends, which may be just after the socket's.
    topics = [read_publish(watcher)["topic"]]
    if will_sent:
        topics.append(read_publish(watcher)["topic"])
    with pytest.raises(OSError):
        read_packet(watcher, timeout=0.5)
    assert sorted(topics) == (["will/marker", "will/w"] if will_sent else ["will/marker"])


@pytest.mark.parametrize("config,steps,reason", [
    # A packet that cannot be read: malformed.
    ({}, [bytes.fromhex("3003") + b"\x00\x05a"], 0x81),
    # A PUBLISH with a Subscription Identifier from a client.
    ({}, [m5.publish("t", "x", properties=m5.props((m5.SUB_ID, 1)))], 0x82),
    # An alias that was never set up, and one above the broker's maximum.
    ({}, [m5.publish("", "x", properties=m5.props((m5.ALIAS, 2)))], 0x82),
    ({"topicAliasMaximum": 2}, [m5.publish("t", "x", properties=m5.props((m5.ALIAS, 3)))], 0x94),
    # More unreleased QoS 2 messages than the Receive Maximum announced.
    ({"receiveMaximum": 2}, [m5.publish("t", "x", qos=2, mid=i) for i in (1, 2, 3)], 0x93),
    # A packet larger than maxPacketSize.
    ({"maxPacketSize": 64}, [m5.publish("t", "x" * 100)], 0x95),
    # A second CONNECT.
    ({}, [m5.connect("again")], 0x82),
    # A topic name with a wildcard.
    ({}, [m5.publish("a/+", "x")], 0x90),
    # No Local on a shared subscription.
    ({}, [m5.subscribe(1, ("$share/g/t", 0x04))], 0x82),
    # A DISCONNECT that sets an interval on a connection that had none.
    ({}, [m5.disconnect(0, m5.props((m5.SESSION_EXPIRY, 10)))], 0x82),
], ids=["malformed", "sub-id-from-client", "unknown-alias", "alias-above-max", "receive-max", "too-large",
        "second-connect", "wildcard-topic", "shared-no-local", "disconnect-expiry"])
def test_server_disconnect_reasons(tmp_path, config, steps, reason):
    with start(tmp_path, **config) as b:
        c = m5.session5(b, "c")
        for wire in steps:
            c.sendall(wire)
        # Acknowledgements of the steps before the fault may come first.
        while True:
            first, body = read_packet(c)
            if first != 0x50:
                break
        assert first == 0xE0 and body[:1] == bytes([reason]), (hex(first), body)
        assert is_closed(c)
        # The broker goes on.
        m5.session5(b, "after").close()


@pytest.mark.parametrize("setting,problem_info,text", [
    (True, None, "Session taken over"),
    (True, 0, None),   # the client asked for no problem information
    (False, None, None),
], ids=["reason-string", "client-declines", "setting-off"])
def test_takeover_tells_the_old_connection(tmp_path, setting, problem_info, text):
    with start(tmp_path, reasonStrings=setting) as b:
        pr = m5.props((m5.PROBLEM_INFO, problem_info)) if problem_info is not None else b"\x00"
        old = m5.session5(b, "same", properties=pr)
        new = m5.session5(b, "same")
        first, body = read_packet(old)
        assert first == 0xE0 and body[0] == 0x8E
        props = m5.parse_props(body[1:])[0] if len(body) > 1 else []
        assert props == ([(m5.REASON_STRING, text)] if text else [])
        assert is_closed(old)
        new.close()


def test_topic_alias_set_up_and_used(broker):
    sub = m5.session5(broker, "sub")
    sub.sendall(m5.subscribe(1, ("alias/#", 0)))
    read_packet(sub)
    pub = m5.session5(broker, "pub")
    pub.sendall(m5.publish("alias/one", "1", properties=m5.props((m5.ALIAS, 1))))
    pub.sendall(m5.publish("", "2", properties=m5.props((m5.ALIAS, 1))))
    pub.sendall(m5.publish("alias/two", "3", properties=m5.props((m5.ALIAS, 1))))
    pub.sendall(m5.publish("", "4", properties=m5.props((m5.ALIAS, 1))))
    got = [(p["topic"], p["payload"], p["props"]) for p in (read_publish(sub) for _ in range(4))]
    assert got == [("alias/one", b"1", []), ("alias/one", b"2", []), ("alias/two", b"3", []),
                   ("alias/two", b"4", [])]


# ---- subscription options ---------------------------------------------------------------

def test_no_local_and_retain_as_published(broker):
    c = m5.session5(broker, "self")
    c.sendall(m5.subscribe(1, ("nl/#", 0x04), ("rap/#", 0x08), ("plain/#", 0)))
    assert read_packet(c) == (0x90, b"\x00\x01\x00\x00\x00\x00")
    c.sendall(m5.publish("nl/x", "own"))           # not sent back
    c.sendall(m5.publish("rap/x", "r", retain=True))  # RETAIN kept
    c.sendall(m5.publish("plain/x", "p", retain=True))  # RETAIN cleared
    other = m5.session5(broker, "other")
    other.sendall(m5.publish("nl/x", "theirs"))
    got = sorted((p["topic"], p["payload"], p["retain"]) for p in (read_publish(c) for _ in range(3)))
    assert got == [("nl/x", b"theirs", False), ("plain/x", b"p", False), ("rap/x", b"r", True)]
    c.settimeout(0.5)
    with pytest.raises(OSError):
        read_packet(c, timeout=0.5)  # its own "nl/x" never comes


@pytest.mark.parametrize("handling,first_time,again", [(0, True, True), (1, True, False), (2, False, False)])
def test_retain_handling(broker, handling, first_time, again):
    pub = m5.session5(broker, "pub")
    pub.sendall(m5.publish("rh/t", "kept", qos=1, mid=1, retain=True))
    assert read_packet(pub) == (0x40, b"\x00\x01")  # retained before anyone subscribes
    c = m5.session5(broker, "c")
    c.sendall(m5.subscribe(1, ("rh/marker", 0)))
    assert read_packet(c)[0] == 0x90
    for mid, want in ((2, first_time), (3, again)):  # a new subscription, then the same again
        c.sendall(m5.subscribe(mid, ("rh/t", handling << 4)))
        assert read_packet(c) == (0x90, bytes([0, mid, 0, 0]))
        pub.sendall(m5.publish("rh/marker", "m"))
        topics = []
        while not topics or topics[-1] != "rh/marker":
            p = read_publish(c)
            topics.append(p["topic"])
            if p["topic"] == "rh/t":
                assert p["retain"]
        assert topics == (["rh/t", "rh/marker"] if want else ["rh/marker"])


def test_subscription_identifiers(broker):
    pub = m5.session5(broker, "pub")
    pub.sendall(m5.publish("si/r", "retained", qos=1, mid=9, retain=True))
    assert read_packet(pub) == (0x40, b"\x00\x09")
    c = m5.session5(broker, "c")
    c.sendall(m5.subscribe(1, ("si/#", 0), properties=m5.props((m5.SUB_ID, 300))))
    read_packet(c)
    assert read_publish(c)["props"] == [(m5.SUB_ID, 300)]
    c.sendall(m5.subscribe(2, ("si/x", 1)))  # no identifier
    read_packet(c)
    pub.sendall(m5.publish("si/x", "live", qos=1, mid=1))
    got = sorted(tuple(p["props"]) for p in (read_publish(c) for _ in range(2)))
    assert got == [(), ((m5.SUB_ID, 300),)]


# ---- flow control and sizes -------------------------------------------------------------

def test_client_receive_maximum_bounds_the_window(broker):
    c = m5.session5(broker, "slow", properties=m5.props((m5.RECEIVE_MAX, 2)))
    c.sendall(m5.subscribe(1, ("rm", 1)))
    read_packet(c)
    pub = m5.session5(broker, "pub")
    for i in range(1, 6):
        pub.sendall(m5.publish("rm", str(i), qos=1, mid=i))
    first = [read_publish(c) for _ in range(2)]
    c.settimeout(0.5)
    with pytest.raises(OSError):
        read_packet(c, timeout=0.5)  # a third is held back
    got = [p["payload"] for p in first]
    for p in first:
        c.sendall(m5.ack("puback", p["mid"]))
    got += [read_publish(c)["payload"] for _ in range(2)]
    assert got == [b"1", b"2", b"3", b"4"]


def test_client_maximum_packet_size_drops_larger(broker):
    c = m5.session5(broker, "small", properties=m5.props((m5.MAX_PACKET, 40)))
    c.sendall(m5.subscribe(1, ("mp", 1)))
    read_packet(c)
    pub = m5.session5(broker, "pub")
    pub.sendall(m5.publish("mp", "x" * 100, qos=1, mid=1))
    pub.sendall(m5.publish("mp", "small", qos=1, mid=2))
    p = read_publish(c)
    assert p["payload"] == b"small"
    metrics = requests.get(broker.http + "/metrics", timeout=10).text
    assert 'tarq_mqtt_deliveries_dropped_total{reason="client_packet_size"} 1' in metrics


# ---- message expiry ---------------------------------------------------------------------

def test_message_expiry_queued_and_retained(broker):
    c = m5.session5(broker, "away", clean=False, properties=m5.props((m5.SESSION_EXPIRY, 300)))
    c.sendall(m5.subscribe(1, ("exp/#", 1)))
    read_packet(c)
    c.sendall(m5.disconnect())
    assert is_closed(c)
    pub = m5.session5(broker, "pub")
    pub.sendall(m5.publish("exp/short", "gone", qos=1, mid=1, properties=m5.props((m5.MESSAGE_EXPIRY, 1))))
    pub.sendall(m5.publish("exp/long", "kept", qos=1, mid=2, properties=m5.props((m5.MESSAGE_EXPIRY, 100))))
    pub.sendall(m5.publish("exp/rshort", "gone", retain=True, properties=m5.props((m5.MESSAGE_EXPIRY, 1))))
    pub.sendall(m5.publish("exp/rlong", "kept", retain=True, properties=m5.props((m5.MESSAGE_EXPIRY, 100))))
    read_packet(pub)
    read_packet(pub)
    time.sleep(2.2)
    c, (flags, reason, _) = m5.open5(broker, "away", clean=False, properties=m5.props((m5.SESSION_EXPIRY, 300)))
    assert (flags, reason) == (1, 0)
    p = read_publish(c)
    assert (p["topic"], p["payload"]) == ("exp/long", b"kept")
    # The interval left is forwarded: less than it was, more than 0.
    (pid, left), = p["props"]
    assert pid == m5.MESSAGE_EXPIRY and 90 <= left < 100
    fresh = m5.session5(broker, "fresh")
    fresh.sendall(m5.subscribe(1, ("exp/#", 0)))
    read_packet(fresh)
    p = read_publish(fresh)
    assert (p["topic"], p["retain"]) == ("exp/rlong", True)
    fresh.settimeout(0.5)
    with pytest.raises(OSError):
        read_packet(fresh, timeout=0.5)


# ---- wills and sessions -----------------------------------------------------------------

@pytest.mark.parametrize("back_in_time", [True, False], ids=["resumed", "not-back"])
def test_will_delay(broker, back_in_time):
    watcher = m5.session5(broker, "watcher")
    watcher.sendall(m5.subscribe(1, ("wd/#", 0)))
    read_packet(watcher)
    props = m5.props((m5.SESSION_EXPIRY, 60))
    will = ("wd/c", "late", 0, False, m5.props((m5.WILL_DELAY, 2), (m5.CONTENT_TYPE, "text/plain")))
    c = m5.session5(broker, "wd", clean=False, properties=props, will=will)
    c.close()  # dropped, no DISCONNECT
    if back_in_time:
        time.sleep(0.5)
        again = m5.session5(broker, "wd", clean=False, properties=props)
    time.sleep(3)
    watcher.sendall(m5.publish("wd/marker", "m"))
    topics = []
    while True:
        p = read_publish(watcher)
        topics.append((p["topic"], p["props"]))
        if p["topic"] == "wd/marker":
            break
    if back_in_time:
        assert topics == [("wd/marker", [])]
        again.close()
    else:
        assert topics == [("wd/c", [(m5.CONTENT_TYPE, "text/plain")]), ("wd/marker", [])]


def test_session_expiry_zero_ends_with_connection(broker):
    c = m5.session5(broker, "s0", clean=False)  # no Session Expiry Interval: 0
    c.sendall(m5.subscribe(1, ("s0/t", 1)))
    read_packet(c)
    c.sendall(m5.disconnect())
    assert is_closed(c)
    time.sleep(0.3)
    c, (flags, reason, _) = m5.open5(broker, "s0", clean=False)
    assert (flags, reason) == (0, 0)


def test_session_resumed_and_clean_start(broker):
    props = m5.props((m5.SESSION_EXPIRY, 60))
    c = m5.session5(broker, "s1", clean=False, properties=props)
    c.sendall(m5.subscribe(1, ("s1/t", 1)))
    read_packet(c)
    c.close()
    time.sleep(0.3)
    c, (flags, _, _) = m5.open5(broker, "s1", clean=False, properties=props)
    assert flags == 1
    c.close()
    time.sleep(0.3)
    c, (flags, _, _) = m5.open5(broker, "s1", clean=True, properties=props)
    assert flags == 0


def test_v5_session_survives_restart(tmp_path):
    """The session, its subscription options and its queue come back after a restart."""
    run_restart(tmp_path, check_props=False)


# The state file keeps a message's properties and expiry once the store writes the fields the
# broker fills (props, expiresAt), which the state file's own branch adds.
def test_v5_message_properties_survive_restart(tmp_path):
    run_restart(tmp_path, check_props=True)


def run_restart(tmp_path, check_props):
    cfg = {"workerNum": 4, "persistence": True, "persistenceInterval": 50, "sysInterval": 0}
    b = Tarq(tmp_path, config=cfg)
    b.start()
    try:
        c = m5.session5(b, "keep", clean=False, properties=m5.props((m5.SESSION_EXPIRY, 600)))
        c.sendall(m5.subscribe(1, ("keep/#", 0x09)))  # QoS 1, Retain As Published
        read_packet(c)
        c.sendall(m5.disconnect())
        assert is_closed(c)
        pub = m5.session5(b, "pub")
        pub.sendall(m5.publish("keep/a", "queued", qos=1, mid=1, properties=ALL_PROPS))
        read_packet(pub)
        pub.sendall(m5.publish("keep/r", "ret", qos=1, mid=2, retain=True,
                               properties=m5.props((m5.MESSAGE_EXPIRY, 500), (m5.USER, ("a", "b")))))
        read_packet(pub)
        pub.close()
        time.sleep(0.5)
    finally:
        b.stop(signal.SIGTERM)
    b2 = Tarq(tmp_path, config=b.config)
    b2.start()
    try:
        c, (flags, reason, _) = m5.open5(b2, "keep", clean=False, properties=m5.props((m5.SESSION_EXPIRY, 600)))
        assert (flags, reason) == (1, 0)
        got = [read_publish(c) for _ in range(2)]
        assert (got[0]["topic"], got[0]["payload"]) == ("keep/a", b"queued")
        # Retain As Published survived with the subscription: a live message keeps RETAIN.
        assert (got[1]["topic"], got[1]["retain"]) == ("keep/r", True)
        if not check_props:
            return
        assert got[0]["props"] == m5.parse_props(ALL_PROPS)[0]
        fresh = m5.session5(b2, "fresh")
        fresh.sendall(m5.subscribe(1, ("keep/r", 0)))
        read_packet(fresh)
        p = read_publish(fresh)
        props = dict(p["props"])
        assert p["payload"] == b"ret" and props[m5.USER] == ("a", "b") and 400 < props[m5.MESSAGE_EXPIRY] <= 500
    finally:
        b2.stop()


# ---- the rest of the system -------------------------------------------------------------

def test_connections_list_and_metrics_count_v5(broker):
    from httpapi import Api
    api = Api(broker.http)
    admin = api.login("tarq", ADMIN_PASSWORD)
    v5 = m5.session5(broker, "five")
    v3 = m3.open_session(broker, "three")
    assert "tarq_mqtt5_clients_connected 1" in requests.get(broker.http + "/metrics", timeout=10).text
    st, code, _, conns = api.call("GET", "/api/v2/broker/connections", admin)
    protocols = {c["clientID"]: c["protocol"] for c in conns}
    assert (protocols["five"], protocols["three"]) == ("MQTT 5 over tcp", "MQTT 3.1.1 over tcp")
    v5.sendall(m5.publish("a/+", "x"))  # refused: DISCONNECT 0x90
    expect_disconnect(v5, 0x90)
    for _ in range(50):  # the close ends just after the socket's
        metrics = requests.get(broker.http + "/metrics", timeout=10).text
        if "tarq_mqtt5_clients_connected 0" in metrics:
            break
        time.sleep(0.1)
    assert "tarq_mqtt5_clients_connected 0" in metrics
    assert 'tarq_mqtt5_reason_codes_sent_total{code="0x90"} 1' in metrics
    v3.close()


def test_clean_stop_tells_v5_clients(tmp_path):
    b = start(tmp_path)
    b.start()
    v5 = m5.session5(b, "five")
    v3 = m3.open_session(b, "three")
    b.stop(signal.SIGTERM)
    first, body = read_packet(v5)
    assert first == 0xE0 and body[0] == 0x8B
    assert is_closed(v5) and is_closed(v3)


def test_sys_counts_v5_clients(tmp_path):
    with start(tmp_path, sysInterval=1) as b:
        watcher = m5.session5(b, "watcher")
        three = m3.open_session(b, "three")
        watcher.sendall(m5.subscribe(1, ("$SYS/broker/clients/+", 0)))
        read_packet(watcher)
        # Rounds come every second, each "connected" before "mqtt5": once a round counts both
        # clients, the next "mqtt5" counts the v5 one alone.
        end = time.monotonic() + 10
        p = {"topic": "", "payload": b""}
        while time.monotonic() < end and (p["topic"], p["payload"]) != ("$SYS/broker/clients/connected", b"2"):
            p = read_publish(watcher)
        while time.monotonic() < end and p["topic"] != "$SYS/broker/clients/mqtt5":
            p = read_publish(watcher)
        assert (p["topic"], p["payload"]) == ("$SYS/broker/clients/mqtt5", b"1")
        three.close()


def test_v5_over_websocket_with_a_v3_tcp_publisher(tmp_path):
    from tarqtest import free_port
    with start(tmp_path, wsPort=str(free_port()), wsPath="/mqtt") as b:
        got = []
        done = threading.Event()
        c = paho.Client(client_id="ws5", protocol=paho.MQTTv5, transport="websockets")
        c.ws_set_options(path="/mqtt")

        def on_message(cl, u, msg):
            got.append((msg.topic, msg.payload, msg.qos, msg.properties.UserProperty if
                        hasattr(msg.properties, "UserProperty") else None))
            if len(got) == 2:
                done.set()
        c.on_message = on_message
        subscribed = threading.Event()
        c.on_subscribe = lambda *a: subscribed.set()
        c.connect("127.0.0.1", b.ws_port, keepalive=30)
        c.loop_start()
        c.subscribe("ws/#", qos=1)
        assert subscribed.wait(5)
        v3 = m3.open_session(b, "tcp3")
        v3.sendall(m3.publish("ws/a", "plain", qos=1, mid=1))
        assert read_packet(v3) == (0x40, b"\x00\x01")
        v5 = m5.session5(b, "tcp5")
        v5.sendall(m5.publish("ws/b", "props", qos=1, mid=1, properties=m5.props((m5.USER, ("k", "v")))))
        assert read_packet(v5) == (0x40, b"\x00\x01")
        assert done.wait(5)
        c.loop_stop()
        c.disconnect()
        assert sorted(got) == [("ws/a", b"plain", 1, None), ("ws/b", b"props", 1, [("k", "v")])]


@pytest.mark.parametrize("extra,want_props,code", [
    ({}, [], 0),
    ({"contentType": "text/plain", "userProperties": {"unit": "C"}, "messageExpiry": 60},
     [(m5.CONTENT_TYPE, "text/plain"), (m5.USER, ("unit", "C"))], 0),
    ({"messageExpiry": 0}, None, 3),
    ({"messageExpiry": "60"}, None, 3),
    ({"userProperties": {"unit": 1}}, None, 3),
    ({"contentType": 5}, None, 3),
], ids=["plain", "properties", "expiry-0", "expiry-text", "user-property-number", "content-type-number"])
def test_http_publish_with_properties(broker, extra, want_props, code):
    from httpapi import Api
    api = Api(broker.http)
    admin = api.login("tarq", ADMIN_PASSWORD)
    assert api.call("PUT", "/api/v2/topics", admin, {"name": "api/t"})[1] == 0  # tarq/api/t
    v5 = m5.session5(broker, "five")
    v5.sendall(m5.subscribe(1, ("tarq/api/#", 0)))
    read_packet(v5)
    v3 = m3.open_session(broker, "three")
    v3.sendall(m3.subscribe(1, ("tarq/api/#", 0)))
    read_packet(v3)
    body = {"topic": "tarq/api/t", "payload": "21.5", "qos": 0}
    body.update(extra)
    st, got_code, _, _ = api.call("POST", "/api/v2/broker/publish", admin, body)
    assert got_code == code
    if code:
        v5.settimeout(0.5)
        with pytest.raises(OSError):
            read_packet(v5, timeout=0.5)
        return
    p = read_publish(v5)
    props = p["props"]
    if "messageExpiry" in extra:
        (pid, left), props = props[0], props[1:]
        assert pid == m5.MESSAGE_EXPIRY and 55 <= left <= 60
    assert (p["topic"], p["payload"], props) == ("tarq/api/t", b"21.5", want_props)
    first, body3 = read_packet(v3)
    assert first == 0x30 and body3 == m3.s("tarq/api/t") + b"21.5"


def test_session_expires_after_its_own_interval(broker):
    """A session of interval 1 s (the broker's sessionExpiry being a week) is gone within the
    sweep's 5 s; one of 600 s stays."""
    for cid, interval in (("short", 1), ("long", 600)):
        c = m5.session5(broker, cid, clean=False, properties=m5.props((m5.SESSION_EXPIRY, interval)))
        c.sendall(m5.disconnect())
        assert is_closed(c)

    def expired():
        text = requests.get(broker.http + "/metrics", timeout=10).text
        line = [l for l in text.splitlines() if l.startswith("tarq_sessions_expired_total")]
        return float(line[0].split()[-1]) if line else 0.0
    end = time.monotonic() + 12
    while time.monotonic() < end and expired() < 1:
        time.sleep(0.2)
    assert expired() == 1
    for cid, present in (("short", 0), ("long", 1)):
        c, (flags, reason, _) = m5.open5(broker, cid, clean=False, properties=m5.props((m5.SESSION_EXPIRY, 600)))
        assert (flags, reason) == (present, 0), cid
        c.close()


def test_keep_alive_passed_is_told(broker):
    c = m5.session5(broker, "sleepy", keepalive=1)
    start_at = time.monotonic()
    first, body = read_packet(c, timeout=5)
    assert (first, body[:1]) == (0xE0, b"\x8D")
    assert time.monotonic() - start_at >= 1.4  # one and a half keep alives, never early
    assert is_closed(c)
