"""MQTT 5 packets as raw bytes, written independently of the broker's codec, for tests that need
exact bytes on the wire or malformed input. Properties are given as (identifier, value) pairs;
the type of each identifier comes from the table below."""
import struct

from mqttraw import packet, read_packet, remaining_length, s

# identifier: type ("b" byte, "h" two bytes, "i" four bytes, "v" variable, "s" text, "d" binary,
# "p" text pair)
TYPES = {0x01: "b", 0x02: "i", 0x03: "s", 0x08: "s", 0x09: "d", 0x0B: "v", 0x11: "i", 0x12: "s",
         0x13: "h", 0x15: "s", 0x16: "d", 0x17: "b", 0x18: "i", 0x19: "b", 0x1A: "s", 0x1C: "s",
         0x1F: "s", 0x21: "h", 0x22: "h", 0x23: "h", 0x24: "b", 0x25: "b", 0x26: "p", 0x27: "i",
         0x28: "b", 0x29: "b", 0x2A: "b"}

PAYLOAD_FORMAT, MESSAGE_EXPIRY, CONTENT_TYPE, RESPONSE_TOPIC, CORRELATION = 0x01, 0x02, 0x03, 0x08, 0x09
SUB_ID, SESSION_EXPIRY, ASSIGNED_ID, SERVER_KEEP_ALIVE, AUTH_METHOD = 0x0B, 0x11, 0x12, 0x13, 0x15
PROBLEM_INFO, WILL_DELAY, REASON_STRING, RECEIVE_MAX, ALIAS_MAX, ALIAS = 0x17, 0x18, 0x1F, 0x21, 0x22, 0x23
USER, MAX_PACKET = 0x26, 0x27


def _value(t, v):
    if t == "b":
        return bytes([v])
    if t == "h":
        return struct.pack(">H", v)
    if t == "i":
        return struct.pack(">I", v)
    if t == "v":
        return remaining_length(v)
    if t in "sd":
        return s(v)
    return s(v[0]) + s(v[1])


def props(*pairs):
    body = b"".join(bytes([i]) + _value(TYPES[i], v) for i, v in pairs)
    return remaining_length(len(body)) + body


def parse_props(data):
    """Returns (list of (identifier, value), bytes used)."""
    length, mult, n = 0, 1, 0
    while True:
        b = data[n]
        n += 1
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    end, out = n + length, []
    while n < end:
        i = data[n]
        n += 1
        t = TYPES[i]
        if t == "b":
            v, n = data[n], n + 1
        elif t == "h":
            v, n = struct.unpack(">H", data[n:n + 2])[0], n + 2
        elif t == "i":
            v, n = struct.unpack(">I", data[n:n + 4])[0], n + 4
        elif t == "v":
            v, m, k = 0, 1, 0
            while True:
                b = data[n + k]
                v += (b & 0x7F) * m
                m *= 128
                k += 1
                if not b & 0x80:
                    break
            n += k
        elif t in "sd":
            ln = struct.unpack(">H", data[n:n + 2])[0]
            v, n = data[n + 2:n + 2 + ln], n + 2 + ln
            if t == "s":
                v = v.decode()
        else:
            l1 = struct.unpack(">H", data[n:n + 2])[0]
            k = data[n + 2:n + 2 + l1].decode()
            n += 2 + l1
            l2 = struct.unpack(">H", data[n:n + 2])[0]
            v = (k, data[n + 2:n + 2 + l2].decode())
            n += 2 + l2
        out.append((i, v))
    return out, end


def connect(client_id="c", keepalive=60, clean=True, properties=b"\x00", will=None, username=None,
            password=None):
    """will: (topic, payload, qos, retain, will properties)."""
    f = 0x02 if clean else 0
    payload = s(client_id)
    if will:
        topic, msg, qos, retain, wprops = will
        f |= 0x04 | (qos << 3) | (0x20 if retain else 0)
        payload += wprops + s(topic) + s(msg)
    if username is not None:
        f |= 0x80
        payload += s(username)
    if password is not None:
        f |= 0x40
        payload += s(password)
    return packet(0x10, s("MQTT") + bytes([5, f]) + struct.pack(">H", keepalive) + properties + payload)


def publish(topic, payload=b"", qos=0, retain=False, mid=1, properties=b"\x00", dup=False):
    first = 0x30 | (qos << 1) | (0x01 if retain else 0) | (0x08 if dup else 0)
    body = s(topic)
    if qos:
        body += struct.pack(">H", mid)
    body += properties + (payload.encode() if isinstance(payload, str) else payload)
    return packet(first, body)


def subscribe(mid, *filters, properties=b"\x00"):
    """filters: (filter, options byte) pairs."""
    body = struct.pack(">H", mid) + properties
    for f, o in filters:
        body += s(f) + bytes([o])
    return packet(0x82, body)


def unsubscribe(mid, *filters):
    return packet(0xA2, struct.pack(">H", mid) + b"\x00" + b"".join(s(f) for f in filters))


def ack(kind, mid, reason=None):
    first = {"puback": 0x40, "pubrec": 0x50, "pubrel": 0x62, "pubcomp": 0x70}[kind]
    body = struct.pack(">H", mid) + (bytes([reason]) if reason is not None else b"")
    return packet(first, body)


def disconnect(reason=0, properties=None):
    body = bytes([reason]) + (properties if properties is not None else b"")
    return packet(0xE0, body if (reason or properties is not None) else b"")


def parse_publish(first, body):
    qos = (first >> 1) & 3
    tlen = struct.unpack(">H", body[:2])[0]
    topic = body[2:2 + tlen].decode()
    rest = body[2 + tlen:]
    mid = None
    if qos:
        mid = struct.unpack(">H", rest[:2])[0]
        rest = rest[2:]
    pr, used = parse_props(rest)
    return {"topic": topic, "qos": qos, "retain": bool(first & 1), "dup": bool(first & 8), "mid": mid,
            "props": pr, "payload": rest[used:]}


def parse_connack(body):
    pr, _ = parse_props(body[2:])
    return body[0], body[1], pr


def open5(broker, client_id="c", **kw):
    """Connects over MQTT 5; returns the socket and the CONNACK's (flags, reason, properties)."""
    sock = broker.connect()
    sock.sendall(connect(client_id, **kw))
    first, body = read_packet(sock)
    assert first == 0x20, (first, body)
    return sock, parse_connack(body)


def session5(broker, client_id="c", **kw):
    sock, (flags, reason, pr) = open5(broker, client_id, **kw)
    assert reason == 0, (reason, pr)
    return sock
