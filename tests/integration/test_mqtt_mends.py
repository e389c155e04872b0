"""What a client may not make the broker do: publish on names no filter selects (empty, or with
a wildcard), retain them, subscribe the empty filter; be left unanswered when the gate refuses a
QoS 1/2 PUBLISH; read other users' presence under a provider; make the broker hold CONNECT bytes
without bound before anyone is authenticated; retain without bound; claim persistent sessions
without bound."""
import contextlib
import hashlib
import sqlite3
import struct
import time

import pytest

import mqttraw as m
from brokerstate import ENV, State
from tarqtest import Tarq, is_closed

SALT = "mends-test-salt"
PRESENCE = "$SYS/broker/connection/clients/"
ADMIN = {"username": "tarq", "password": ENV["TARQ_ADMIN_PASSWORD"]}
BOB = {"username": "bob", "password": "b-pw"}


def pwd(text):
    return hashlib.md5((text + SALT).encode()).hexdigest()


@contextlib.contextmanager
def authlocal(tmp_path, **config):
    """A broker with the authlocal provider and the users alice and bob, each with one topic."""
    cfg = {"plugins": {"auth": "authlocal"}, "workerNum": 16, "sysInterval": 0}
    cfg.update(config)
    with Tarq(tmp_path, config=cfg, env=dict(ENV, TARQ_PASSWORD_SALT=SALT)) as b:
        con = b.db()
        con.executemany("insert into user(username,password) values(?,?)",
                        [("alice", pwd("a-pw")), ("bob", pwd("b-pw"))])
        con.executemany("insert into topic(name,username,description) values(?,?,'')",
                        [("alice/lamp", "alice"), ("bob/lamp", "bob")])
        con.commit()
        con.close()
        yield b


def until_ping(sock, timeout=5.0):
    """Sends PINGREQ; every packet before the PINGRESP."""
    sock.sendall(m.PINGREQ)
    out = []
    while True:
        first, body = m.read_packet(sock, timeout)
        if first == 0xD0:
            return out
        out.append((first, body))


def publishes(packets):
    return [m.parse_publish(f, b) for f, b in packets if f >> 4 == 3]


def suback(sock, mid, *filters):
    sock.sendall(m.subscribe(mid, *[(f, 1) for f in filters]))
    first, body = m.read_packet(sock)
    assert first == 0x90 and struct.unpack(">H", body[:2])[0] == mid
    return list(body[2:])


# ---- names no filter selects ----

BAD_NAMES = [("empty", ""), ("plus", "+"), ("hash", "#"), ("plus level", "w/+"), ("hash level", "w/#"),
             ("plus inside a level", "w/a+b")]


@pytest.mark.parametrize("why,name", BAD_NAMES, ids=[n[0] for n in BAD_NAMES])
def test_publish_on_a_name_no_filter_selects_closes_and_retains_nothing(tmp_path, why, name):
    with authlocal(tmp_path) as b:
        state = State(b)
        watch = m.open_session(b, "watch", **ADMIN)
        assert suback(watch, 1, "#") == [1]
        # As the administrator (allowed every topic) and as a user who declared a topic.
        for cid, who in (("admin-pub", ADMIN), ("bob-pub", BOB)):
            s = m.open_session(b, cid, **who)
            s.sendall(m.publish(name, "v", qos=1, retain=True, mid=7))
            assert is_closed(s), "closed, no PUBACK"
        assert state.counter("tarq_mqtt_publish_refused_total", "topic_name") == 2
        # The "#" subscriber stays connected and received nothing of it; nothing was retained.
        got = publishes(until_ping(watch))
        assert [p for p in got if not p["topic"].startswith(PRESENCE)] == []
        late = m.open_session(b, "late", **ADMIN)
        assert suback(late, 1, "#") == [1]
        assert publishes(until_ping(late)) == []
        watch.close(), late.close()


def test_will_on_a_name_no_filter_selects_is_refused_at_connect(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}, env=ENV) as b:
        for name in ("", "w/+", "#"):
            s = b.connect()
            s.sendall(m.connect("will-" + name, will=(name, b"gone", 1, True)))
            assert is_closed(s), name
        assert State(b).counter("tarq_mqtt_connect_refused_total", "will_topic") == 3


def test_empty_filters_are_refused(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}, env=ENV) as b:
        s = m.open_session(b, "empty-filter")
        assert suback(s, 1, "", "$share/g/", "$share/g/a", "a") == [0x80, 0x80, 1, 1]
        assert State(b).counter("tarq_mqtt_subscribe_refused_total", "empty_filter") == 2
        s.close()


def test_undeliverable_retained_messages_of_an_older_state_file_are_dropped_at_load(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}, env=ENV) as b:
        s = m.open_session(b, "keeper")
        s.sendall(m.publish("good/t", "kept", retain=True))
        until_ping(s)  # the PUBLISH is handled before the stop
        s.close()
        b.stop()
        assert b.wait_exit() == 0
    con = sqlite3.connect(tmp_path / "data" / "state.db")
    con.executemany("insert into retained(topic, qos, payload) values(?, 0, ?)",
                    [("", b"empty"), ("w/+", b"plus"), ("#", b"hash")])
    con.commit()
    con.close()
    with Tarq(tmp_path, config={"sysInterval": 0}, env=ENV) as b:
        dropped = b.wait_log("状态文件中的保留消息主题无效，已丢弃", count=3)
        assert sorted(e["TopicName"] for e in dropped) == ["", "#", "w/+"]
        s = m.open_session(b, "reader")
        assert suback(s, 1, "#") == [1]
        assert [(p["topic"], p["payload"]) for p in publishes(until_ping(s))] == [("good/t", b"kept")]
        s.close()
        b.stop()
        assert b.wait_exit() == 0
    con = sqlite3.connect(tmp_path / "data" / "state.db")
    assert [r[0] for r in con.execute("select topic from retained")] == ["good/t"]
    con.close()


# ---- the gate refuses a PUBLISH ----

def test_a_refused_qos1_or_qos2_publish_is_acknowledged_and_dropped(tmp_path):
    with authlocal(tmp_path) as b:
        state = State(b)
        watch = m.open_session(b, "watch", **ADMIN)
        assert suback(watch, 1, "alice/#", "bob/#") == [1, 1]
        s = m.open_session(b, "bob-dev", **BOB)
        # More refused QoS 1 messages than any in-flight window: each is acknowledged.
        for mid in range(1, 101):
            s.sendall(m.publish("alice/lamp", "forged", qos=1, mid=mid))
            assert m.read_packet(s) == (0x40, struct.pack(">H", mid))
        s.sendall(m.publish("alice/lamp", "forged", qos=2, mid=200))
        assert m.read_packet(s) == (0x50, struct.pack(">H", 200))
        s.sendall(m.publish("alice/lamp", "forged", qos=2, mid=200, dup=True))  # again: PUBREC again
        assert m.read_packet(s) == (0x50, struct.pack(">H", 200))
        s.sendall(m.ack("pubrel", 200))
        assert m.read_packet(s) == (0x70, struct.pack(">H", 200))
        # A valid message still goes through.
        s.sendall(m.publish("bob/lamp", "on", qos=1, mid=300))
        assert m.read_packet(s) == (0x40, struct.pack(">H", 300))
        got = []
        deadline = time.monotonic() + 5
        while not got and time.monotonic() < deadline:
            got += [(p["topic"], p["payload"]) for p in publishes(until_ping(watch))]
        assert got == [("bob/lamp", b"on")]
        assert state.counter("tarq_mqtt_publish_dropped_total", "not_allowed") == 102
        assert not b.logs("找不到PUBREL messageID")
        s.close(), watch.close()


# ---- $SYS under a provider ----

def test_sys_filters_follow_the_providers_rule_and_the_administrator_keeps_them(tmp_path):
    with authlocal(tmp_path) as b:
        bob = m.open_session(b, "bob-watch", **BOB)
        assert suback(bob, 1, PRESENCE + "#", "$SYS/#", "$share/g/" + PRESENCE + "#", "bob/lamp") == [0x80, 0x80,
                                                                                                       0x80, 1]
        admin = m.open_session(b, "admin-watch", **ADMIN)
        assert suback(admin, 1, PRESENCE + "#") == [1]
        other = m.open_session(b, "alice-dev", username="alice", password="a-pw")
        got = []
        deadline = time.monotonic() + 5
        while not got and time.monotonic() < deadline:
            got = [p["topic"] for p in publishes(until_ping(admin))]
        assert got == [PRESENCE + "alice-dev"]
        assert publishes(until_ping(bob)) == []
        other.close(), bob.close(), admin.close()


# ---- bytes before CONNECT ----

def test_a_connect_declared_above_its_bound_is_closed_at_once(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0, "maxConnectPacketSize": 1024}, env=ENV) as b:
        s = b.connect()
        s.sendall(b"\x10" + m.remaining_length(2000))  # the length alone
        assert is_closed(s, timeout=2)  # well before connectTimeout
        # A CONNECT within the bound is served; later packets may be far larger.
        ok = m.open_session(b, "within", will=("w/t", b"x" * 900, 0, False))
        ok.sendall(m.publish("big/t", b"p" * 100_000, qos=1, mid=1))
        assert m.read_packet(ok) == (0x40, b"\x00\x01")
        assert State(b).counter("tarq_mqtt_connect_refused_total", "connect_size") == 1
        ok.close()


def test_bytes_held_before_connect_are_bounded_and_the_newest_is_closed(tmp_path):
    # Each CONNECT announces 60,000 bytes and sends 50,000 of them; the budget holds four.
    with Tarq(tmp_path, config={"sysInterval": 0, "maxPendingConnectBytes": 4 * 64 * 1024 + 1000,
                                "connectTimeout": 30}, env=ENV) as b:
        packet = m.connect("big-will", will=("w/t", b"w" * 59_900, 0, False))  # about 60,000 bytes
        head = packet[:50_000]
        socks = []
        for i in range(8):
            s = b.connect()
            s.sendall(head)
            socks.append(s)
            time.sleep(0.2)  # in order: the first ones are the oldest
        state = State(b)
        assert state.wait_counter("tarq_mqtt_connect_refused_total", 1, "pending_bytes") >= 1
        closed = [is_closed(s, timeout=0.5) for s in socks]
        assert closed[:3] == [False] * 3, closed  # the oldest keep their place
        assert closed[-1], closed
        # The oldest completes its CONNECT and is served.
        socks[0].sendall(packet[50_000:])
        assert m.read_packet(socks[0]) == (0x20, b"\x00\x00")
        for s in socks:
            s.close()
        b.wait_log("未完成CONNECT的连接占用内存超过上限，关闭最新的连接")


# ---- retained messages ----

def test_retained_messages_are_bounded_by_count_and_bytes(tmp_path):
    cfg = {"sysInterval": 0, "maxRetainedMessages": 3, "maxRetainedBytes": 100}
    with Tarq(tmp_path, config=cfg, env=ENV) as b:
        state = State(b)
        sub = m.open_session(b, "live")
        assert suback(sub, 1, "r/#") == [1]
        s = m.open_session(b, "retainer")
        for i, payload in enumerate((b"a" * 10, b"b" * 10, b"c" * 10, b"d" * 10), start=1):
            s.sendall(m.publish("r/%d" % i, payload, qos=1, retain=True, mid=i))
            assert m.read_packet(s) == (0x40, struct.pack(">H", i))
        # The fourth is delivered but not retained (count); a large one neither (bytes).
        s.sendall(m.publish("r/1", b"x" * 200, qos=1, retain=True, mid=9))
        assert m.read_packet(s) == (0x40, b"\x00\x09")
        live = [p["topic"] for p in publishes(until_ping(sub))]
        assert sorted(live) == ["r/1", "r/1", "r/2", "r/3", "r/4"]
        assert state.counter("tarq_mqtt_retained_refused_total", "max_retained_messages") == 1
        assert state.counter("tarq_mqtt_retained_refused_total", "max_retained_bytes") == 1
        assert state.counter("tarq_retained_messages") == 3
        assert state.counter("tarq_retained_bytes") == 3 * 13
        late = m.open_session(b, "late")
        assert suback(late, 1, "r/#") == [1]
        assert sorted((p["topic"], p["payload"]) for p in publishes(until_ping(late))) == [
            ("r/1", b"a" * 10), ("r/2", b"b" * 10), ("r/3", b"c" * 10)]
        assert len(b.logs("保留消息超过上限，不予保留")) == 2
        s.close(), sub.close(), late.close()


# ---- persistent sessions per user ----

def test_persistent_sessions_per_user_are_capped(tmp_path):
    with authlocal(tmp_path, maxSessionsPerUser=2) as b:
        for cid in ("bob-1", "bob-2"):
            s, rc = m.connack(b, cid, clean=False, **BOB)
            assert rc == 0
            s.close()
        s, rc = m.connack(b, "bob-3", clean=False, **BOB)
        assert rc == 2
        assert is_closed(s)
        # Returning to a session it holds, or connecting without one, still works.
        s, rc = m.connack(b, "bob-1", clean=False, **BOB)
        assert rc == 0
        s.close()
        s, rc = m.connack(b, "bob-3", clean=True, **BOB)
        assert rc == 0
        s.close()
        # Another user has sessions of their own.
        s, rc = m.connack(b, "alice-1", clean=False, username="alice", password="a-pw")
        assert rc == 0
        s.close()
        # Ending one (clean session 1 under its identifier) frees a place.
        s, rc = m.connack(b, "bob-2", clean=True, **BOB)
        assert rc == 0
        s.close()
        s, rc = m.connack(b, "bob-3", clean=False, **BOB)
        assert rc == 0
        s.close()
        assert State(b).counter("tarq_mqtt_connect_refused_total", "sessions_per_user") == 1
        assert b.logs("用户的持久会话数已达上限，拒绝连接")[0]["username"] == "bob"
