"""Presence notifications on $SYS/broker/connection/clients/<clientID>, and the control
operations the HTTP API reaches the broker through."""
import datetime
import json
import re
import time

import pytest

import mqttraw as m
from tarqtest import Tarq
from test_routing import collect, publishes

PRESENCE = "$SYS/broker/connection/clients/"


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("presence"), config={}) as b:
        yield b


def check_payload(p, client_id, online):
    assert p["topic"] == PRESENCE + client_id
    assert (p["qos"], p["retain"], p["dup"]) == (0, False, False)
    raw = p["payload"].decode()
    assert list(json.loads(raw).keys()) == ["clientID", "online", "timestamp"]
    assert " " not in raw.replace(client_id, "")
    doc = json.loads(raw)
    assert doc["clientID"] == client_id
    assert doc["online"] is online
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", doc["timestamp"]), doc["timestamp"]
    when = datetime.datetime.strptime(doc["timestamp"], "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 5
    return raw


@pytest.mark.parametrize("client_id", ['dev1', 'dev"1', 'back\\slash', 'tab\tand\x01ctl', '设备/1'])
def test_online_and_offline(broker, client_id):
    watch = m.open_session(broker, "watch-" + str(abs(hash(client_id))))
    watch.sendall(m.subscribe(1, (PRESENCE + "#", 0)))
    assert m.read_packet(watch)[0] == 0x90
    dev = m.open_session(broker, client_id)
    mine = lambda ps: [p for p in ps if p["topic"] == PRESENCE + client_id]  # noqa: E731
    got = mine(publishes(collect(watch, 0.5)))
    assert len(got) == 1
    raw = check_payload(got[0], client_id, True)
    if '"' in client_id:
        assert '\\"' in raw
    dev.sendall(m.DISCONNECT)
    got = mine(publishes(collect(watch, 0.5)))
    assert len(got) == 1
    check_payload(got[0], client_id, False)
    watch.close()


def test_late_subscriber_learns_only_changes(broker):
    dev = m.open_session(broker, "early-dev")
    # A SUBACK is written by the client's worker after its announcement went out: from here on the
    # "online" message is in the past.
    dev.sendall(m.subscribe(1, ("early/none", 0)))
    assert m.read_packet(dev)[0] == 0x90
    watch = m.open_session(broker, "late-watch")
    watch.sendall(m.subscribe(1, (PRESENCE + "+", 0)))
    assert m.read_packet(watch)[0] == 0x90
    early = lambda ps: [p for p in ps if p["topic"] == PRESENCE + "early-dev"]  # noqa: E731
    assert early(publishes(collect(watch, 0.4))) == []
    dev.close()
    got = early(publishes(collect(watch, 0.5)))
    assert [json.loads(p["payload"])["online"] for p in got] == [False]
    watch.close()


def test_client_does_not_receive_its_own_offline_notification(broker):
    # It has left the tree before the notification is made; a second subscriber on "#" shows the
    # notification was published.
    other = m.open_session(broker, "own-other")
    other.sendall(m.subscribe(1, ("#", 0)))
    assert m.read_packet(other)[0] == 0x90
    s = m.open_session(broker, "own-self")
    s.sendall(m.subscribe(1, ("#", 0)))
    assert m.read_packet(s)[0] == 0x90
    collect(other, 0.3)
    s.sendall(m.DISCONNECT)
    rest = b""
    s.settimeout(1)
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            rest += chunk
    except OSError:
        pass
    assert b"own-self" not in rest
    got = [p for p in publishes(collect(other, 0.5)) if p["topic"] == PRESENCE + "own-self"]
    assert len(got) == 1 and json.loads(got[0]["payload"])["online"] is False
    other.close()


def test_wildcards_select_presence_topics(broker):
    watch = m.open_session(broker, "wild-watch")
    watch.sendall(m.subscribe(1, ("+/broker/#", 0)))
    assert m.read_packet(watch)[0] == 0x90
    dev = m.open_session(broker, "wild-dev")
    got = publishes(collect(watch, 0.5))
    assert PRESENCE + "wild-dev" in [p["topic"] for p in got]
    dev.close()
    watch.close()
