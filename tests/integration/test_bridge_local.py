"""Accounts, topic rights and message storage from the local database: the provider "authlocal"
with the bridge "local". A device logs in with an account from the table user, publishes on its
declared topic, and the message is in the table message."""
import hashlib
import sqlite3
import struct
import threading
import time

import paho.mqtt.client as paho
import pytest

import mqttraw as m
from tarqtest import ADMIN_PASSWORD, Tarq

SALT = "integration-test-salt"


def pwd(text):
    return hashlib.md5((text + SALT).encode()).hexdigest()


@pytest.fixture
def broker(tmp_path):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authlocal", "bridge": "local"}, "workerNum": 64},
             env={"TARQ_PASSWORD_SALT": SALT})
    with b:
        con = b.db()
        con.executemany("insert into user(username,password) values(?,?)",
                        [("abc", pwd("abc-pw")), ("bob", pwd("bob-pw")), ("a_c", pwd("x")), ("Bob", pwd("x")),
                         ("empty", pwd(""))])
        con.executemany("insert into topic(name,username,description) values(?,?,'')",
                        [("abc/t", "abc"), ("bob/lamp", "bob"), ("a_c/t", "a_c"), ("Bob/lamp", "Bob")])
        con.commit()
        con.close()
        yield b


def stored(b):
    con = b.db()
    rows = con.execute("select username,device_id,topic_name,content from message order by id").fetchall()
    con.close()
    return rows


def publish_allowed(broker, sock, topic, mid, payload=b"x", marker="marker/none"):
    """True when the gate allowed the QoS 1 publish; a refused one is acknowledged too and
    dropped, and the gate's log line (written before the PUBACK) tells it. A second QoS 1
    publish on marker (a topic this client may use and nobody declared) marks the end:
    acknowledgements keep the order of the publishes, also while they wait for the bridge's
    commit."""
    refused = lambda: [e for e in broker.logs("发布主题身份验证失败") if e.get("TopicName") == topic]  # noqa: E731
    before = len(refused())
    sock.sendall(m.publish(topic, payload, qos=1, mid=mid) + m.publish(marker, b"", qos=1, mid=0xFFFF))
    acked = False
    while True:
        first, body = m.read_packet(sock)
        if first == 0x40 and body == struct.pack(">H", mid):
            acked = True
        elif first == 0x40 and body == b"\xff\xff":
            assert acked, "every QoS 1 PUBLISH is acknowledged, allowed or not"
            return len(refused()) == before


def test_device_logs_in_publishes_and_the_message_is_stored(broker):
    got = []
    sub = paho.Client(client_id="watcher", protocol=paho.MQTTv311)
    sub.username_pw_set("abc", "abc-pw")
    sub.on_message = lambda c, u, msg: got.append((msg.topic, msg.payload))
    subscribed = threading.Event()
    sub.on_subscribe = lambda *a: subscribed.set()
    sub.connect("127.0.0.1", broker.port)
    sub.loop_start()
    try:
        r, _ = sub.subscribe("abc/t", qos=1)
        assert r == paho.MQTT_ERR_SUCCESS
        assert subscribed.wait(10)  # the SUBACK came: the subscription is in place
        pub = paho.Client(client_id="lamp-1", protocol=paho.MQTTv311)
        pub.username_pw_set("abc", "abc-pw")
        pub.connect("127.0.0.1", broker.port)
        pub.loop_start()
        time.sleep(0.3)  # the subscription is in place
        info = pub.publish("abc/t", b"21.5", qos=1)
        info.wait_for_publish(5)
        assert info.is_published()
        # the row was committed before the PUBACK
        assert stored(broker) == [("abc", "lamp-1", "abc/t", "21.5")]
        deadline = time.monotonic() + 5
        while not got and time.monotonic() < deadline:
            time.sleep(0.02)
        assert got == [("abc/t", b"21.5")]
        pub.loop_stop()
        pub.disconnect()
    finally:
        sub.loop_stop()
        sub.disconnect()


@pytest.mark.parametrize("user,password,rc", [
    ("abc", "abc-pw", 0),
    ("abc", "wrong", 5),
    ("Abc", "abc-pw", 5),
    (None, None, 5),
    ("empty", "", 0),
    ("empty", None, 0),  # no password: the empty text
    ("tarq", ADMIN_PASSWORD, 0),
])
def test_connect_checks_the_account(broker, user, password, rc):
    s, got = m.connack(broker, "c", username=user, password=password)
    assert got == rc
    s.close()


def test_topic_rights_are_literal_case_sensitive_prefixes(broker):
    s, rc = m.connack(broker, "dev-abc", username="abc", password="abc-pw")
    assert rc == 0
    cases = [("abc/t", True), ("abc/", True), ("abc", True), ("abc/t/1", False),
             ("a_c/t", False), ("ABC/t", False), ("a%", False), ("bob/lamp", False)]
    for mid, (topic, want) in enumerate(cases, start=1):
        assert publish_allowed(broker, s, topic, mid, marker="abc") == want, topic
    # A wildcard filter inside the user's own prefix is allowed, one reaching outside it is not.
    s.sendall(m.subscribe(50, ("abc/t", 1), ("abc/#", 1), ("a_c/t", 0), ("$share/g/abc/t", 1), ("+/t", 1)))
    first, body = m.read_packet(s)
    assert (first, body) == (0x90, b"\x00\x32\x01\x01\x80\x01\x80")
    s.close()

    s, rc = m.connack(broker, "dev-bob", username="bob", password="bob-pw")
    assert rc == 0
    assert publish_allowed(broker, s, "bob/lamp", 1, marker="bob")
    assert not publish_allowed(broker, s, "Bob/lamp", 2, marker="bob")
    s.close()

    # the administrator may use every topic, declared or not
    s, rc = m.connack(broker, "admin", username="tarq", password=ADMIN_PASSWORD)
    assert publish_allowed(broker, s, "nobody/declared/this", 1)
    s.close()


def test_what_is_stored(broker):
    sub, rc = m.connack(broker, "sub", username="abc", password="abc-pw")
    sub.sendall(m.subscribe(1, ("abc/t", 2)))
    assert m.read_packet(sub)[0] == 0x90

    s, rc = m.connack(broker, "dev", username="abc", password="abc-pw")
    s.sendall(m.publish("abc/t", "plain qos0", qos=0))
    s.sendall(m.publish("abc/t", "->21.5", qos=0))
    s.sendall(m.publish("abc/t", "qos1", qos=1, mid=7))
    assert m.read_packet(s) == (0x40, b"\x00\x07")
    s.sendall(m.publish("abc/t", "qos2", qos=2, mid=8))
    assert m.read_packet(s) == (0x50, b"\x00\x08")
    s.sendall(m.ack("pubrel", 8))
    assert m.read_packet(s) == (0x70, b"\x00\x08")

    # the administrator publishes on abc's topic and on an undeclared one
    admin, rc = m.connack(broker, "admin-1", username="tarq", password=ADMIN_PASSWORD)
    assert publish_allowed(broker, admin, "abc/t", 1, b"from admin")
    assert publish_allowed(broker, admin, "undeclared/x", 2, b"not stored")
    assert publish_allowed(broker, admin, "abc/T", 3, b"not stored either")  # the look-up is exact

    assert stored(broker) == [
        ("abc", "dev", "abc/t", "21.5"),
        ("abc", "dev", "abc/t", "qos1"),
        ("abc", "dev", "abc/t", "qos2"),
        ("tarq", "admin-1", "abc/t", "from admin"),
    ]
    # subscribers get the "->" message without its prefix
    payloads = []
    while len(payloads) < 5:
        first, body = m.read_packet(sub)
        if first >> 4 != 3:
            continue
        p = m.parse_publish(first, body)
        payloads.append(p["payload"])
        if p["qos"] == 1:
            sub.sendall(m.ack("puback", p["mid"]))
        elif p["qos"] == 2:
            sub.sendall(m.ack("pubrec", p["mid"]))
    assert payloads == [b"plain qos0", b"21.5", b"qos1", b"qos2", b"from admin"]
    assert broker.logs("发送消息到消息队列错误") == []
    for x in (sub, s, admin):
        x.close()


def test_a_repeated_qos2_publish_is_stored_once(broker):
    s, rc = m.connack(broker, "dev", username="abc", password="abc-pw")
    for dup in (False, True):  # the re-sent PUBLISH before PUBREL is acknowledged again
        s.sendall(m.publish("abc/t", "once", qos=2, mid=9, dup=dup))
        assert m.read_packet(s) == (0x50, b"\x00\x09")
    s.sendall(m.ack("pubrel", 9))
    assert m.read_packet(s) == (0x70, b"\x00\x09")
    assert stored(broker) == [("abc", "dev", "abc/t", "once")]
    s.close()


def test_without_a_bridge_nothing_is_stored(tmp_path):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authlocal"}})
    with b:
        con = b.db()
        con.execute("insert into topic(name,username,description) values('tarq/x','tarq','')")
        con.commit()
        con.close()
        s = m.open_session(b, "admin", username="tarq", password=ADMIN_PASSWORD)
        assert publish_allowed(b, s, "tarq/x", 1)
        s.close()
        assert stored(b) == []

