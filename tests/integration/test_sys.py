"""$SYS statistics: retained messages every sysInterval seconds, none with 0, the gate decides
who may subscribe (the presence topics too), the bridge never stores them; the presence messages
keep their form."""
import json
import re
import time

import mqttraw as m
from tarqtest import Tarq

REQUIRED = [
    "$SYS/broker/version", "$SYS/broker/uptime", "$SYS/broker/clients/connected",
    "$SYS/broker/clients/maximum", "$SYS/broker/messages/received", "$SYS/broker/messages/sent",
    "$SYS/broker/bytes/received", "$SYS/broker/bytes/sent", "$SYS/broker/retained messages/count",
    "$SYS/broker/subscriptions/count",
] + [f"$SYS/broker/load/{what}/{w}" for what in ("messages/received", "messages/sent", "bytes/received",
                                                "bytes/sent", "connections") for w in ("1min", "5min", "15min")]
PRESENCE = "$SYS/broker/connection/clients/"


def collect(sock, seconds):
    """Every PUBLISH that arrives within about seconds (bounded by the clock)."""
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            first, body = m.read_packet(sock, timeout=max(0.05, end - time.monotonic()))
        except (TimeoutError, OSError):
            break
        if first >> 4 == 3:
            out.append(m.parse_publish(first, body))
    return out


def until(sock, pred, timeout=15.0):
    """Reads PUBLISH packets until pred(list so far) holds; returns the list."""
    out = []
    end = time.monotonic() + timeout
    while not pred(out):
        left = end - time.monotonic()
        assert left > 0, f"condition not met; got {[(p['topic'], p['payload']) for p in out][-40:]}"
        try:
            first, body = m.read_packet(sock, timeout=left)
        except (TimeoutError, OSError):
            continue
        if first >> 4 == 3:
            out.append(m.parse_publish(first, body))
    return out


def values(msgs, topic):
    return [p["payload"].decode() for p in msgs if p["topic"] == topic]


def test_statistics_arrive_at_the_interval_and_are_retained(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 1}) as b:
        s = m.open_session(b, "sys-watch")
        s.sendall(m.subscribe(1, ("$SYS/broker/#", 0)))
        assert m.read_packet(s) == (0x90, b"\x00\x01\x00")
        # Retained ones at once, then every round again: three values of the uptime.
        got = until(s, lambda ms: len(values(ms, "$SYS/broker/uptime")) >= 3)
        topics = {p["topic"] for p in got}
        for t in REQUIRED:
            assert t in topics, t
        assert values(got, "$SYS/broker/version") == ["tarq version 2.0"]
        uptimes = [int(re.fullmatch(r"(\d+) seconds", v).group(1)) for v in values(got, "$SYS/broker/uptime")]
        assert uptimes == sorted(uptimes) and uptimes[-1] > uptimes[0]
        for p in got:
            if p["topic"].startswith("$SYS/broker/load/"):
                assert re.fullmatch(rb"\d+\.\d\d", p["payload"]), p
            assert p["qos"] == 0 and not p["dup"]
        # The retained count of a later round counts the $SYS messages themselves.
        stat_topics = {t for t in topics if not t.startswith(PRESENCE)}
        assert int(values(got, "$SYS/broker/retained messages/count")[-1]) == len(stat_topics)
        assert int(values(got, "$SYS/broker/subscriptions/count")[-1]) == 1

        # Known traffic shows in the next rounds.
        pub = m.open_session(b, "sys-pub")
        for i in range(3):
            pub.sendall(m.publish("plain/t", "x", qos=1, mid=i + 1))
            assert m.read_packet(pub)[0] == 0x40
        got = until(s, lambda ms: "3" in values(ms, "$SYS/broker/messages/received")
                    and "2" in values(ms, "$SYS/broker/clients/connected"))
        # Presence on the same subtree: QoS 0, not retained, the payload as before.
        online = [p for p in got if p["topic"] == PRESENCE + "sys-pub"]
        assert len(online) == 1 and not online[0]["retain"] and online[0]["qos"] == 0
        assert re.fullmatch(rb'\{"clientID":"sys-pub","online":true,"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}',
                            online[0]["payload"])
        pub.close()

        # A later subscriber gets the last values as retained messages, and no presence message.
        late = m.open_session(b, "sys-late")
        late.sendall(m.subscribe(1, ("$SYS/broker/+", 0), ("$SYS/broker/clients/+", 0)))
        assert m.read_packet(late)[0] == 0x90
        got = until(late, lambda ms: {"$SYS/broker/version", "$SYS/broker/uptime",
                                      "$SYS/broker/clients/connected"} <= {p["topic"] for p in ms})
        assert all(p["retain"] for p in got)  # stored ones and live rounds alike
        assert not [p for p in got if p["topic"].startswith(PRESENCE)]
        late.close()
        s.close()


def test_zero_interval_publishes_nothing(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}) as b:
        s = m.open_session(b, "zero-watch")
        s.sendall(m.subscribe(1, ("$SYS/#", 0)))
        assert m.read_packet(s)[0] == 0x90
        other = m.open_session(b, "zero-other")  # the subscription works: presence comes
        got = collect(s, 2.5)
        assert [p["topic"] for p in got] == [PRESENCE + "zero-other"]
        other.close()
        s.close()


ACL = """allow username ops 1 $SYS/broker/#
allow username dev 1 dev/#
"""


def test_statistics_go_through_the_gate(tmp_path):
    acl = tmp_path / "plugin/auth/authfile/acl.conf"
    acl.parent.mkdir(parents=True)
    acl.write_text(ACL)
    with Tarq(tmp_path, config={"sysInterval": 1, "plugins": {"auth": "authfile"}}) as b:
        ops = m.open_session(b, "ops-1", username="ops")
        ops.sendall(m.subscribe(1, ("$SYS/broker/#", 0)))
        assert m.read_packet(ops) == (0x90, b"\x00\x01\x00")
        dev = m.open_session(b, "dev-1", username="dev")
        # Refused for the statistics, and for the presence topics too: they name every user's
        # clients, and the rules give dev nothing under "$SYS".
        dev.sendall(m.subscribe(1, ("$SYS/broker/#", 0), ("$SYS/broker/uptime", 0), (PRESENCE + "+", 0)))
        assert m.read_packet(dev) == (0x90, b"\x00\x01\x80\x80\x80")
        until(ops, lambda ms: len(values(ms, "$SYS/broker/uptime")) >= 2)
        third = m.open_session(b, "third", username="dev")
        until(ops, lambda ms: PRESENCE + "third" in [p["topic"] for p in ms])  # ops' rule covers them
        assert collect(dev, 1.5) == []
        third.close()
        dev.close()
        ops.close()


def test_statistics_are_never_stored(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 1, "plugins": {"bridge": "local"}}) as b:
        # The statistics topics declared as a user's topics: an account named "$SYS" can no
        # longer be made through the API, so an older file's rows are written directly.
        with b.db() as db:
            for t in ("broker/uptime", "broker/messages/received", "broker/connection/clients/st-dev"):
                db.execute("insert into topic(name, username, description) values (?, ?, '')",
                           ("$SYS/" + t, "$SYS"))
        s = m.open_session(b, "st-watch")
        s.sendall(m.subscribe(1, ("$SYS/broker/#", 0)))
        assert m.read_packet(s)[0] == 0x90
        dev = m.open_session(b, "st-dev")
        dev.sendall(m.publish("plain", "x", qos=1, mid=1))
        assert m.read_packet(dev)[0] == 0x40
        got = until(s, lambda ms: len(values(ms, "$SYS/broker/uptime")) >= 3 and
                    values(ms, PRESENCE + "st-dev"))
        assert values(got, "$SYS/broker/messages/received")
        with b.db() as db:
            rows = db.execute("select topic_name, content from message").fetchall()
        assert rows == []
        dev.close()
        s.close()
