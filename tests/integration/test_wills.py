"""A will message obeys the same rules as a publish: the "$" rule and the authorisation gate,
checked at CONNECT (return code 5) and again when the will is published."""
import hashlib
import itertools
import json
import socket

import pytest

import mqttraw as m
from tarqtest import ADMIN_PASSWORD, Tarq, is_closed

SALT = "will-test-salt"
PRESENCE = "$SYS/broker/connection/clients/"

_ids = itertools.count()


def pwd(text):
    return hashlib.md5((text + SALT).encode()).hexdigest()


def watch(b, *filters, **kw):
    """A session subscribed to filters at QoS 0."""
    s = m.open_session(b, "watch-%d" % next(_ids), **kw)
    s.sendall(m.subscribe(1, *[(f, 0) for f in filters]))
    first, body = m.read_packet(s)
    assert first == 0x90 and body[2:] == bytes(len(filters)), body
    return s


def publishes_until_offline(sock, client_id, timeout=5.0):
    """PUBLISH packets up to and including the offline notification of client_id, then what
    follows within a short while (a will comes right after it)."""
    out = []
    while True:
        p = m.parse_publish(*m.read_packet(sock, timeout))
        out.append(p)
        if p["topic"] == PRESENCE + client_id and not json.loads(p["payload"])["online"]:
            break
    sock.settimeout(0.5)
    try:
        while True:
            out.append(m.parse_publish(*m.read_packet(sock, 0.5)))
    except (socket.timeout, TimeoutError):
        pass
    return [(p["topic"], p["payload"]) for p in out]


def publishes_within_half_a_second(sock):
    """What a watcher gets within half a second."""
    out = []
    try:
        while True:
            p = m.parse_publish(*m.read_packet(sock, 0.5))
            out.append((p["topic"], p["payload"]))
    except (socket.timeout, TimeoutError):
        return out


def retained(b, filt, **kw):
    """The retained messages a new subscriber of filt gets (they come before the PINGRESP)."""
    s = m.open_session(b, "late-%d" % next(_ids), **kw)
    s.sendall(m.subscribe(1, (filt, 0)) + m.PINGREQ)
    out = []
    while True:
        first, body = m.read_packet(s)
        if first == 0xD0:
            s.close()
            return out
        if first >> 4 == 3:
            p = m.parse_publish(first, body)
            out.append((p["topic"], p["payload"]))


@pytest.fixture
def authlocal(tmp_path):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authlocal"}, "workerNum": 16, "sysInterval": 0},
             env={"TARQ_PASSWORD_SALT": SALT})
    with b:
        con = b.db()
        con.executemany("insert into user(username,password) values(?,?)",
                        [("alice", pwd("a-pw")), ("bob", pwd("b-pw"))])
        con.executemany("insert into topic(name,username,description) values(?,?,'')",
                        [("alice/lamp", "alice"), ("bob/lamp", "bob")])
        con.commit()
        con.close()
        yield b


ADMIN = {"username": "tarq", "password": ADMIN_PASSWORD}
BOB = {"username": "bob", "password": "b-pw"}

REFUSED_WILLS = [
    ("another user's topic", "alice/lamp"),
    ("a presence topic", PRESENCE + "alice-dev"),
    ("a $SYS topic", "$SYS/broker/uptime"),
]


@pytest.mark.parametrize("name,topic", REFUSED_WILLS, ids=[w[0] for w in REFUSED_WILLS])
def test_authlocal_refuses_a_forged_will_at_connect(authlocal, name, topic):
    b = authlocal
    w = watch(b, topic, PRESENCE + "#", **ADMIN)
    s, rc = m.connack(b, "bob-dev", will=(topic, b"forged", 0, True), **BOB)
    assert rc == 5
    assert is_closed(s)
    assert publishes_within_half_a_second(w) == [], "a refused CONNECT announces nothing"
    assert retained(b, topic, **ADMIN) == []
    w.close()


def test_authlocal_will_on_own_topic_is_published(authlocal):
    b = authlocal
    w = watch(b, "bob/lamp", PRESENCE + "#", **ADMIN)
    s, rc = m.connack(b, "bob-own", will=("bob/lamp", b"gone", 0, True), **BOB)
    assert rc == 0
    s.close()
    got = publishes_until_offline(w, "bob-own")
    assert got[-1] == ("bob/lamp", b"gone")
    assert retained(b, "bob/lamp", **ADMIN) == [("bob/lamp", b"gone")]
    w.close()


def test_authlocal_checks_the_will_again_when_it_is_published(authlocal):
    b = authlocal
    w = watch(b, "bob/lamp", PRESENCE + "#", **ADMIN)
    s, rc = m.connack(b, "bob-later", will=("bob/lamp", b"stale", 0, True), **BOB)
    assert rc == 0
    # The right goes away while the client is connected.
    con = b.db()
    con.execute("delete from topic where name = 'bob/lamp'")
    con.commit()
    con.close()
    s.close()
    got = publishes_until_offline(w, "bob-later")
    assert ("bob/lamp", b"stale") not in got
    entries = b.wait_log("发布主题身份验证失败")
    assert any(e.get("TopicName") == "bob/lamp" and e.get("ClientID") == "bob-later" for e in entries)
    assert retained(b, "bob/lamp", **ADMIN) == []
    w.close()


RULES = """\
allow username alice 3 alice/#
allow username bob 3 bob/#
allow username watcher 1 #
deny clientid * 3 #
"""


@pytest.fixture
def authfile(tmp_path):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authfile"}, "workerNum": 16, "sysInterval": 0})
    (b.dir / "plugin" / "auth" / "authfile" / "acl.conf").write_text(RULES)
    with b:
        yield b


@pytest.mark.parametrize("name,topic", REFUSED_WILLS, ids=[w[0] for w in REFUSED_WILLS])
def test_authfile_refuses_a_forged_will_at_connect(authfile, name, topic):
    b = authfile
    w = watch(b, topic, PRESENCE + "#", username="watcher")
    s, rc = m.connack(b, "bob-dev", will=(topic, b"forged", 1, True), username="bob")
    assert rc == 5
    assert is_closed(s)
    assert publishes_within_half_a_second(w) == []
    assert retained(b, topic, username="watcher") == []
    w.close()


def test_authfile_will_on_own_topic_is_published(authfile):
    b = authfile
    w = watch(b, "bob/#", PRESENCE + "#", username="watcher")
    s, rc = m.connack(b, "bob-own", will=("bob/state", b"gone", 0, False), username="bob")
    assert rc == 0
    s.close()
    assert publishes_until_offline(w, "bob-own")[-1] == ("bob/state", b"gone")
    w.close()


def test_will_on_a_dollar_topic_is_refused_without_a_provider(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}) as b:
        w = watch(b, "$SYS/#")
        s, rc = m.connack(b, "plain-dev", will=(PRESENCE + "other", b"forged", 0, True))
        assert rc == 5
        assert is_closed(s)
        assert b.wait_log("不允许发送\"$\"开头的主题")
        assert publishes_within_half_a_second(w) == []
        # without a provider any other will is fine
        s, rc = m.connack(b, "plain-dev", will=("dev/state", b"gone", 0, False))
        assert rc == 0
        s.close()
        w.close()
