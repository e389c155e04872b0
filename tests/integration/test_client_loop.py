"""The client's read loop and teardown: keep-alive, wills, DISCONNECT, ordering, one worker,
packet size limit, slow subscribers."""
import json
import socket
import time

import pytest

import mqttraw as m
from tarqtest import Tarq, is_closed

PRESENCE = "$SYS/broker/connection/clients/"


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    cfg = {"maxPacketSize": 4096, "maxClientQueueBytes": 65536}
    with Tarq(tmp_path_factory.mktemp("loop"), config=cfg) as b:
        yield b


def subscriber(broker, cid, *filters, qos=0):
    sock = m.open_session(broker, cid)
    sock.sendall(m.subscribe(1, *[(f, qos) for f in filters]))
    first, _ = m.read_packet(sock)
    assert first == 0x90
    return sock


def read_publishes(sock, seconds):
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            first, body = m.read_packet(sock, timeout=max(0.05, end - time.monotonic()))
        except (socket.timeout, TimeoutError):
            break
        if first >> 4 == 3:
            out.append(m.parse_publish(first, body))
    return out


def events(sock, seconds):
    out = []
    for p in read_publishes(sock, seconds):
        if p["topic"].startswith(PRESENCE):
            out.append(("online" if json.loads(p["payload"])["online"] else "offline", p["topic"][len(PRESENCE):]))
        else:
            out.append(("msg", p["topic"], p["payload"]))
    return out


def test_keepalive_expiry_closes_and_publishes_the_will(broker):
    watch = subscriber(broker, "w-ka", PRESENCE + "ka", "will/ka")
    sock = m.open_session(broker, "ka", keepalive=1, will=("will/ka", b"bye", 0, False))
    start = time.monotonic()
    assert events(watch, 0.3) == [("online", "ka")]
    assert is_closed(sock, timeout=5)
    assert 1.3 <= time.monotonic() - start < 3.5, "1.5 x keep alive"
    assert events(watch, 0.5) == [("offline", "ka"), ("msg", "will/ka", b"bye")]
    errs = [e for e in broker.logs("读取数据包错误") if e.get("ClientID") == "ka"]
    assert errs and "timeout" in errs[0]["error"]
    watch.close()


def test_pinging_client_stays_and_keepalive_zero_never_expires(broker):
    pinger = m.open_session(broker, "pinger", keepalive=1)
    silent = m.open_session(broker, "silent", keepalive=0)
    end = time.monotonic() + 3.2
    while time.monotonic() < end:
        pinger.sendall(m.PINGREQ)
        assert m.read_packet(pinger) == (0xD0, b"")
        time.sleep(0.6)
    silent.sendall(m.PINGREQ)
    assert m.read_packet(silent) == (0xD0, b"")
    pinger.close()
    silent.close()


def test_disconnect_drops_the_will_but_announces_offline(broker):
    watch = subscriber(broker, "w-dc", PRESENCE + "dc", "will/dc")
    sock = m.open_session(broker, "dc", will=("will/dc", b"no", 0, False))
    sock.sendall(m.DISCONNECT)
    assert is_closed(sock)
    assert events(watch, 0.8) == [("online", "dc"), ("offline", "dc")]
    watch.close()


def test_dropped_connection_publishes_the_will_once_without_an_error_entry(broker):
    watch = subscriber(broker, "w-drop", "will/drop")
    sock = m.open_session(broker, "drop", will=("will/drop", b"lost", 1, False))
    sock.close()
    got = read_publishes(watch, 1.0)
    assert [(p["topic"], p["payload"]) for p in got] == [("will/drop", b"lost")]
    assert not [e for e in broker.logs("读取数据包错误") if e.get("ClientID") == "drop"]
    watch.close()


def test_will_with_retain_is_kept_for_later_subscribers(broker):
    sock = m.open_session(broker, "wr", will=("will/retained", b"last", 0, True))
    sock.close()
    time.sleep(0.3)
    late = subscriber(broker, "late", "will/retained")
    got = read_publishes(late, 0.5)
    assert [(p["topic"], p["payload"], p["retain"]) for p in got] == [("will/retained", b"last", True)]
    late.close()


def test_publish_then_unsubscribe_in_one_write_keep_their_order(broker):
    sock = m.open_session(broker, "order")
    for i in range(100):
        sock.sendall(m.subscribe(i + 1, ("ord/t", 0)))
        assert m.read_packet(sock)[0] == 0x90
        sock.sendall(m.publish("ord/t", "n%d" % i) + m.unsubscribe(1000 + i, "ord/t"))
        first, body = m.read_packet(sock)
        assert first >> 4 == 3 and m.parse_publish(first, body)["payload"] == b"n%d" % i
        assert m.read_packet(sock) == (0xB0, bytes([(1000 + i) >> 8, (1000 + i) & 0xFF]))
    sock.close()


def test_burst_of_qos1_publishes_is_acknowledged_in_order(broker):
    sock = m.open_session(broker, "burst")
    n = 2000
    sock.sendall(b"".join(m.publish("burst/t", "x", qos=1, mid=i) for i in range(1, n + 1)))
    for i in range(1, n + 1):
        assert m.read_packet(sock) == (0x40, bytes([i >> 8, i & 0xFF]))
    sock.close()


def test_second_connect_is_ignored(broker):
    sock = m.open_session(broker, "twice")
    sock.sendall(m.connect("twice"))
    sock.sendall(m.PINGREQ)
    assert m.read_packet(sock) == (0xD0, b""), "no second CONNACK, still open"
    sock.close()


def test_packet_above_max_packet_size_is_a_read_error(broker):
    sock = m.open_session(broker, "big")
    sock.sendall(m.publish("big/t", b"x" * 5000))
    assert is_closed(sock)
    broker.wait_log("读取数据包错误")
    assert [e for e in broker.logs("读取数据包错误") if e.get("ClientID") == "big"]


def test_slow_subscriber_loses_qos0_but_blocks_nobody(broker):
    slow = subscriber(broker, "slow", "flood/#")
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    pub = m.open_session(broker, "flooder")
    other = m.open_session(broker, "bystander")
    payload = b"p" * 3000
    chunk = b"".join(m.publish("flood/x", payload) for _ in range(100))
    for _ in range(60):  # 18 MB, far above what the slow client's queue may hold
        pub.sendall(chunk)
    pub.sendall(m.PINGREQ)
    assert m.read_packet(pub, timeout=20)[0] == 0xD0
    other.sendall(m.PINGREQ)
    assert m.read_packet(other)[0] == 0xD0
    broker.wait_log("客户端发送队列已满，丢弃 QoS 0 消息")
    for s in (slow, pub, other):
        s.close()


@pytest.mark.parametrize("workers", [1, -1])
def test_single_worker_still_serves_every_client(tmp_path, workers):
    with Tarq(tmp_path, config={"workerNum": workers, "workerThreads": 1}) as b:
        subs = [subscriber(b, "s%d" % i, "one/#", qos=1) for i in range(5)]
        pub = m.open_session(b, "p")
        for i in range(20):
            pub.sendall(m.publish("one/t", "m%d" % i, qos=1, mid=i + 1))
            assert m.read_packet(pub)[0] == 0x40
        for s in subs:
            got = []
            while len(got) < 20:
                first, body = m.read_packet(s)
                p = m.parse_publish(first, body)
                s.sendall(m.ack("puback", p["mid"]))
                got.append(p["payload"])
            assert got == [b"m%d" % i for i in range(20)]
            s.close()
        pub.close()
