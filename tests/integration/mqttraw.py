"""MQTT 3.1.1 packets as raw bytes, written independently of the broker's codec, for tests
that need exact bytes on the wire or malformed input."""
import struct

from tarqtest import recv_exact


def remaining_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def packet(first_byte, body=b""):
    return bytes([first_byte]) + remaining_length(len(body)) + body


def s(text):
    b = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(b)) + b


def connect(client_id="c", keepalive=60, clean=True, username=None, password=None,
            will=None, proto="MQTT", level=4, flags=None):
    """will: (topic, payload, qos, retain). flags overrides the computed connect flags."""
    f = 0
    if clean:
        f |= 0x02
    payload = s(client_id)
    if will:
        topic, msg, qos, retain = will
        f |= 0x04 | (qos << 3) | (0x20 if retain else 0)
        payload += s(topic) + s(msg)
    if username is not None:
        f |= 0x80
        payload += s(username)
    if password is not None:
        f |= 0x40
        payload += s(password)
    if flags is not None:
        f = flags
    body = s(proto) + bytes([level, f]) + struct.pack(">H", keepalive) + payload
    return packet(0x10, body)


def publish(topic, payload=b"", qos=0, retain=False, dup=False, mid=1):
    first = 0x30 | (qos << 1) | (0x01 if retain else 0) | (0x08 if dup else 0)
    body = s(topic)
    if qos:
        body += struct.pack(">H", mid)
    body += payload.encode() if isinstance(payload, str) else payload
    return packet(first, body)


def subscribe(mid, *filters):
    """filters: (filter, qos) pairs."""
    body = struct.pack(">H", mid)
    for f, q in filters:
        body += s(f) + bytes([q])
    return packet(0x82, body)


def unsubscribe(mid, *filters):
    return packet(0xA2, struct.pack(">H", mid) + b"".join(s(f) for f in filters))


def ack(kind, mid):
    """kind: 'puback', 'pubrec', 'pubrel', 'pubcomp'."""
    first = {"puback": 0x40, "pubrec": 0x50, "pubrel": 0x62, "pubcomp": 0x70}[kind]
    return packet(first, struct.pack(">H", mid))


PINGREQ = packet(0xC0)
DISCONNECT = packet(0xE0)


def read_packet(sock, timeout=5.0):
    """Returns (first_byte, body)."""
    first = recv_exact(sock, 1, timeout)[0]
    mult, length = 1, 0
    while True:
        b = recv_exact(sock, 1, timeout)[0]
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    return first, recv_exact(sock, length, timeout) if length else b""


def parse_publish(first, body):
    """Returns dict(topic, payload, qos, retain, dup, mid)."""
    qos = (first >> 1) & 3
    tlen = struct.unpack(">H", body[:2])[0]
    topic = body[2:2 + tlen].decode("utf-8", "replace")
    rest = body[2 + tlen:]
    mid = None
    if qos:
        mid = struct.unpack(">H", rest[:2])[0]
        rest = rest[2:]
    return {"topic": topic, "payload": rest, "qos": qos, "retain": bool(first & 1),
            "dup": bool(first & 8), "mid": mid}


def open_session(broker, client_id="c", **kw):
    """Connects, checks CONNACK 0, returns the socket."""
    sock = broker.connect()
    sock.sendall(connect(client_id, **kw))
    first, body = read_packet(sock)
    assert first == 0x20 and body == b"\x00\x00", (first, body)
    return sock


def connack(broker, client_id, **kw):
    """Connects and reads the CONNACK, whatever its code: returns the socket and the code."""
    sock = broker.connect()
    sock.sendall(connect(client_id, **kw))
    first, body = read_packet(sock)
    assert first == 0x20, first
    return sock, body[1]
