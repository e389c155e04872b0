"""Hostile input on the MQTT port, one table: each row says what it sends and what must happen,
and after every row a well-behaved pair of paho clients beside it still exchanges a message and
the broker is still running. One broker with the default bounds serves every row."""
import queue
import socket
import struct
import threading
import time

import paho.mqtt.client as paho
import pytest

import mqttraw as m
from brokerstate import ENV, State
from tarqtest import Tarq, is_closed, recv_exact

PRESENCE = "$SYS/broker/connection/clients/"


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    # connectTimeout is shortened so that the silent row ends soon; every bound keeps its default.
    with Tarq(tmp_path_factory.mktemp("hostile"), config={"connectTimeout": 2}, env=ENV) as b:
        yield b


@pytest.fixture(scope="module")
def state(broker):
    return State(broker)


class Bystanders:
    """A paho subscriber and a paho publisher that exchange one QoS 1 message per check."""

    def __init__(self, broker):
        self.inbox = queue.Queue()
        self.sub = self._client(broker, "bystander-sub")
        self.sub.on_message = lambda _c, _u, msg: self.inbox.put((msg.topic, msg.payload))
        done = queue.Queue()
        self.sub.on_subscribe = lambda *_: done.put(True)
        self.sub.subscribe("bystander/#", 1)
        done.get(timeout=5)
        self.pub = self._client(broker, "bystander-pub")
        self.n = 0

    @staticmethod
    def _client(broker, cid):
        c = paho.Client(client_id=cid, protocol=paho.MQTTv311)
        connected = queue.Queue()
        c.on_connect = lambda _c, _u, _f, rc: connected.put(rc)
        c.connect("127.0.0.1", broker.port, keepalive=60)
        c.loop_start()
        assert connected.get(timeout=5) == 0
        return c

    def check(self, row):
        self.n += 1
        payload = ("%s %d" % (row, self.n)).encode()
        self.pub.publish("bystander/" + row, payload, qos=1)
        deadline = time.monotonic() + 30
        while True:
            topic, got = self.inbox.get(timeout=max(0.1, deadline - time.monotonic()))
            if got == payload:
                return

    def close(self):
        for c in (self.sub, self.pub):
            c.loop_stop()
            c.disconnect()


@pytest.fixture(scope="module")
def bystanders(broker):
    b = Bystanders(broker)
    yield b
    b.close()


def watcher(broker, cid):
    """A raw subscriber of every topic, presence included, that checks every packet it gets."""
    sock = m.open_session(broker, cid)
    sock.sendall(m.subscribe(1, ("#", 0)))
    first, body = m.read_packet(sock)
    assert (first, body) == (0x90, b"\x00\x01\x00")
    return sock


def read_until_ping(sock, timeout=30.0):
    """Sends PINGREQ and reads every packet before the PINGRESP; each must be a well-formed
    PUBLISH (QoS 0, a topic that fits its length)."""
    sock.sendall(m.PINGREQ)
    out = []
    while True:
        first, body = m.read_packet(sock, timeout)
        if first == 0xD0:
            return out
        assert first >> 4 == 3, "not a PUBLISH: %r %r" % (first, body[:40])
        p = m.parse_publish(first, body)
        assert 2 + len(p["topic"].encode()) <= len(body)
        out.append(p)


# ---- rows ----

def silent_after_connecting(broker, state):
    sock = broker.connect()
    assert is_closed(sock, timeout=15)  # the connect time limit ends it


def connect_in_one_byte_writes(broker, state):
    sock = broker.connect()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for b in m.connect("one-byte", keepalive=30):
        sock.sendall(bytes([b]))
        time.sleep(0.002)
    assert m.read_packet(sock) == (0x20, b"\x00\x00")
    sock.sendall(m.PINGREQ)
    assert m.read_packet(sock)[0] == 0xD0
    sock.close()


def remaining_length_256mb_then_nothing(broker, state):
    rss = state.rss_kb()
    # As the first packet: the announced size is above maxPacketSize, so it is refused at once.
    sock = broker.connect()
    sock.sendall(b"\x10\xff\xff\xff\x7f")
    assert is_closed(sock, timeout=1.5)  # before the connect time limit of 2 s
    # After CONNECT, as a PUBLISH.
    sock = m.open_session(broker, "huge-length")
    sock.sendall(b"\x30\xff\xff\xff\x7f")
    assert is_closed(sock)
    assert state.rss_kb() - rss < 32 * 1024


def flood_of_pingreq(broker, state):
    sock = m.open_session(broker, "pinger")
    n = 100_000
    sender = threading.Thread(target=sock.sendall, args=(m.PINGREQ * n,), daemon=True)
    sender.start()
    got = b""
    while len(got) < 2 * n:
        chunk = sock.recv(1 << 16)
        assert chunk
        got += chunk
    sender.join(10)
    assert got == b"\xd0\x00" * n
    sock.close()


def subscribe_flood_deep_filters(broker, state):
    rss = state.rss_kb()
    levels_before = state.counter("tarq_mqtt_subscribe_refused_total", "topic_levels")
    limit_before = state.counter("tarq_mqtt_subscribe_refused_total", "max_subscriptions")
    sock = m.open_session(broker, "deep-flood")
    deep = "d/" * 200 + "x"          # 201 levels: refused
    at_bound = "d/" * 127 + "%d"     # 128 levels: accepted while the client has room
    codes = []
    for k in range(120):
        filters = [(deep, 1)] * 5 + [(at_bound % (k * 10 + i), 1) for i in range(10)]
        sock.sendall(m.subscribe(k + 1, *filters))
        first, body = m.read_packet(sock)
        assert first == 0x90
        codes += list(body[2:])
    refused_deep = [c for i, c in enumerate(codes) if i % 15 < 5]
    at_bound_codes = [c for i, c in enumerate(codes) if i % 15 >= 5]
    assert set(refused_deep) == {0x80}
    assert at_bound_codes == [1] * 1000 + [0x80] * 200  # 1,000 subscriptions per client
    # Once the client holds 1,000 filters (after 100 SUBSCRIBE), the bound on their number
    # refuses every new one first, deep or not.
    assert state.counter("tarq_mqtt_subscribe_refused_total", "topic_levels") - levels_before == 500
    assert state.counter("tarq_mqtt_subscribe_refused_total", "max_subscriptions") - limit_before == 300
    sock.close()
    assert state.rss_kb() - rss < 64 * 1024


def subscribe_flood_long_filters(broker, state):
    rss = state.rss_kb()
    sock = m.open_session(broker, "long-flood")
    for k in range(40):
        f = ("L%03d" % k) + "l" * 64_000
        sock.sendall(m.subscribe(k + 1, (f, 0), (f + "/+", 0)))
        assert m.read_packet(sock) == (0x90, struct.pack(">H", k + 1) + b"\x00\x00")
    sock.close()
    assert state.rss_kb() - rss < 64 * 1024


def ten_thousand_connections_opened_and_dropped(broker, state):
    socks = []
    try:
        for i in range(10_000):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", broker.port))
            socks.append(s)
        # Half of them send a CONNECT before they are dropped.
        for i, s in enumerate(socks):
            if i % 2:
                try:
                    s.send(m.connect("drop-%d" % i))
                except OSError:
                    pass
    finally:
        for s in socks:
            s.close()
    # The broker is back to its clients: a new connection is answered at once.
    sock = m.open_session(broker, "after-the-storm")
    sock.close()


def subscriber_that_never_reads_while_qos1_flows(broker, state):
    rss = state.rss_kb()
    dropped = state.counter("tarq_mqtt_deliveries_dropped_total", "queue_full")
    deaf = socket.socket()
    deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    deaf.connect(("127.0.0.1", broker.port))
    deaf.settimeout(10)
    deaf.sendall(m.connect("deaf-sub", keepalive=0))
    assert m.read_packet(deaf) == (0x20, b"\x00\x00")
    deaf.sendall(m.subscribe(1, ("flow/#", 1)))
    assert m.read_packet(deaf)[0] == 0x90
    pub = m.open_session(broker, "flow-pub")
    payload = b"f" * 10_000
    n = 10_000  # 100 MB in all
    batch = 100
    for k in range(0, n, batch):
        pub.sendall(b"".join(m.publish("flow/t", payload, qos=1, mid=1 + (k + i) % 65535)
                             for i in range(batch)))
        for _ in range(batch):
            assert m.read_packet(pub, timeout=30)[0] == 0x40
    grown = state.rss_kb() - rss
    assert grown < 64 * 1024, "grew by %d kB" % grown
    assert state.counter("tarq_mqtt_deliveries_dropped_total", "queue_full") - dropped >= n - 1064
    pub.close()
    deaf.close()


def long_shared_filter(broker, state):
    sock = m.open_session(broker, "long-share")
    one_level = "$share/g/" + "s" * 65_000
    many_levels = "$share/g/" + "/" * 65_000
    sock.sendall(m.subscribe(1, (one_level, 1), (many_levels, 1)))
    assert m.read_packet(sock) == (0x90, b"\x00\x01\x01\x80")
    sock.close()


def slash_filter_of_65535_then_drop(broker, state):
    sock = m.open_session(broker, "slashes")
    sock.sendall(m.subscribe(1, ("/" * 65_535, 0)))
    assert m.read_packet(sock) == (0x90, b"\x00\x01\x80")
    sock.close()  # the drop removes what the client holds
    # And once more subscribed at a depth the tree accepts, then dropped without UNSUBSCRIBE.
    sock = m.open_session(broker, "slashes")
    sock.sendall(m.subscribe(1, ("/" * 127, 0)))  # 128 levels, the default bound
    assert m.read_packet(sock) == (0x90, b"\x00\x01\x00")
    sock.close()


def client_id_of_65510_bytes(broker, state):
    w = watcher(broker, "id-watch")
    sock = broker.connect()
    sock.sendall(m.connect("x" * 65_510))
    assert m.read_packet(sock) == (0x20, b"\x00\x02")
    assert is_closed(sock)
    # The watcher's stream stays whole: nothing about the refused client, every packet parsed.
    for p in read_until_ping(w):
        assert "x" * 300 not in p["topic"]
    w.close()


def retained_publish_on_a_deep_topic(broker, state):
    sock = m.open_session(broker, "deep-retain")
    sock.sendall(m.publish("/" * 65_000, "v", retain=True))
    assert is_closed(sock)
    sock = m.open_session(broker, "deep-retain")
    sock.sendall(m.subscribe(1, ("#", 0)))
    assert m.read_packet(sock)[0] == 0x90
    for p in read_until_ping(sock):
        assert not p["retain"] or len(p["topic"]) < 1000
    sock.close()


def publish_on_names_no_filter_selects(broker, state):
    names = ("", "w/+", "#", "+")
    w = watcher(broker, "names-watch")
    read_until_ping(w)  # the retained statistics
    before = state.counter("tarq_mqtt_publish_refused_total", "topic_name")
    for name in names:
        sock = m.open_session(broker, "names-pub")
        sock.sendall(m.publish(name, "v", qos=1, retain=True, mid=1))
        assert is_closed(sock), name
    assert state.counter("tarq_mqtt_publish_refused_total", "topic_name") - before == 4
    # The "#" watcher is still served, and nothing was retained or delivered.
    assert [p for p in read_until_ping(w) if not p["topic"].startswith("$SYS/")] == []
    late = watcher(broker, "names-late")
    assert [p for p in read_until_ping(late) if p["topic"] in names] == []
    w.close(), late.close()


def refused_qos1_publishes_beyond_any_window(broker, state):
    before = state.counter("tarq_mqtt_publish_dropped_total", "not_allowed")
    sock = m.open_session(broker, "refused-pub")
    n = 500
    sock.sendall(b"".join(m.publish("$x/forged", "v", qos=1, mid=i) for i in range(1, n + 1)))
    for i in range(1, n + 1):
        assert m.read_packet(sock) == (0x40, struct.pack(">H", i))
    sock.sendall(m.publish("bystander/after-refused", "ok", qos=1, mid=n + 1))
    assert m.read_packet(sock) == (0x40, struct.pack(">H", n + 1))
    assert state.counter("tarq_mqtt_publish_dropped_total", "not_allowed") - before == n
    sock.close()


def forty_connects_declaring_15mb(broker, state):
    rss = state.rss_kb()
    before = state.counter("tarq_mqtt_connect_refused_total", "connect_size")
    body = b"\x00\x04MQTT\x04\x02\x00\x3c\x00\x01c"
    declared = 15 << 20
    socks = []
    for i in range(40):
        sock = broker.connect()
        try:
            sock.sendall(b"\x10" + m.remaining_length(declared) + body + b"p" * (1 << 20))
        except OSError:
            pass  # closed while still sending: the refusal came first
        socks.append(sock)
    for sock in socks:
        assert is_closed(sock, timeout=1.5)  # before the connect time limit of 2 s
    assert state.counter("tarq_mqtt_connect_refused_total", "connect_size") - before == 40
    assert state.rss_kb() - rss < 32 * 1024


def retained_flood_beyond_the_bound(broker, state):
    before = state.counter("tarq_mqtt_retained_refused_total", "max_retained_bytes")
    sock = m.open_session(broker, "retain-flood")
    payload = b"r" * 10_000
    n = 7_000  # 70 MB: beyond the 64 MiB of maxRetainedBytes
    batch = 100
    for k in range(0, n, batch):
        sock.sendall(b"".join(m.publish("flood/%d" % (k + i), payload, qos=1, retain=True, mid=1 + (k + i) % 65535)
                              for i in range(batch)))
        for _ in range(batch):
            assert m.read_packet(sock, timeout=30)[0] == 0x40
    refused = state.counter("tarq_mqtt_retained_refused_total", "max_retained_bytes") - before
    held = state.counter("tarq_retained_bytes")
    assert refused >= n - (64 << 20) // 10_008, refused
    assert held <= 64 << 20
    # Cleared again, for the rows after this one.
    for k in range(0, n, batch):
        sock.sendall(b"".join(m.publish("flood/%d" % (k + i), b"", retain=True) for i in range(batch)))
    sock.sendall(m.PINGREQ)
    assert m.read_packet(sock, timeout=30)[0] == 0xD0
    assert state.counter("tarq_retained_bytes") < 1024
    sock.close()


ROWS = [
    # (row, what it sends, what must happen)
    (silent_after_connecting, "a TCP connection that sends nothing", "closed after connectTimeout"),
    (connect_in_one_byte_writes, "a CONNECT written one byte at a time", "CONNACK 0, then served"),
    (remaining_length_256mb_then_nothing, "a fixed header announcing 256 MB, then nothing",
     "closed at once (above maxPacketSize), no memory taken"),
    (flood_of_pingreq, "100,000 PINGREQ in one write", "100,000 PINGRESP"),
    (subscribe_flood_deep_filters, "120 SUBSCRIBE of 5 filters of 201 levels and 10 of 128",
     "0x80 for the deep ones; 128 levels accepted up to 1,000 subscriptions, then 0x80"),
    (subscribe_flood_long_filters, "40 SUBSCRIBE of two 64,000-byte filters", "granted; memory bounded"),
    (ten_thousand_connections_opened_and_dropped, "10,000 connections opened and dropped at once",
     "the broker goes on"),
    (subscriber_that_never_reads_while_qos1_flows, "100 MB of QoS 1 to a subscriber that never reads",
     "the publisher is acknowledged; memory bounded; the excess dropped and counted"),
    (long_shared_filter, "$share/g/ with a 65,000-byte filter, one level and 65,000 levels",
     "granted; refused (levels)"),
    (slash_filter_of_65535_then_drop, "a filter of 65,535 \"/\", then the connection dropped",
     "0x80; the broker goes on"),
    (client_id_of_65510_bytes, "a CONNECT with a 65,510-byte client identifier",
     "CONNACK 2; presence subscribers see nothing of it"),
    (retained_publish_on_a_deep_topic, "a retained PUBLISH on a topic of 65,000 levels",
     "connection closed; nothing retained"),
    (publish_on_names_no_filter_selects, "retained QoS 1 PUBLISH on \"\", \"w/+\", \"#\" and \"+\"",
     "each connection closed; nothing retained or delivered; \"#\" subscribers stay"),
    (refused_qos1_publishes_beyond_any_window, "500 QoS 1 PUBLISH the \"$\" rule refuses, in one write",
     "each acknowledged and dropped (counted); the client's next message goes through"),
    (forty_connects_declaring_15mb, "40 connections each declaring a 15 MiB CONNECT and sending 1 MiB",
     "each closed as soon as the length is read (maxConnectPacketSize); no memory taken"),
    (retained_flood_beyond_the_bound, "7,000 retained messages of 10 KB (70 MB)",
     "retained up to maxRetainedBytes, the rest delivered but not retained (counted)"),
]


@pytest.mark.parametrize("row, sends, expect", ROWS, ids=[r[0].__name__ for r in ROWS])
def test_hostile_mqtt_input(broker, state, bystanders, row, sends, expect):
    row(broker, state)
    assert broker.proc.poll() is None, "the broker ended: %s" % broker.stderr()[-2000:]
    bystanders.check(row.__name__)
