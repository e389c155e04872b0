"""Many packets in one write: they are routed together, and what each subscriber receives keeps
the order in which they were sent, across QoS levels and together with the acknowledgements the
broker writes meanwhile; a packet that closes its client stops the rest of the write."""
import socket
import time

import pytest

import mqttraw as m
from tarqtest import Tarq


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("batches"), config={"maxTopicLevels": 4}) as b:
        yield b


def read_until(sock, want, seconds=10.0):
    """Reads packets until want(packets) holds or the time is up; PUBLISH at QoS 1 is answered
    with PUBACK. Returns [(first, body)]."""
    out = []
    deadline = time.monotonic() + seconds
    while not want(out):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            first, body = m.read_packet(sock, timeout=left)
        except (socket.timeout, TimeoutError):
            break
        out.append((first, body))
        if first >> 4 == 3 and (first >> 1) & 3 == 1:
            sock.sendall(m.ack("puback", m.parse_publish(first, body)["mid"]))
    return out


def subscribe(sock, mid, *filters):
    sock.sendall(m.subscribe(mid, *filters))
    first, body = m.read_packet(sock)
    assert first == 0x90, hex(first)
    assert list(body[2:]) == [q for _, q in filters]


def publishes(packets):
    return [m.parse_publish(f, b) for f, b in packets if f >> 4 == 3]


def one_write(count, prefix):
    """count PUBLISH packets alternating QoS 0 (on PREFIX/0) and QoS 1 (on PREFIX/1, identifiers
    1, 2, ...), payload "i" each."""
    out = b""
    for i in range(count):
        qos = i % 2
        out += m.publish(f"{prefix}/{qos}", str(i), qos=qos, mid=i // 2 + 1)
    return out


# Fewer QoS 1 messages than the in-flight window holds, so that none waits behind it.
@pytest.mark.parametrize("count", [2, 3, 40, 100])
def test_a_subscriber_receives_one_write_in_order_across_qos(broker, count):
    sub = m.open_session(broker, f"order-sub-{count}")
    subscribe(sub, 1, (f"ord{count}/0", 0), (f"ord{count}/1", 1))
    pub = m.open_session(broker, f"order-pub-{count}")
    pub.sendall(one_write(count, f"ord{count}"))
    got = publishes(read_until(sub, lambda ps: len(publishes(ps)) >= count))
    assert [p["payload"].decode() for p in got] == [str(i) for i in range(count)]
    assert [p["qos"] for p in got] == [i % 2 for i in range(count)]
    acks = read_until(pub, lambda ps: len(ps) >= count // 2)
    assert acks == [(0x40, (i + 1).to_bytes(2, "big")) for i in range(count // 2)]
    sub.close()
    pub.close()


def test_a_publisher_subscribed_to_itself_gets_deliveries_and_acknowledgements_in_routing_order(broker):
    count = 60
    s = m.open_session(broker, "self-batch")
    subscribe(s, 1, ("selfb/0", 0), ("selfb/1", 1))
    s.sendall(one_write(count, "selfb"))
    # Each QoS 0 message is delivered; each QoS 1 message is acknowledged, then delivered.
    want = []
    for i in range(count):
        if i % 2 == 0:
            want.append(("publish", str(i)))
        else:
            want += [("puback", i // 2 + 1), ("publish", str(i))]
    got = read_until(s, lambda ps: len(ps) >= len(want))
    seen = []
    for first, body in got:
        if first >> 4 == 3:
            seen.append(("publish", m.parse_publish(first, body)["payload"].decode()))
        elif first == 0x40:
            seen.append(("puback", int.from_bytes(body, "big")))
        else:
            seen.append((hex(first), body))
    assert seen == want
    s.close()


def test_packets_behind_one_that_closes_the_client_are_not_routed(broker):
    sub = m.open_session(broker, "cut-sub")
    subscribe(sub, 1, ("cut/#", 0))
    pub = m.open_session(broker, "cut-pub")
    # The middle topic has more levels than maxTopicLevels: the publisher is closed there.
    pub.sendall(m.publish("cut/1", "before") + m.publish("cut/a/b/c/d", "deep") + m.publish("cut/2", "after"))
    # The publisher's connection ends (EOF or reset).
    pub.settimeout(5)
    ended = False
    try:
        ended = pub.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        ended = True
    assert ended
    broker.wait_log("主题层级过多，客户端已断开连接")
    # A marker from another client, sent after the close, comes behind whatever was routed.
    other = m.open_session(broker, "cut-marker")
    other.sendall(m.publish("cut/marker", "end"))
    got = publishes(read_until(sub, lambda ps: any(p["payload"] == b"end" for p in publishes(ps))))
    assert [p["payload"] for p in got] == [b"before", b"end"]
    other.close()
    sub.close()
