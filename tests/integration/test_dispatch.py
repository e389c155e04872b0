"""Packet dispatch: field validation and the acknowledgement packets of the QoS flows."""
import socket
import struct
import time

import pytest

import mqttraw as m
from tarqtest import Tarq, is_closed


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("disp"), config={"debug": True}) as b:
        yield b


def no_packet(sock, seconds=0.4):
    try:
        m.read_packet(sock, timeout=seconds)
    except (socket.timeout, TimeoutError):
        return True
    return False


def raw_publish(topic_bytes, payload=b"x", qos=1, mid=1):
    body = struct.pack(">H", len(topic_bytes)) + topic_bytes
    if qos:
        body += struct.pack(">H", mid)
    return m.packet(0x30 | (qos << 1), body + payload)


BAD_TEXTS = [
    (b"a\x00b", "U+0000"),
    (b"a\xffb", "invalid byte"),
    (b"a\xc3", "truncated sequence"),
    (b"\xc0\xaf", "overlong form"),
    (b"\xed\xa0\x80", "surrogate"),
    (b"\xf4\x90\x80\x80", "above U+10FFFF"),
]


@pytest.mark.parametrize("topic,why", BAD_TEXTS, ids=[b[1] for b in BAD_TEXTS])
def test_malformed_topic_name_closes_with_nothing_acknowledged(broker, topic, why):
    watch = m.open_session(broker, "watch-bad")
    watch.sendall(m.subscribe(1, ("#", 0)))
    assert m.read_packet(watch)[0] == 0x90
    before = len(broker.logs("由于数据包格式错误，客户端已断开连接"))
    sock = m.open_session(broker, "bad-pub")
    sock.sendall(raw_publish(topic, qos=1) + raw_publish(b"fine", qos=1, mid=2))
    assert is_closed(sock), "no PUBACK, connection closed"
    broker.wait_log("由于数据包格式错误，客户端已断开连接", count=before + 1)
    entry = broker.logs("由于数据包格式错误，客户端已断开连接")[-1]
    assert entry["ClientID"] == "bad-pub" and entry["level"] == "error"
    # Nothing was delivered (presence notifications aside).
    time.sleep(0.2)
    got = []
    watch.sendall(m.PINGREQ)
    while True:
        first, body = m.read_packet(watch)
        if first == 0xD0:
            break
        p = m.parse_publish(first, body)
        got.append(p["topic"])
    assert not [t for t in got if not t.startswith("$SYS/")]
    watch.close()


def test_subscribe_with_a_bad_filter_in_the_middle_subscribes_nothing(broker):
    sock = m.open_session(broker, "bad-sub")
    body = struct.pack(">H", 7)
    for f in (b"ok/1", b"x\x00y", b"ok/2"):
        body += struct.pack(">H", len(f)) + f + b"\x00"
    sock.sendall(m.packet(0x82, body))
    assert is_closed(sock), "no SUBACK"
    pub = m.open_session(broker, "bad-sub-check")
    # A new client with the same identifier finds no subscription left behind.
    again = m.open_session(broker, "bad-sub")
    pub.sendall(m.publish("ok/1", "x") + m.publish("ok/2", "y"))
    assert no_packet(again)
    for s in (pub, again):
        s.close()


def test_unsubscribe_with_bad_utf8_closes(broker):
    sock = m.open_session(broker, "bad-unsub")
    body = struct.pack(">H", 3) + struct.pack(">H", 2) + b"\xff\xfe"
    sock.sendall(m.packet(0xA2, body))
    assert is_closed(sock)


def test_empty_topic_name_passes_text_validation_and_closes_for_the_topic_rule(broker):
    def mine(msg):  # this client's own lines: an earlier test's may still be arriving
        return [e for e in broker.logs(msg) if e.get("ClientID") == "empty-topic"]
    sock = m.open_session(broker, "empty-topic")
    sock.sendall(raw_publish(b"", qos=0))
    sock.sendall(m.PINGREQ)
    # [MQTT-4.7.3-1] a topic name is at least one character long: closed, no PINGRESP.
    assert is_closed(sock)
    broker.wait_log("主题名无效，客户端已断开连接")
    assert len(mine("主题名无效，客户端已断开连接")) == 1
    assert mine("由于数据包格式错误，客户端已断开连接") == []


def qos_delivery(broker, cid, qos):
    """A subscriber that has received one PUBLISH at qos; returns (socket, its identifier)."""
    sub = m.open_session(broker, cid)
    sub.sendall(m.subscribe(1, ("acks/" + cid, qos)))
    assert m.read_packet(sub)[0] == 0x90
    pub = m.open_session(broker, cid + "-pub")
    pub.sendall(m.publish("acks/" + cid, "hello", qos=qos, mid=9))
    first, body = m.read_packet(sub)
    p = m.parse_publish(first, body)
    assert p["qos"] == qos and p["mid"]
    pub.close()
    return sub, p["mid"]


def logs_for(broker, msg, mid):
    return [e for e in broker.logs(msg) if e.get("MessageID") == mid]


def test_puback_twice_logs_the_second(broker):
    sub, mid = qos_delivery(broker, "pa", 1)
    before = len(logs_for(broker, "重复的 PUBACK", mid))
    sub.sendall(m.ack("puback", mid))
    sub.sendall(m.PINGREQ)
    assert m.read_packet(sub) == (0xD0, b"")
    assert len(logs_for(broker, "重复的 PUBACK", mid)) == before
    sub.sendall(m.ack("puback", mid))
    sub.sendall(m.PINGREQ)
    assert m.read_packet(sub) == (0xD0, b""), "nothing is sent for a PUBACK"
    broker.wait_log("重复的 PUBACK")
    assert len(logs_for(broker, "重复的 PUBACK", mid)) == before + 1
    sub.close()


def test_pubrec_flow_known_repeated_and_unknown(broker):
    sub, mid = qos_delivery(broker, "prc", 2)
    sub.sendall(m.ack("pubrec", mid))
    assert m.read_packet(sub) == (0x62, struct.pack(">H", mid))
    sub.sendall(m.ack("pubrec", mid))
    assert m.read_packet(sub) == (0x62, struct.pack(">H", mid)), "answered again"
    broker.wait_log("重复的 PUBREC")
    assert logs_for(broker, "重复的 PUBREC", mid)
    # A PINGREQ is answered while the flow is open.
    sub.sendall(m.PINGREQ)
    assert m.read_packet(sub) == (0xD0, b"")
    sub.sendall(m.ack("pubcomp", mid))
    sub.sendall(m.ack("pubcomp", mid))  # unknown now: ignored, no log
    sub.sendall(m.PINGREQ)
    assert m.read_packet(sub) == (0xD0, b"")

    sub.sendall(m.ack("pubrec", 4242))
    assert m.read_packet(sub) == (0x62, struct.pack(">H", 4242))
    broker.wait_log("PUBREC MessageID 未找到")
    assert logs_for(broker, "PUBREC MessageID 未找到", 4242)
    sub.close()


def test_inbound_qos2_and_unknown_pubrel(broker):
    sock = m.open_session(broker, "in2")
    sock.sendall(m.publish("in2/t", "x", qos=2, mid=300))
    assert m.read_packet(sock) == (0x50, struct.pack(">H", 300))
    sock.sendall(m.ack("pubrel", 300))
    assert m.read_packet(sock) == (0x70, struct.pack(">H", 300))
    sock.sendall(m.ack("pubrel", 301))
    assert m.read_packet(sock) == (0x70, struct.pack(">H", 301)), "answered also when unknown"
    sock.close()


def test_debug_line_names_each_packet(broker):
    sock = m.open_session(broker, "dbg")
    sock.sendall(m.PINGREQ)
    assert m.read_packet(sock) == (0xD0, b"")
    sock.close()
    broker.wait_log("收到消息")
    kinds = {e["消息类型"] for e in broker.logs("收到消息", level="debug") if e.get("ClientID") == "dbg"}
    assert "PingreqPacket" in kinds
