"""Retained messages: replace and remove, selections by filter, delivery after the SUBACK at the
smaller of the stored and the granted QoS with the subscriber's own identifier, tracked."""
import itertools

import pytest

import mqttraw as m
from tarqtest import Tarq
from test_routing import collect, expect_ack, publishes


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("retain"), config={"retryInterval": 1}) as b:
        yield b


_retainers = itertools.count()


def retain(broker, topic, payload, qos=0, mid=1):
    # A fresh identifier each time: a reconnect under the same one could take over the previous
    # session before its PUBLISH was read, which is not what these tests are about.
    p = m.open_session(broker, "retainer-%d" % next(_retainers))
    p.sendall(m.publish(topic, payload, qos=qos, retain=True, mid=mid))
    if qos == 1:
        expect_ack(p, "puback", mid)
    elif qos == 2:
        expect_ack(p, "pubrec", mid)
        p.sendall(m.ack("pubrel", mid))
        expect_ack(p, "pubcomp", mid)
    # One client's packets are handled in order: the PINGRESP comes once the message is kept.
    p.sendall(m.PINGREQ)
    assert m.read_packet(p) == (0xD0, b"")
    p.sendall(m.DISCONNECT)
    p.close()


def subscribe_and_collect(broker, client_id, *filters, seconds=0.5, ack="all"):
    """Returns (SUBACK return codes, PUBLISH packets after it, in order, the socket)."""
    s = m.open_session(broker, client_id)
    s.sendall(m.subscribe(1, *filters))
    packets = collect(s, seconds, ack=ack)
    assert packets and packets[0][0] == 0x90, "the SUBACK comes first"
    return list(packets[0][1][2:]), publishes(packets[1:]), s


def test_replace_then_remove(broker):
    retain(broker, "lamp/1", "on")
    retain(broker, "lamp/1", "off")
    codes, got, s = subscribe_and_collect(broker, "lamp-sub", ("lamp/1", 0))
    assert codes == [0]
    assert [(p["payload"], p["retain"]) for p in got] == [(b"off", True)]
    s.close()
    retain(broker, "lamp/1", "")
    _, got, s = subscribe_and_collect(broker, "lamp-sub2", ("lamp/1", 0))
    assert got == []
    s.close()
    # A payload that is exactly "->" becomes empty and removes the retained message too.
    retain(broker, "lamp/2", "x")
    retain(broker, "lamp/2", "->")
    _, got, s = subscribe_and_collect(broker, "lamp-sub3", ("lamp/2", 0))
    assert got == []
    s.close()


def test_current_subscribers_get_the_message_when_it_is_retained(broker):
    s = m.open_session(broker, "live-sub")
    s.sendall(m.subscribe(1, ("live/t", 0)))
    assert m.read_packet(s)[0] == 0x90
    retain(broker, "live/t", "now")
    # [MQTT-3.3.1-9] the subscription was there before the message: delivered with RETAIN 0.
    assert [(p["payload"], p["retain"]) for p in publishes(collect(s, 0.5))] == [(b"now", False)]
    s.close()


@pytest.mark.parametrize("filt,want", [
    ("sel/#", {"sel", "sel/b", "sel/b/c"}),
    ("sel/+", {"sel/b"}),
    ("+", {"sel"}),
    ("sel/b/c", {"sel/b/c"}),
    ("$share/g/sel/+", {"sel/b"}),
])
def test_selection_by_filter(broker, filt, want):
    for topic in ("sel", "sel/b", "sel/b/c"):
        retain(broker, topic, "v-" + topic)
    codes, got, s = subscribe_and_collect(broker, "sel-sub", (filt, 0))
    assert codes == [0]
    assert {p["topic"] for p in got} == want
    assert all(p["retain"] and p["payload"] == ("v-" + p["topic"]).encode() for p in got)
    s.close()


def test_two_filters_in_one_packet_each_get_their_retained(broker):
    retain(broker, "two/x", "1")
    retain(broker, "two/y", "2")
    codes, got, s = subscribe_and_collect(broker, "two-sub", ("two/x", 0), ("two/#", 0), ("bad#", 0))
    assert codes == [0, 0, 0x80]
    assert sorted(p["topic"] for p in got) == ["two/x", "two/x", "two/y"]
    s.close()


@pytest.mark.parametrize("stored,granted", [(2, 1), (1, 2), (2, 0), (0, 2), (2, 2)])
def test_sent_at_smaller_qos_with_own_identifier(broker, stored, granted):
    topic = f"rq/{stored}{granted}"
    retain(broker, topic, "r", qos=stored, mid=999)
    codes, got, s = subscribe_and_collect(broker, f"rq-sub-{stored}{granted}", (topic, granted))
    assert codes == [granted]
    assert [(p["qos"], p["retain"]) for p in got] == [(min(stored, granted), True)]
    if min(stored, granted):
        assert got[0]["mid"] not in (0, 999), "the subscriber's own identifier"
    else:
        assert got[0]["mid"] is None
    s.close()


def test_retained_delivery_is_tracked_and_retried(broker):
    retain(broker, "track/t", "keep", qos=1, mid=5)
    codes, got, s = subscribe_and_collect(broker, "track-sub", ("track/t", 1), ack=None)
    assert codes == [1]
    assert [(p["payload"], p["dup"]) for p in got] == [(b"keep", False)]
    mid = got[0]["mid"]
    again = publishes(collect(s, 1.8))
    assert again and all((p["mid"], p["dup"], p["retain"]) == (mid, True, True) for p in again)
    s.sendall(m.ack("puback", mid))
    collect(s, 0.3)
    assert publishes(collect(s, 1.6)) == []
    s.close()


@pytest.mark.parametrize("persistence", [False, True])
def test_retained_after_restart_only_with_persistence(tmp_path, persistence):
    cfg = {"persistence": persistence}
    with Tarq(tmp_path / "a", config=cfg) as b:
        retain(b, "gone/t", "v")
    with Tarq(tmp_path / "a", config=cfg) as b:
        _, got, s = subscribe_and_collect(b, "after-restart", ("gone/#", 0))
        assert [p["payload"] for p in got] == ([b"v"] if persistence else [])
        s.close()
