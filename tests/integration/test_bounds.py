"""What one MQTT client may make the broker hold: the length of its identifier, the levels of
its filters and topic names, its subscriptions, its QoS 1 and 2 messages in flight and queued,
the answers it does not read; and a WebSocket close frame without DISCONNECT. Raw bytes
(mqttraw) where exact packets matter, paho beside them; counters from the broker's info route."""
import queue
import socket
import struct
import threading
import time

import paho.mqtt.client as paho
import pytest
import websocket

import mqttraw as m
from brokerstate import ENV, State
from tarqtest import Tarq, free_port, is_closed, recv_exact


def suback_codes(sock):
    first, body = m.read_packet(sock)
    assert first == 0x90, first
    return list(body[2:])


def subscribe(sock, mid, *filters):
    sock.sendall(m.subscribe(mid, *filters))
    return suback_codes(sock)


def sync(sock):
    """PINGREQ and the PINGRESP: everything the broker did for this client's earlier packets is
    done, and the PINGRESP is the next packet unless something was written before it."""
    sock.sendall(m.PINGREQ)
    return m.read_packet(sock)


def read_publish(sock):
    first, body = m.read_packet(sock)
    assert first >> 4 == 3, (first, body)
    return m.parse_publish(first, body)


def paho_client(broker, cid, port=None, transport="tcp", will=None):
    c = paho.Client(client_id=cid, protocol=paho.MQTTv311, transport=transport)
    c.inbox = queue.Queue()
    c.on_message = lambda _c, _u, msg: c.inbox.put((msg.topic, msg.payload))
    if will:
        c.will_set(*will)
    connected = queue.Queue()
    c.on_connect = lambda _c, _u, _f, rc: connected.put(rc)
    c.connect("127.0.0.1", port or broker.port, keepalive=30)
    c.loop_start()
    assert connected.get(timeout=5) == 0
    return c


def paho_subscribe(c, topic, qos=0):
    done = queue.Queue()
    c.on_subscribe = lambda *_: done.put(True)
    c.subscribe(topic, qos)
    done.get(timeout=5)


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    cfg = {"maxClientIdLength": 16, "maxTopicLevels": 8, "maxSubscriptions": 4}
    with Tarq(tmp_path_factory.mktemp("bounds"), config=cfg, env=ENV) as b:
        yield b


@pytest.fixture(scope="module")
def state(broker):
    return State(broker)


# ---- client identifier ----

@pytest.mark.parametrize("length, code", [(16, 0), (17, 2), (300, 2)])
def test_client_identifier_longer_than_the_bound_is_refused_with_code_2(broker, state, length, code):
    before = state.counter("tarq_mqtt_connect_refused_total", "client_id_length")
    sock = broker.connect()
    sock.sendall(m.connect("i" * length))
    assert m.read_packet(sock) == (0x20, bytes([0, code]))
    if code:
        assert is_closed(sock)
        assert state.counter("tarq_mqtt_connect_refused_total", "client_id_length") == before + 1
        broker.wait_log("客户端标识符过长")
    else:
        assert sync(sock)[0] == 0xD0
    sock.close()


def test_client_identifier_bound_defaults_to_256_bytes(tmp_path):
    with Tarq(tmp_path, config={}) as b:
        for length, code in ((256, 0), (257, 2)):
            sock = b.connect()
            sock.sendall(m.connect("d" * length))
            assert m.read_packet(sock) == (0x20, bytes([0, code]))
            sock.close()


# ---- levels ----

def test_filters_deeper_than_the_bound_are_refused_one_by_one(broker, state):
    before = state.counter("tarq_mqtt_subscribe_refused_total", "topic_levels")
    sock = m.open_session(broker, "deep-sub")
    eight, nine = "l/" * 7 + "h", "l/" * 8 + "i"
    codes = subscribe(sock, 1, (eight, 1), (nine, 1), ("$share/g/" + nine, 0), ("+/" * 8 + "#", 0), ("flat", 0))
    assert codes == [1, 0x80, 0x80, 0x80, 0]
    assert state.counter("tarq_mqtt_subscribe_refused_total", "topic_levels") == before + 3
    # The connection goes on and the accepted filter is served.
    pub = m.open_session(broker, "deep-pub")
    pub.sendall(m.publish(eight, "ok"))
    p = m.parse_publish(*m.read_packet(sock))
    assert (p["topic"], p["payload"]) == (eight, b"ok")
    pub.close()
    sock.close()


def next_not_presence(sock):
    """The next PUBLISH that is not a presence announcement (earlier tests' clients may still be
    announced offline)."""
    for _ in range(100):
        p = read_publish(sock)
        if not p["topic"].startswith("$SYS/"):
            return p
    raise AssertionError("only announcements")


def test_publish_deeper_than_the_bound_closes_its_connection(broker, state):
    watcher = m.open_session(broker, "deep-watch")
    assert subscribe(watcher, 1, ("x/#", 0)) == [0]
    before = state.counter("tarq_mqtt_publish_refused_total", "topic_levels")
    sock = m.open_session(broker, "deep-pubber")
    sock.sendall(m.publish("x/" * 8 + "y", "no", qos=1, mid=3))
    assert is_closed(sock)  # no PUBACK came first
    assert state.counter("tarq_mqtt_publish_refused_total", "topic_levels") == before + 1
    broker.wait_log("主题层级过多，客户端已断开连接")
    # The watcher never saw the message and is still served.
    other = m.open_session(broker, "deep-ok")
    other.sendall(m.publish("x/y", "yes"))
    p = next_not_presence(watcher)
    assert (p["topic"], p["payload"]) == ("x/y", b"yes")
    other.close()
    watcher.close()


def test_will_deeper_than_the_bound_refuses_the_connect(broker, state):
    before = state.counter("tarq_mqtt_connect_refused_total", "will_topic_levels")
    sock = broker.connect()
    sock.sendall(m.connect("deep-will", will=("w/" * 8 + "x", "bye", 0, True)))
    assert is_closed(sock)
    assert state.counter("tarq_mqtt_connect_refused_total", "will_topic_levels") == before + 1
    # At the bound it is accepted.
    sock = broker.connect()
    sock.sendall(m.connect("deep-will", will=("w/" * 7 + "x", "bye", 0, True)))
    assert m.read_packet(sock) == (0x20, b"\x00\x00")
    sock.close()


# ---- subscriptions per client ----

def test_subscriptions_beyond_the_bound_are_refused_replacements_are_not(broker, state):
    before = state.counter("tarq_mqtt_subscribe_refused_total", "max_subscriptions")
    sock = m.open_session(broker, "many-subs")
    assert subscribe(sock, 1, ("a", 0), ("b", 1), ("c", 0), ("d", 0), ("e", 0)) == [0, 1, 0, 0, 0x80]
    assert state.counter("tarq_mqtt_subscribe_refused_total", "max_subscriptions") == before + 1
    broker.wait_log("订阅数量超过上限")
    assert subscribe(sock, 2, ("b", 2)) == [2]  # the same filter again replaces its subscription
    sock.sendall(m.unsubscribe(3, "a"))
    assert m.read_packet(sock)[0] == 0xB0
    assert subscribe(sock, 4, ("e", 1), ("f", 1)) == [1, 0x80]
    sock.close()


# ---- QoS 1 and 2: the in-flight window and the queue ----

@pytest.mark.parametrize("qos", [1, 2])
def test_window_then_queue_then_drop_and_slots_freed_in_order(tmp_path, qos):
    cfg = {"maxInflightMessages": 4, "maxQueuedMessages": 6}
    with Tarq(tmp_path, config=cfg, env=ENV) as b:
        st = State(b)
        sub = m.open_session(b, "win-sub")
        assert subscribe(sub, 1, ("win/#", qos)) == [qos]
        pub = m.open_session(b, "win-pub")
        for i in range(14):
            pub.sendall(m.publish("win/t", "m%d" % i, qos=qos, mid=i + 1))
            m.read_packet(pub)  # PUBACK or PUBREC
            if qos == 2:
                pub.sendall(m.ack("pubrel", i + 1))
                assert m.read_packet(pub)[0] == 0x70
        assert sync(pub)[0] == 0xD0

        # Four in flight, nothing else written before the PINGRESP.
        inflight = {}
        for i in range(4):
            p = read_publish(sub)
            assert p["payload"] == b"m%d" % i and p["qos"] == qos and not p["dup"]
            assert p["mid"] not in inflight and p["mid"] != 0
            inflight[p["mid"]] = p["payload"]
        assert sync(sub)[0] == 0xD0
        # Six waited in the queue; the last four were dropped and counted.
        assert st.counter("tarq_mqtt_deliveries_dropped_total", "queue_full") == 4
        b.wait_log("客户端消息队列已满，丢弃消息")

        got = list(inflight.values())
        order = list(inflight)
        while order:
            mid = order.pop(0)
            if qos == 1:
                sub.sendall(m.ack("puback", mid))
            else:
                sub.sendall(m.ack("pubrec", mid))
                assert m.read_packet(sub) == (0x62, struct.pack(">H", mid))
                # Still in flight until PUBCOMP: nothing new comes.
                assert sync(sub)[0] == 0xD0
                sub.sendall(m.ack("pubcomp", mid))
            del inflight[mid]
            if len(got) < 10:
                p = read_publish(sub)
                assert p["mid"] not in inflight, "identifier reused while in flight"
                inflight[p["mid"]] = p["payload"]
                order.append(p["mid"])
                got.append(p["payload"])
        assert got == [b"m%d" % i for i in range(10)]
        assert sync(sub)[0] == 0xD0
        sub.close()
        pub.close()


def test_bytes_of_window_and_queue_together_are_bounded(tmp_path):
    cfg = {"maxInflightMessages": 4, "maxQueuedMessages": 100, "maxQueuedBytes": 10000}
    with Tarq(tmp_path, config=cfg, env=ENV) as b:
        st = State(b)
        sub = m.open_session(b, "bytes-sub")
        assert subscribe(sub, 1, ("bytes/#", 1)) == [1]
        pub = m.open_session(b, "bytes-pub")
        for i in range(6):
            pub.sendall(m.publish("bytes/t", b"%d" % i + b"x" * 2999, qos=1, mid=i + 1))
            assert m.read_packet(pub)[0] == 0x40
        # 3 × 3,006 bytes fit in 10,000; the fourth would not.
        mids = [read_publish(sub)["mid"] for _ in range(3)]
        assert sync(sub)[0] == 0xD0
        assert st.counter("tarq_mqtt_deliveries_dropped_total", "queue_full") == 3
        for mid in mids:
            sub.sendall(m.ack("puback", mid))
        # Room again: a new message goes through.
        assert sync(sub)[0] == 0xD0
        pub.sendall(m.publish("bytes/t", "late", qos=1, mid=9))
        assert read_publish(sub)["payload"] == b"late"
        sub.close()
        pub.close()


# ---- a fast publisher and a slower subscriber: backpressure ----

def publish_with_window(sock, topic, count, window):
    """QoS 1 PUBLISH packets m0..m<count-1>, at most window of them unacknowledged, as a
    client library with an in-flight window sends them. Returns when every one is acknowledged."""
    sent = acked = 0
    while acked < count:
        while sent < count and sent - acked < window:
            sock.sendall(m.publish(topic, "m%d" % sent, qos=1, mid=sent + 1))
            sent += 1
        first, _ = m.read_packet(sock, timeout=30)
        assert first == 0x40, first
        acked += 1


def test_publisher_waits_for_a_slower_subscriber_and_nothing_is_lost(tmp_path):
    # The queue would overflow many times over without the wait: the publisher is acknowledged
    # at once, the subscriber takes 2 ms per message.
    cfg = {"maxInflightMessages": 4, "maxQueuedMessages": 20, "publisherPauseMs": 10000}
    count = 300
    with Tarq(tmp_path, config=cfg, env=ENV) as b:
        st = State(b)
        sub = m.open_session(b, "slow-sub")
        assert subscribe(sub, 1, ("slow/#", 1)) == [1]
        got = []

        def read_slowly():
            while len(got) < count:
                p = read_publish(sub)
                got.append(p["payload"])
                time.sleep(0.002)
                sub.sendall(m.ack("puback", p["mid"]))

        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()
        pub = m.open_session(b, "fast-pub")
        publish_with_window(pub, "slow/t", count, window=8)
        reader.join(60)
        assert got == [b"m%d" % i for i in range(count)]
        assert st.counter("tarq_mqtt_deliveries_dropped_total", "queue_full") == 0
        assert st.counter("tarq_mqtt_publishers_held_back_total") >= 1
        assert st.counter("tarq_mqtt_publisher_waits_given_up_total") == 0
        sub.close()
        pub.close()


def test_subscriber_that_reads_nothing_holds_a_publisher_back_once(tmp_path):
    cfg = {"maxInflightMessages": 4, "maxQueuedMessages": 20, "publisherPauseMs": 300}
    with Tarq(tmp_path, config=cfg, env=ENV) as b:
        st = State(b)
        deaf = m.open_session(b, "deaf-sub")
        assert subscribe(deaf, 1, ("deaf/#", 1)) == [1]
        c = paho_client(b, "deaf-bystander")
        paho_subscribe(c, "deaf/t", 0)  # at QoS 0 it can never be the one waited for
        pub = m.open_session(b, "deaf-pub")
        publish_with_window(pub, "deaf/t", 100, window=4)
        # Held back once, given up on once, then the bounds drop what is beyond them.
        assert st.counter("tarq_mqtt_publishers_held_back_total") == 1
        assert st.counter("tarq_mqtt_publisher_waits_given_up_total") == 1
        b.wait_log("订阅者未及时取走消息，发布者不再等待")
        assert st.counter("tarq_mqtt_deliveries_dropped_total", "queue_full") == 100 - 4 - 20
        # A subscriber beside it that reads gets every message.
        got = [c.inbox.get(timeout=10)[1] for _ in range(100)]
        assert got == [b"m%d" % i for i in range(100)]
        c.loop_stop()
        c.disconnect()
        deaf.close()
        pub.close()


def test_a_held_back_publisher_reads_on_as_soon_as_its_subscriber_goes(tmp_path):
    # The wait would last 30 s; the subscriber's close ends it at once (the publisher is woken,
    # nothing polls), and it is not counted as given up.
    cfg = {"maxInflightMessages": 4, "maxQueuedMessages": 20, "publisherPauseMs": 30000}
    with Tarq(tmp_path, config=cfg, env=ENV) as b:
        st = State(b)
        deaf = m.open_session(b, "gone-sub")
        assert subscribe(deaf, 1, ("gone/#", 1)) == [1]
        pub = m.open_session(b, "waiting-pub")
        # 4 in flight, 10 queued: half of maxQueuedMessages, so the publisher is held back.
        pub.sendall(b"".join(m.publish("gone/t", "m%d" % i, qos=1, mid=i + 1) for i in range(14)))
        for _ in range(14):
            assert m.read_packet(pub)[0] == 0x40
        # The read loop holds back before it reads on: the PINGREQ waits unread.
        pub.sendall(m.PINGREQ)
        assert st.wait_counter("tarq_mqtt_publishers_held_back_total", 1) == 1
        with pytest.raises((TimeoutError, OSError)):
            m.read_packet(pub, timeout=1.0)
        started = time.monotonic()
        deaf.close()
        assert m.read_packet(pub, timeout=10) == (0xD0, b"")
        assert time.monotonic() - started < 10
        assert st.counter("tarq_mqtt_publisher_waits_given_up_total") == 0
        pub.close()


# ---- a client that does not read its answers ----

def test_client_that_does_not_read_its_answers_is_no_longer_read(tmp_path):
    cfg = {"maxClientQueueBytes": 65536, "maxPacketSize": 1 << 20}
    with Tarq(tmp_path, config=cfg, env=ENV) as b:
        st = State(b)
        rss_before = st.rss_kb()
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", b.port))
        sock.sendall(m.connect("deaf", keepalive=0))
        assert m.read_packet(sock) == (0x20, b"\x00\x00")
        # After read_packet, which sets its own: the flood's writes wait while the broker is
        # paused and the bystander is served, longer than that on a slow (sanitized) broker.
        sock.settimeout(60)
        pings = 10_000_000  # 20 MB of PINGRESP if every one were answered at once: more than
        # the socket buffers of both ends hold
        sent = {"n": 0}

        def flood():
            chunk = m.PINGREQ * 10000
            for _ in range(pings // 10000):
                sock.sendall(chunk)
                sent["n"] += 10000

        t = threading.Thread(target=flood, daemon=True)
        t.start()
        assert st.wait_counter("tarq_mqtt_reads_paused_total", 1, timeout=60) >= 1
        # While it is paused the others are served and memory stays put.
        c = paho_client(b, "bystander")
        paho_subscribe(c, "by/t")
        c.publish("by/t", "hello")
        assert c.inbox.get(timeout=20) == ("by/t", b"hello")
        assert st.rss_kb() - rss_before < 64 * 1024
        assert sent["n"] < pings  # its writes are held back by the pause
        # Reading again lets it go on; every PINGREQ is answered.
        got = 0
        while got < pings * 2:
            chunk = sock.recv(1 << 20)
            assert chunk, "closed after %d bytes" % got
            got += len(chunk)
        t.join(30)
        assert got == pings * 2
        c.loop_stop()
        c.disconnect()
        sock.close()


# ---- WebSocket ----

def test_websocket_close_frame_without_disconnect_ends_the_stream_and_publishes_the_will(tmp_path):
    ws_port = free_port()
    with Tarq(tmp_path, config={"wsPort": str(ws_port)}) as b:
        watcher = paho_client(b, "ws-watch")
        paho_subscribe(watcher, "ws/will")
        ws = websocket.create_connection("ws://127.0.0.1:%d/mqtt" % ws_port, subprotocols=["mqtt"], timeout=10)
        ws.send_binary(m.connect("ws-closer", will=("ws/will", "gone", 0, False)))
        opcode, data = ws.recv_data()
        assert data == b"\x20\x02\x00\x00"
        # A close frame, and the TCP connection left open: the will comes while it is open.
        # (The socket is read raw from here on: the library would answer the broker's close
        # frame, and that answer is not what this test is about.)
        ws.send_close(websocket.STATUS_NORMAL, b"")
        assert watcher.inbox.get(timeout=10) == ("ws/will", b"gone")
        # The close was answered with a close frame, then the broker ended the stream.
        ws.sock.settimeout(10)
        assert recv_exact(ws.sock, 2)[0] == 0x88
        tail = b""
        while True:
            chunk = ws.sock.recv(100)
            if not chunk:
                break
            tail += chunk
        assert len(tail) <= 125
        ws.sock.close()
        watcher.loop_stop()
        watcher.disconnect()
