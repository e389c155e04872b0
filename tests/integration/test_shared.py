"""Shared subscriptions: each message matched by $share/<group>/<filter> goes to one member of
the group, round-robin; other groups and plain subscriptions receive every message."""
import collections

import pytest

import mqttraw as m
from tarqtest import Tarq
from test_routing import collect, expect_ack, publishes


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("shared"), config={}) as b:
        yield b


def session(broker, client_id, *filters):
    s = m.open_session(broker, client_id)
    s.sendall(m.subscribe(1, *filters))
    first, body = m.read_packet(s)
    assert first == 0x90
    return s, list(body[2:])


def payloads(sock, seconds=0.6):
    return [p["payload"].decode() for p in publishes(collect(sock, seconds, ack="all"))
            if not p["topic"].startswith("$SYS")]


def publish_n(broker, topic, n, qos=1):
    p = m.open_session(broker, "share-pub")
    for i in range(n):
        p.sendall(m.publish(topic, f"m{i}", qos=qos, mid=i + 1))
        if qos == 1:
            expect_ack(p, "puback", i + 1)
    p.sendall(m.DISCONNECT)
    p.close()


def test_balancing_over_three_members(broker):
    members = [session(broker, f"g1-{i}", ("$share/g1/jobs/#", 1))[0] for i in range(3)]
    other, _ = session(broker, "g2-0", ("$share/g2/jobs/+", 0))
    plain, _ = session(broker, "plain", ("jobs/#", 1))
    publish_n(broker, "jobs/a", 30)
    per_member = [payloads(s) for s in members]
    assert [len(p) for p in per_member] == [10, 10, 10]
    delivered = [x for p in per_member for x in p]
    assert sorted(delivered) == sorted(f"m{i}" for i in range(30)), "each message to exactly one member"
    assert sorted(payloads(other)) == sorted(f"m{i}" for i in range(30))
    assert sorted(payloads(plain)) == sorted(f"m{i}" for i in range(30))

    # A member that leaves is no longer served; the others share everything.
    members[0].sendall(m.unsubscribe(2, "$share/g1/jobs/#"))
    assert m.read_packet(members[0]) == (0xB0, b"\x00\x02")
    publish_n(broker, "jobs/b", 10)
    assert payloads(members[0]) == []
    counts = [len(payloads(s)) for s in members[1:]]
    assert counts == [5, 5]
    for s in members + [other, plain]:
        s.close()


def test_closed_member_leaves_the_group(broker):
    a, _ = session(broker, "cl-a", ("$share/cg/cl/t", 0))
    b, _ = session(broker, "cl-b", ("$share/cg/cl/t", 0))
    b.sendall(m.DISCONNECT)
    b.close()
    collect(a, 0.3)
    publish_n(broker, "cl/t", 6, qos=0)
    assert len(payloads(a)) == 6
    a.close()


def test_shared_and_plain_of_one_client_are_separate(broker):
    s, codes = session(broker, "both", ("$share/g/sp/t", 1), ("sp/t", 1))
    assert codes == [1, 1]
    publish_n(broker, "sp/t", 1)
    assert payloads(s) == ["m0", "m0"]
    # Unsubscribing the plain text leaves the shared subscription, and the reverse.
    s.sendall(m.unsubscribe(2, "sp/t"))
    assert m.read_packet(s)[0] == 0xB0
    publish_n(broker, "sp/t", 1)
    assert payloads(s) == ["m0"]
    s.sendall(m.unsubscribe(3, "$share/g/sp/t"))
    assert m.read_packet(s)[0] == 0xB0
    publish_n(broker, "sp/t", 1)
    assert payloads(s) == []
    s.close()


@pytest.mark.parametrize("filt", ["$share/g1", "$share/g.1/a", "$share//a"])
def test_malformed_share_filters_are_refused_silently(broker, filt):
    before = len(broker.logs("订阅错误")) + len(broker.logs("订阅主题身份验证失败"))
    s, codes = session(broker, "bad-share", (filt, 1), ("ok/t", 0))
    assert codes == [0x80, 0]
    s.close()
    assert len(broker.logs("订阅错误")) + len(broker.logs("订阅主题身份验证失败")) == before


def test_shared_qos_is_the_members_own(broker):
    a, _ = session(broker, "q-a", ("$share/qg/q/t", 0))
    b, _ = session(broker, "q-b", ("$share/qg/q/t", 2))
    publish_n(broker, "q/t", 4)
    qa = [p["qos"] for p in publishes(collect(a, 0.5, ack="all"))]
    qb = [p["qos"] for p in publishes(collect(b, 0.5, ack="all"))]
    assert qa == [0, 0] and qb == [1, 1]
    a.close()
    b.close()
