"""Message routing end to end: QoS 0/1/2 flows, the "->" prefix, "$" topics, packet identifiers
of the subscriber's own, the retry with DUP, wills through the in-flight map, and interop with
Debian's mosquitto clients."""
import socket
import subprocess
import threading
import time

import paho.mqtt.client as paho
import pytest

import mqttraw as m
from tarqtest import Tarq, is_closed


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("routing"), config={"retryInterval": 1, "debug": True}) as b:
        yield b


def collect(sock, seconds, ack=None):
    """Reads packets for the given time. ack: None (answer nothing), or "all" to answer PUBLISH
    with PUBACK / PUBREC and PUBREL with PUBCOMP. Returns [(first, body)]."""
    out = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return out
        try:
            first, body = m.read_packet(sock, timeout=left)
        except (socket.timeout, TimeoutError):
            return out
        out.append((first, body))
        if ack == "all" and first >> 4 == 3:
            p = m.parse_publish(first, body)
            if p["qos"] == 1:
                sock.sendall(m.ack("puback", p["mid"]))
            elif p["qos"] == 2:
                sock.sendall(m.ack("pubrec", p["mid"]))
        elif ack == "all" and first >> 4 == 6:
            sock.sendall(m.ack("pubcomp", int.from_bytes(body[:2], "big")))


def publishes(packets):
    return [m.parse_publish(f, b) for f, b in packets if f >> 4 == 3]


def subscribe(sock, mid, *filters):
    sock.sendall(m.subscribe(mid, *filters))
    first, body = m.read_packet(sock)
    assert first == 0x90, hex(first)
    return list(body[2:])


def expect_ack(sock, kind, mid):
    first, body = m.read_packet(sock)
    want = {"puback": 0x40, "pubrec": 0x50, "pubcomp": 0x70, "pubrel": 0x62}[kind]
    assert (first, body) == (want, mid.to_bytes(2, "big")), (hex(first), body)


class PahoClient:
    """A paho-mqtt client with a thread-safe list of received messages."""

    def __init__(self, port, client_id):
        self.msgs = []
        self.lock = threading.Lock()
        self.c = paho.Client(client_id=client_id, protocol=paho.MQTTv311)
        self.c.on_message = self._on_message
        self.connected = threading.Event()
        self.c.on_connect = lambda *a: self.connected.set()
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        assert self.connected.wait(5)

    def _on_message(self, _c, _u, msg):
        with self.lock:
            self.msgs.append(msg)

    def subscribe(self, topic, qos):
        done = threading.Event()
        self.c.on_subscribe = lambda *a: done.set()
        self.c.subscribe(topic, qos)
        assert done.wait(5)

    def wait(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.msgs) >= count:
                    return list(self.msgs)
            time.sleep(0.02)
        with self.lock:
            return list(self.msgs)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def test_qos_flows_with_paho_including_lower_subscriber_qos(broker):
    subs = {q: PahoClient(broker.port, f"sub-q{q}") for q in (0, 1, 2)}
    for q, s in subs.items():
        s.subscribe("flow/#", q)
    pub = PahoClient(broker.port, "pub-flow")
    try:
        for q in (0, 1, 2):
            info = pub.c.publish(f"flow/q{q}", f"payload-{q}".encode(), qos=q)
            info.wait_for_publish(5)
            assert info.is_published()
        for sub_qos, s in subs.items():
            got = s.wait(3)
            assert sorted((msg.topic, msg.payload, msg.qos) for msg in got) == sorted(
                (f"flow/q{q}", f"payload-{q}".encode(), min(q, sub_qos)) for q in (0, 1, 2))
        # paho acknowledged everything it received: nothing stays in flight to be re-sent.
        time.sleep(2.5)
        for s in subs.values():
            assert len(s.msgs) == 3
    finally:
        pub.close()
        for s in subs.values():
            s.close()


def test_lower_qos_copy_has_no_identifier_and_qos2_inbound_flow(broker):
    sub0 = m.open_session(broker, "raw-sub0")
    sub1 = m.open_session(broker, "raw-sub1")
    assert subscribe(sub0, 1, ("q2/t", 0)) == [0]
    assert subscribe(sub1, 1, ("q2/t", 1)) == [1]
    pub = m.open_session(broker, "raw-pub-q2")
    pub.sendall(m.publish("q2/t", "once", qos=2, mid=5))
    expect_ack(pub, "pubrec", 5)
    # The same identifier again before PUBREL: acknowledged again, not delivered again.
    pub.sendall(m.publish("q2/t", "once", qos=2, mid=5, dup=True))
    expect_ack(pub, "pubrec", 5)
    p0 = publishes(collect(sub0, 0.6))
    p1 = publishes(collect(sub1, 0.6, ack="all"))
    assert [(p["payload"], p["qos"], p["mid"], p["dup"]) for p in p0] == [(b"once", 0, None, False)]
    assert [(p["payload"], p["qos"]) for p in p1] == [(b"once", 1)]
    assert p1[0]["mid"] != 0
    # After PUBREL/PUBCOMP the identifier is free: the next PUBLISH with it is a new message.
    pub.sendall(m.ack("pubrel", 5))
    expect_ack(pub, "pubcomp", 5)
    pub.sendall(m.publish("q2/t", "twice", qos=2, mid=5))
    expect_ack(pub, "pubrec", 5)
    assert [p["payload"] for p in publishes(collect(sub0, 0.6))] == [b"twice"]
    # A PUBREL for an identifier not awaiting release is still completed.
    pub.sendall(m.ack("pubrel", 5))
    expect_ack(pub, "pubcomp", 5)
    pub.sendall(m.ack("pubrel", 5))
    expect_ack(pub, "pubcomp", 5)
    broker.wait_log("找不到PUBREL messageID")
    for s in (sub0, sub1, pub):
        s.close()


def test_prefix_is_removed_before_delivery(broker):
    sub = m.open_session(broker, "prefix-sub")
    subscribe(sub, 1, ("pfx/#", 0))
    pub = m.open_session(broker, "prefix-pub")
    pub.sendall(m.publish("pfx/a", "->on", qos=0))
    pub.sendall(m.publish("pfx/b", "on", qos=0))
    pub.sendall(m.publish("pfx/c", "->", qos=0))
    got = publishes(collect(sub, 0.8))
    assert sorted((p["topic"], p["payload"]) for p in got) == [
        ("pfx/a", b"on"), ("pfx/b", b"on"), ("pfx/c", b"")]
    sub.close()
    pub.close()


def test_dollar_topics_are_refused_and_connection_stays(broker):
    sub = m.open_session(broker, "dollar-sub")
    subscribe(sub, 1, ("$SYS/test", 1))
    pub = m.open_session(broker, "dollar-pub")
    pub.sendall(m.publish("$SYS/test", "x", qos=1, mid=9))
    pub.sendall(m.PINGREQ)
    # Acknowledged and dropped ([MQTT-3.3.5-2]), then the PINGRESP.
    assert m.read_packet(pub) == (0x40, b"\x00\x09")
    assert m.read_packet(pub) == (0xD0, b"")
    assert publishes(collect(sub, 0.5)) == []
    entry = broker.wait_log('不允许发送"$"开头的主题')[-1]
    assert entry["TopicName"] == "$SYS/test" and entry["ClientID"] == "dollar-pub"
    sub.close()
    pub.close()


def test_topic_holding_a_wildcard_closes_and_reaches_nobody(broker):
    # [MQTT-3.3.2-2] a topic name holds no wildcard, not even inside a level.
    sub = m.open_session(broker, "lvl-sub")
    subscribe(sub, 1, ("#", 0))
    collect(sub, 0.3)  # presence notifications of the connections so far
    pub = m.open_session(broker, "lvl-pub")
    collect(sub, 0.3)
    pub.sendall(m.publish("a/b#", "x", qos=1, mid=3))
    assert is_closed(pub), "closed, no PUBACK"
    assert [p for p in publishes(collect(sub, 0.5)) if not p["topic"].startswith("$SYS")] == []
    entry = broker.wait_log("主题名无效，客户端已断开连接")[-1]
    assert entry["TopicName"] == "a/b#" and entry["ClientID"] == "lvl-pub"
    sub.close()


def test_publisher_receives_its_own_message(broker):
    s = m.open_session(broker, "self")
    subscribe(s, 1, ("self/t", 1))
    s.sendall(m.publish("self/t", "me", qos=1, mid=1))
    got = collect(s, 0.6, ack="all")
    assert (0x40, b"\x00\x01") in got
    assert [p["payload"] for p in publishes(got)] == [b"me"]
    s.close()


def test_two_publishers_with_one_identifier_are_both_delivered_and_tracked(broker):
    sub = m.open_session(broker, "ids-sub")
    subscribe(sub, 1, ("ids/#", 1))
    p1 = m.open_session(broker, "ids-p1")
    p2 = m.open_session(broker, "ids-p2")
    p1.sendall(m.publish("ids/a", "from-1", qos=1, mid=7))
    expect_ack(p1, "puback", 7)
    p2.sendall(m.publish("ids/b", "from-2", qos=1, mid=7))
    expect_ack(p2, "puback", 7)
    first = publishes(collect(sub, 0.5))
    assert sorted(p["payload"] for p in first) == [b"from-1", b"from-2"]
    mids = {p["payload"]: p["mid"] for p in first}
    assert len(set(mids.values())) == 2 and 0 not in mids.values()
    assert not any(p["dup"] for p in first)
    # Acknowledge only the first: the second stays in flight and is sent again with DUP set,
    # under the same identifier.
    sub.sendall(m.ack("puback", mids[b"from-1"]))
    again = publishes(collect(sub, 1.8))
    assert again, "the unacknowledged delivery is re-sent"
    assert {(p["payload"], p["mid"], p["dup"]) for p in again} == {(b"from-2", mids[b"from-2"], True)}
    sub.sendall(m.ack("puback", mids[b"from-2"]))
    collect(sub, 0.3)
    assert publishes(collect(sub, 1.6)) == []
    for s in (sub, p1, p2):
        s.close()


def test_qos2_deliveries_use_own_identifiers_through_pubrel(broker):
    sub = m.open_session(broker, "ids2-sub")
    subscribe(sub, 1, ("ids2/#", 2))
    p1 = m.open_session(broker, "ids2-p1")
    p2 = m.open_session(broker, "ids2-p2")
    for p, payload in ((p1, "one"), (p2, "two")):
        p.sendall(m.publish("ids2/t", payload, qos=2, mid=42))
        expect_ack(p, "pubrec", 42)
    got = publishes(collect(sub, 0.5))
    assert sorted(p["payload"] for p in got) == [b"one", b"two"]
    mids = [p["mid"] for p in got]
    assert len(set(mids)) == 2 and 0 not in mids
    for mid in mids:
        sub.sendall(m.ack("pubrec", mid))
    # Each PUBREC is answered with a PUBREL of its identifier (a re-send may follow: times are
    # kept in whole seconds and the retry interval here is one second).
    rels = [b for f, b in collect(sub, 0.5) if f == 0x62]
    assert set(rels) == {mid.to_bytes(2, "big") for mid in mids}
    for mid in mids:
        sub.sendall(m.ack("pubcomp", mid))
    collect(sub, 0.3)  # re-sends already on their way
    assert collect(sub, 1.6) == []
    for s in (sub, p1, p2):
        s.close()


def test_retry_schedule_sets_dup_and_gives_up_after_three(broker):
    sub = m.open_session(broker, "retry-sub")
    subscribe(sub, 1, ("retry/1", 1))
    pub = m.open_session(broker, "retry-pub")
    pub.sendall(m.publish("retry/1", "r", qos=1, mid=1))
    expect_ack(pub, "puback", 1)
    start = time.monotonic()
    got = []
    while time.monotonic() - start < 6.5:
        for f, b in collect(sub, 0.2):
            if f >> 4 == 3:
                got.append((time.monotonic() - start, m.parse_publish(f, b)))
    # Sent once, then re-sent three times about one interval apart, then dropped.
    assert len(got) == 4, [(round(t, 2), p["dup"]) for t, p in got]
    assert [p["dup"] for _, p in got] == [False, True, True, True]
    assert len({p["mid"] for _, p in got}) == 1
    gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
    assert all(0.5 < g < 2.5 for g in gaps), gaps
    # The publisher's PUBACK came at once and nothing else reached it.
    assert collect(pub, 0.2) == []
    sub.close()
    pub.close()


def test_qos2_pubrel_is_resent_until_pubcomp(broker):
    sub = m.open_session(broker, "retry2-sub")
    subscribe(sub, 1, ("retry/2", 2))
    pub = m.open_session(broker, "retry2-pub")
    pub.sendall(m.publish("retry/2", "r", qos=2, mid=1))
    expect_ack(pub, "pubrec", 1)
    first = publishes(collect(sub, 0.5))
    assert len(first) == 1
    mid = first[0]["mid"]
    sub.sendall(m.ack("pubrec", mid))
    assert m.read_packet(sub) == (0x62, mid.to_bytes(2, "big"))
    # No PUBCOMP: PUBREL comes again; after a PUBCOMP it stops.
    again = collect(sub, 1.8)
    assert again and all(p == (0x62, mid.to_bytes(2, "big")) for p in again), again
    sub.sendall(m.ack("pubcomp", mid))
    collect(sub, 0.3)
    assert collect(sub, 1.6) == []
    sub.close()
    pub.close()


def test_will_at_qos1_is_tracked_and_retried(broker):
    sub = m.open_session(broker, "will-sub")
    subscribe(sub, 1, ("will/w", 1))
    w = m.open_session(broker, "will-owner", will=("will/w", "gone", 1, False))
    w.close()  # no DISCONNECT: the will is published
    got = publishes(collect(sub, 0.8))
    assert [(p["payload"], p["qos"], p["dup"]) for p in got] == [(b"gone", 1, False)]
    mid = got[0]["mid"]
    assert mid != 0
    again = publishes(collect(sub, 1.8))
    assert again and all((p["payload"], p["mid"], p["dup"]) == (b"gone", mid, True) for p in again)
    sub.sendall(m.ack("puback", mid))
    collect(sub, 0.3)
    assert publishes(collect(sub, 1.6)) == []
    sub.close()


def test_resubscribing_replaces_and_unsubscribe_matches_text(broker):
    s = m.open_session(broker, "resub")
    assert subscribe(s, 1, ("rs/a", 0)) == [0]
    assert subscribe(s, 2, ("rs/a", 2)) == [2]
    assert subscribe(s, 3, ("rs/b", 1), ("rs/b+", 0), ("rs/c", 3)) == [1, 0x80, 0x80]
    pub = m.open_session(broker, "resub-pub")
    pub.sendall(m.publish("rs/a", "x", qos=2, mid=1))
    expect_ack(pub, "pubrec", 1)
    got = publishes(collect(s, 0.5, ack="all"))
    assert [(p["payload"], p["qos"]) for p in got] == [(b"x", 2)]
    # Filters are compared as texts: "rs/#" removes nothing.
    s.sendall(m.unsubscribe(4, "rs/#"))
    assert m.read_packet(s) == (0xB0, b"\x00\x04")
    pub.sendall(m.publish("rs/b", "y", qos=0))
    assert [p["payload"] for p in publishes(collect(s, 0.5))] == [b"y"]
    s.sendall(m.unsubscribe(5, "rs/b"))
    assert m.read_packet(s) == (0xB0, b"\x00\x05")
    pub.sendall(m.publish("rs/b", "z", qos=0))
    assert publishes(collect(s, 0.5)) == []
    s.close()
    pub.close()


@pytest.mark.parametrize("qos", [0, 1, 2])
def test_mosquitto_clients_interop(broker, qos):
    topic = f"mosq/{qos}"
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic,
                            "-q", str(qos), "-C", "2", "-W", "10", "-v", "-i", f"mosq-sub-{qos}"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Wait until the subscription is in place (the debug line of its SUBSCRIBE).
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any(
                e.get("ClientID") == f"mosq-sub-{qos}" and e.get("消息类型") == "SubscribePacket"
                for e in broker.logs("收到消息")):
            time.sleep(0.05)
        time.sleep(0.1)
        for payload in ("first", "second"):
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic,
                            "-q", str(qos), "-m", payload], check=True, timeout=10)
        out, err = sub.communicate(timeout=15)
    finally:
        if sub.poll() is None:
            sub.kill()
            sub.wait()
    assert out.decode().splitlines() == [f"{topic} first", f"{topic} second"], err
