"""Sessions of clean-session-0 clients: subscriptions and QoS 1/2 messages kept while the client
is away, session present on return, unacknowledged messages re-sent with DUP, clean session 1
discards, the queue bound, expiry, shared groups with an absent member, the owner's user name,
and sessions that survive a restart."""
import signal
import socket
import struct
import threading
import time

import paho.mqtt.client as paho
import pytest

import mqttraw as m
from brokerstate import ADMIN_PASSWORD, ENV, State
from httpapi import Api
from tarqtest import Tarq
from test_routing import collect, expect_ack, publishes


def connack(sock, client_id, clean, **kw):
    """Connects and returns the CONNACK's (session present, return code)."""
    sock.sendall(m.connect(client_id, clean=clean, **kw))
    first, body = m.read_packet(sock)
    assert first == 0x20, hex(first)
    return body[0], body[1]


def session(broker, client_id, clean=False, present=None, **kw):
    s = broker.connect()
    got = connack(s, client_id, clean, **kw)
    assert got[1] == 0, got
    if present is not None:
        assert got[0] == present, got
    return s


def subscribe(sock, mid, *filters):
    sock.sendall(m.subscribe(mid, *filters))
    first, body = m.read_packet(sock)
    assert first == 0x90, hex(first)
    return list(body[2:])


def leave(sock):
    sock.sendall(m.DISCONNECT)
    sock.close()


PRESENCE = "$SYS/broker/connection/clients/"


def leave_parked(broker, sock, client_id):
    """Leaves, then waits for the offline announcement: the broker has parked the session by
    then, so what is published next is queued for it rather than sent to the closing client."""
    w = session(broker, "park-watch-%d" % time.monotonic_ns(), clean=True)
    assert subscribe(w, 1, (PRESENCE + client_id, 0)) == [0]
    leave(sock)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ps = [p for p in publishes(collect(w, 0.2)) if b'"online":false' in p["payload"]]
        if ps:
            break
    else:
        raise AssertionError("no offline announcement of " + client_id)
    leave(w)


def publish_all(broker, topic, payloads, qos_of=lambda i: 1 + i % 2):
    """Publishes from a clean client of its own, each acknowledged before the next."""
    p = session(broker, "pub-%d" % time.monotonic_ns(), clean=True)
    for i, payload in enumerate(payloads):
        q = qos_of(i)
        p.sendall(m.publish(topic, payload, qos=q, mid=i + 1))
        if q == 1:
            expect_ack(p, "puback", i + 1)
        elif q == 2:
            expect_ack(p, "pubrec", i + 1)
            p.sendall(m.ack("pubrel", i + 1))
            expect_ack(p, "pubcomp", i + 1)
    p.sendall(m.PINGREQ)
    assert m.read_packet(p) == (0xD0, b"")
    leave(p)


def paho_session(broker, client_id, clean_session, received, flags):
    c = paho.Client(client_id=client_id, clean_session=clean_session, protocol=paho.MQTTv311)
    connected = threading.Event()

    def on_connect(cl, userdata, fl, rc):
        flags.update(fl, rc=rc)
        connected.set()

    c.on_connect = on_connect
    c.on_message = lambda cl, u, msg: received.append((msg.topic, msg.payload.decode(), msg.qos))
    c.connect("127.0.0.1", broker.port, keepalive=30)
    c.loop_start()
    assert connected.wait(5)
    return c


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("sessions"), config={"retryInterval": 30}) as b:
        yield b


def test_resume_with_paho_gets_session_present_and_every_message_once_in_order(broker):
    received, flags = [], {}
    c = paho_session(broker, "paho-dev", False, received, flags)
    assert flags["session present"] == 0
    done = threading.Event()
    c.on_subscribe = lambda *a: done.set()
    # Granted QoS 2: each message comes at the QoS it was published with (1 and 2 in turn).
    c.subscribe("paho/#", qos=2)
    assert done.wait(5)
    c.disconnect()
    c.loop_stop()

    payloads = ["m%02d" % i for i in range(20)]
    publish_all(broker, "paho/t", payloads)

    received2, flags2 = [], {}
    c = paho_session(broker, "paho-dev", False, received2, flags2)
    assert flags2["session present"] == 1
    deadline = time.monotonic() + 5
    while len(received2) < 20 and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)  # nothing more may come
    # paho hands a QoS 2 message on at its PUBREL, so the order is checked per QoS (the raw
    # test below checks the order on the wire).
    want = [(p, 1 + i % 2) for i, p in enumerate(payloads)]
    got = [(p, q) for _, p, q in received2]
    assert sorted(got) == sorted(want), received2
    for qos in (1, 2):
        assert [x for x in got if x[1] == qos] == [x for x in want if x[1] == qos]
    c.disconnect()
    c.loop_stop()

    # Clean session 1 discards it: no session present, the subscription is gone.
    received3, flags3 = [], {}
    c = paho_session(broker, "paho-dev", True, received3, flags3)
    assert flags3["session present"] == 0
    c.disconnect()
    c.loop_stop()
    publish_all(broker, "paho/t", ["after"])
    s = session(broker, "paho-dev", present=0)
    assert publishes(collect(s, 0.5, ack="all")) == []
    leave(s)


def test_unacknowledged_are_resent_with_dup_in_order_then_the_queue(broker):
    s = session(broker, "dup-dev", present=0)
    assert subscribe(s, 1, ("dup/#", 2)) == [2]
    publish_all(broker, "dup/t", ["a", "b", "c"])
    first = publishes(collect(s, 0.5))  # read, never acknowledged
    assert [p["payload"] for p in first] == [b"a", b"b", b"c"]
    assert not any(p["dup"] for p in first)
    s.close()  # the connection drops without DISCONNECT
    time.sleep(0.3)
    publish_all(broker, "dup/t", ["d", "e"])

    s = session(broker, "dup-dev", present=1)
    packets = collect(s, 0.8, ack="all")
    again = publishes(packets)
    # The QoS 2 messages ("b" re-sent, "e" queued) are released: one PUBREL each.
    assert sum(1 for f, _ in packets if f == 0x62) == 2
    # A PUBREL comes only after the PUBLISH of its identifier (which the reader answered with
    # PUBREC): none of these was received by the client before.
    for i, (f, body) in enumerate(packets):
        if f == 0x62:
            mid = struct.unpack(">H", body[:2])[0]
            assert any(f2 >> 4 == 3 and m.parse_publish(f2, b2)["mid"] == mid for f2, b2 in packets[:i]), packets
    assert [(p["payload"], p["dup"], p["mid"]) for p in again[:3]] == \
        [(p["payload"], True, p["mid"]) for p in first]
    assert [(p["payload"], p["dup"]) for p in again[3:]] == [(b"d", False), (b"e", False)]
    leave(s)
    # Everything was acknowledged: a third visit brings nothing.
    s = session(broker, "dup-dev", present=1)
    assert publishes(collect(s, 0.5, ack="all")) == []
    leave(s)


def test_takeover_keeps_the_session(broker):
    s1 = session(broker, "take-dev", present=0)
    assert subscribe(s1, 1, ("take/#", 1)) == [1]
    s2 = session(broker, "take-dev", present=1)  # closes s1, keeps the subscription
    publish_all(broker, "take/t", ["x"])
    got = publishes(collect(s2, 0.5, ack="all"))
    assert [p["payload"] for p in got] == [b"x"]
    leave(s2)
    s1.close()


def read_acking(sock, seconds):
    """Reads for up to seconds, acknowledging each QoS 1 PUBLISH; returns the payloads received
    (those of a connection closed meanwhile included)."""
    got = []
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            try:
                first, body = m.read_packet(sock, timeout=max(0.01, deadline - time.monotonic()))
            except (socket.timeout, TimeoutError):
                break
            if first >> 4 == 3:
                p = m.parse_publish(first, body)
                got.append(p["payload"].decode())
                sock.sendall(m.ack("puback", p["mid"]))
    except (ConnectionError, OSError):
        pass  # taken over or disconnected: its unacknowledged messages stay in the session
    return got


def test_repeated_takeovers_while_qos1_flows_lose_nothing(tmp_path):
    # The identifier is taken over again and again while a publisher sends; every third time the
    # administrator disconnects it (on an HTTP thread) just as the device comes back. Every
    # message must reach one of the connections: what one left unacknowledged goes on to the next.
    total = 300
    cfg = {"persistence": False, "sysInterval": 0, "retryInterval": 60, "maxInflightMessages": 8}
    with Tarq(tmp_path, config=cfg, env=ENV) as b:
        api = Api(b.http)
        token = api.login("tarq", ADMIN_PASSWORD)
        s = session(b, "flow-dev", present=0)
        assert subscribe(s, 1, ("flow/#", 1)) == [1]

        def paced():
            # About three seconds of publishing, each message acknowledged before the next.
            for i in range(0, total, 10):
                publish_all(b, "flow/t", ["%d" % k for k in range(i, i + 10)], qos_of=lambda k: 1)
                time.sleep(0.1)

        pub = threading.Thread(target=paced)
        pub.start()
        got = []
        deadline = time.monotonic() + 60
        rounds = 0
        try:
            while pub.is_alive() and time.monotonic() < deadline and rounds < 200:
                got += read_acking(s, 0.03)
                rounds += 1
                kick = None
                if rounds % 3 == 0:
                    kick = threading.Thread(target=api.call,
                                            args=("DELETE", "/api/v2/broker/connections/flow-dev", token))
                    kick.start()
                nxt = session(b, "flow-dev", present=1)
                if kick:
                    kick.join(10)
                s.close()
                s = nxt
            pub.join(30)
            assert not pub.is_alive(), "the publisher did not finish"
            # The last connection may itself have been the one the administrator closed.
            s.close()
            s = session(b, "flow-dev", present=1)
            end = time.monotonic() + 10
            while set(got) != {"%d" % i for i in range(total)} and time.monotonic() < end:
                got += read_acking(s, 0.2)
        finally:
            s.close()
        assert rounds >= 10, rounds
        missing = sorted({"%d" % i for i in range(total)} - set(got), key=int)
        assert not missing, "lost in %d takeovers: %s" % (rounds, missing[:20])
        # At least once: a message comes twice only when a takeover cut it off unacknowledged.
        assert len(got) - total <= 8 * rounds


def test_qos0_is_not_queued_and_the_empty_identifier_stays_refused(broker):
    s = session(broker, "q0-dev", present=0)
    assert subscribe(s, 1, ("q0/#", 1)) == [1]
    leave_parked(broker, s, "q0-dev")
    publish_all(broker, "q0/t", ["zero", "one"], qos_of=lambda i: i)
    s = session(broker, "q0-dev", present=1)
    assert [p["payload"] for p in publishes(collect(s, 0.5, ack="all"))] == [b"one"]
    leave(s)
    e = broker.connect()
    assert connack(e, "", False) == (0, 2)
    e.close()


def test_shared_group_delivers_to_the_online_member_while_another_is_away(broker):
    away = session(broker, "share-away", present=0)
    assert subscribe(away, 1, ("$share/g/sh/t", 1)) == [1]
    leave(away)
    here = session(broker, "share-here", clean=True)
    assert subscribe(here, 1, ("$share/g/sh/t", 1)) == [1]
    publish_all(broker, "sh/t", ["%d" % i for i in range(6)], qos_of=lambda i: 1)
    got = publishes(collect(here, 0.5, ack="all"))
    assert sorted(p["payload"] for p in got) == [b"%d" % i for i in range(6)]
    leave(here)
    away = session(broker, "share-away", present=1)
    assert publishes(collect(away, 0.5, ack="all")) == []
    leave(away)


def test_queue_bound_keeps_the_oldest_and_logs(tmp_path):
    with Tarq(tmp_path, config={"maxQueuedMessages": 5, "persistence": False}, env=ENV) as b:
        s = session(b, "bound-dev", present=0)
        assert subscribe(s, 1, ("b/#", 1)) == [1]
        leave_parked(b, s, "bound-dev")
        publish_all(b, "b/t", ["%d" % i for i in range(12)], qos_of=lambda i: 1)
        b.wait_log("离线会话队列已满，丢弃消息")
        # One queue: the five queued messages go through the in-flight window on return.
        assert State(b).counter("tarq_mqtt_deliveries_dropped_total", "session_queue") == 7
        s = session(b, "bound-dev", present=1)
        assert [p["payload"] for p in publishes(collect(s, 0.5, ack="all"))] == [b"%d" % i for i in range(5)]
        leave(s)


def test_queue_beyond_the_window_moves_on_as_acknowledged(tmp_path):
    # A session keeps the client's one outbox: what queued while away enters the in-flight
    # window (two places here) only as the returning client acknowledges, in order.
    with Tarq(tmp_path, config={"maxInflightMessages": 2, "persistence": False}) as b:
        s = session(b, "window-dev", present=0)
        assert subscribe(s, 1, ("w/#", 1)) == [1]
        leave_parked(b, s, "window-dev")
        publish_all(b, "w/t", ["%d" % i for i in range(7)], qos_of=lambda i: 1)
        s = session(b, "window-dev", present=1)
        first = publishes(collect(s, 0.5))  # nothing acknowledged: the window only
        assert [p["payload"] for p in first] == [b"0", b"1"]
        for p in first:
            s.sendall(m.ack("puback", p["mid"]))
        rest = publishes(collect(s, 1.0, ack="all"))
        assert [p["payload"] for p in rest] == [b"%d" % i for i in range(2, 7)]
        assert not any(p["dup"] for p in first + rest)
        leave(s)


def test_queue_bound_in_bytes(tmp_path):
    with Tarq(tmp_path, config={"maxQueuedBytes": 100, "persistence": False}) as b:
        s = session(b, "bytes-dev", present=0)
        assert subscribe(s, 1, ("by/#", 1)) == [1]
        leave(s)
        # 4 + 30 bytes each: two fit in 100, the third does not.
        publish_all(b, "by/t", ["x" * 30] * 4, qos_of=lambda i: 1)
        s = session(b, "bytes-dev", present=1)
        assert len(publishes(collect(s, 0.5, ack="all"))) == 2
        leave(s)


def test_expired_session_is_discarded(tmp_path):
    with Tarq(tmp_path, config={"sessionExpiry": 1}) as b:
        s = session(b, "exp-dev", present=0)
        assert subscribe(s, 1, ("e/#", 1)) == [1]
        leave_parked(b, s, "exp-dev")
        publish_all(b, "e/t", ["lost"])
        b.wait_log("会话已过期，丢弃", timeout=10)
        s = session(b, "exp-dev", present=0)
        assert publishes(collect(s, 0.5, ack="all")) == []
        leave(s)


def test_another_user_cannot_take_over_an_identifier(tmp_path):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authfile"}})
    acl = b.dir / "plugin" / "auth" / "authfile" / "acl.conf"
    acl.write_text("allow clientid * 3 #\n")
    with b:
        s = session(b, "owned", present=0, username="alice", password="x")
        assert subscribe(s, 1, ("own/#", 1)) == [1]
        leave_parked(b, s, "owned")
        publish_all(b, "own/t", ["secret"])
        thief = b.connect()
        assert connack(thief, "owned", False, username="bob", password="x") == (0, 2)
        thief.close()
        entry = b.wait_log("客户端标识符属于另一用户，拒绝连接")[0]
        assert entry["clientID"] == "owned" and entry["username"] == "bob"
        # Nor with clean session 1, and not while the owner is connected.
        s = session(b, "owned", present=1, username="alice", password="x")
        thief = b.connect()
        assert connack(thief, "owned", True, username="bob", password="x") == (0, 2)
        thief.close()
        assert [p["payload"] for p in publishes(collect(s, 0.5, ack="all"))] == [b"secret"]
        leave(s)


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL"])
def test_session_survives_a_restart(tmp_path, how):
    cfg = {"persistenceInterval": 60000 if how == "SIGTERM" else 100}
    b = Tarq(tmp_path, config=cfg).start()
    try:
        s = session(b, "keep-dev", present=0)
        assert subscribe(s, 1, ("k/#", 2), ("$share/grp/k/s", 1)) == [2, 1]
        publish_all(b, "k/t", ["in-flight"])
        inflight = publishes(collect(s, 0.5))  # never acknowledged
        assert [p["payload"] for p in inflight] == [b"in-flight"]
        s.close()
        time.sleep(0.3)
        publish_all(b, "k/t", ["q%d" % i for i in range(5)])
        if how == "SIGKILL":
            time.sleep(1.0)  # ten write intervals
    finally:
        b.stop(getattr(signal, how))
    with Tarq(tmp_path, config=cfg) as b2:
        b2.wait_log("状态文件已载入")
        # The subscription is back in the tree before the client returns.
        publish_all(b2, "k/t", ["after-restart"])
        s = session(b2, "keep-dev", present=1)
        got = publishes(collect(s, 1.0, ack="all"))
        assert [(p["payload"], p["dup"]) for p in got] == \
            [(b"in-flight", True)] + [(b"q%d" % i, False) for i in range(5)] + [(b"after-restart", False)]
        assert got[0]["mid"] == inflight[0]["mid"]
        leave(s)


def test_clean_session_one_removes_the_stored_session(tmp_path):
    cfg = {"persistenceInterval": 60000}
    b = Tarq(tmp_path, config=cfg).start()
    try:
        s = session(b, "gone-dev", present=0)
        assert subscribe(s, 1, ("g/#", 1)) == [1]
        leave(s)
        s = session(b, "gone-dev", clean=True, present=0)
        leave(s)
    finally:
        assert b.stop(signal.SIGTERM) == 0
    with Tarq(tmp_path, config=cfg) as b2:
        s = session(b2, "gone-dev", present=0)
        leave(s)


def write_bytes(pid):
    """Bytes the process has caused to be written to storage so far (/proc/PID/io)."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    raise AssertionError("no write_bytes")


def test_state_writes_follow_what_changed(tmp_path):
    """A message queued for an offline session is written once: filling the queues writes about
    twice their bytes (the file's log, then the file), and one small message more writes a few
    pages, not the queues again. The sessions come back whole after a restart."""
    cfg = {"persistenceInterval": 100}
    ids = ["sw-%d" % i for i in range(4)]
    big = bytes(range(256)) * 64  # 16 KB
    count = 40
    b = Tarq(tmp_path, config=cfg).start()
    try:
        for cid in ids:
            s = session(b, cid, present=0)
            assert subscribe(s, 1, ("sw/%s/#" % cid, 1), ("sw/all", 1)) == [1, 1]
            leave_parked(b, s, cid)
        time.sleep(0.5)
        pid = b.proc.pid
        before_fill = write_bytes(pid)
        for cid in ids:
            publish_all(b, "sw/%s/big" % cid, [big] * count, qos_of=lambda i: 1)
        time.sleep(1.0)  # ten write intervals
        filled = write_bytes(pid)
        queued = len(ids) * count * len(big)
        assert filled - before_fill <= 3 * queued + 2 * 2**20, (filled - before_fill, queued)
        ticks = 5
        for n in range(ticks):
            publish_all(b, "sw/all", [b"tick%d" % n], qos_of=lambda i: 1)
            time.sleep(0.3)  # each in a commit of its own
        per_tick = (write_bytes(pid) - filled) / ticks
        # Rewriting the sessions would write the 2.5 MB queued at every commit.
        assert per_tick <= 256 * 1024, per_tick
    finally:
        assert b.stop(signal.SIGTERM) == 0
    with Tarq(tmp_path, config=cfg) as b2:
        for cid in ids:
            s = session(b2, cid, present=1)
            got = publishes(collect(s, 2.0, ack="all"))
            assert [p["payload"] for p in got] == [big] * count + [b"tick%d" % n for n in range(ticks)], cid
            leave(s)
