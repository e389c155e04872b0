"""WebSocket framing on the wire, with raw bytes: the upgrade by hand, then frames built here
(masked as a client must, or deliberately not) and the server's frames read back one by one.
Each malformed input has one outcome: a close frame with code 1002, the end of the TCP stream and
the read error logged with its reason (an unmasked frame ends the stream without a log)."""
import base64
import os
import socket
import ssl
import struct
import subprocess
import time

import pytest

import mqttraw as m
from tarqtest import Tarq, free_port, is_closed, recv_exact

READ_ERROR = "读取数据包错误"


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("wsf"), config={"wsPort": str(free_port()), "wsPath": "/mqtt",
                                                      "maxPacketSize": 100000}) as b:
        yield b


def upgrade_request(path="/mqtt"):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n"
            % (path, key)).encode()


def ws_open(broker, first=b"", tls=None):
    """Upgrades a raw socket (wrapped in TLS with the context tls); first is sent in the same
    write as the request."""
    sock = socket.create_connection(("127.0.0.1", broker.ws_port), timeout=5)
    if tls:
        sock = tls.wrap_socket(sock, server_hostname="localhost")
    sock.sendall(upgrade_request() + first)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        assert chunk, "closed during the upgrade: %r" % head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return sock


def frame(op, payload=b"", fin=True, mask=True, rsv=0, length=None, form=None):
    """A client frame. length overrides the announced length; form forces the length encoding
    (16 or 64 bits) whatever the size."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv | op])
    mbit = 0x80 if mask else 0
    if form is None:
        form = 7 if n < 126 else 16 if n <= 0xFFFF else 64
    if form == 7:
        head += bytes([mbit | n])
    elif form == 16:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


def read_frame(sock, timeout=5.0):
    """(first byte, payload) of one server frame; server frames are never masked."""
    b0, b1 = recv_exact(sock, 2, timeout)
    assert not b1 & 0x80, "a server frame was masked"
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exact(sock, 2, timeout))[0]
    elif n == 127:
        n = struct.unpack(">Q", recv_exact(sock, 8, timeout))[0]
    return b0, recv_exact(sock, n, timeout) if n else b""


def read_packet(sock):
    """One MQTT packet, which must fill exactly one final binary frame."""
    b0, data = read_frame(sock)
    assert b0 == 0x82, "frame 0x%02x %r" % (b0, data)
    return data


def ws_session(broker, client_id, tls=None):
    sock = ws_open(broker, tls=tls)
    sock.sendall(frame(2, m.connect(client_id)))
    assert read_packet(sock) == b"\x20\x02\x00\x00"
    return sock


def errors_of(broker, client_id):
    return [e for e in broker.logs(READ_ERROR) if e.get("ClientID") == client_id]


def wait_errors(broker, client_id, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not errors_of(broker, client_id) and time.monotonic() < deadline:
        time.sleep(0.05)
    return errors_of(broker, client_id)


PINGRESP = b"\xd0\x00"


# ---- data frames, fragments and control frames that keep the stream going ----

def test_frames_sent_with_the_upgrade_request_are_read(broker):
    sock = ws_open(broker, frame(2, m.connect("wsf-early")) + frame(2, m.PINGREQ))
    assert read_packet(sock) == b"\x20\x02\x00\x00"
    assert read_packet(sock) == PINGRESP
    sock.close()


def test_fragmented_publish_with_control_frames_between_fragments(broker):
    sub = ws_session(broker, "wsf-sub")
    sub.sendall(frame(2, m.subscribe(1, ("wsf/frag", 0))))
    assert read_packet(sub) == b"\x90\x03\x00\x01\x00"
    pub = ws_session(broker, "wsf-pub")
    packet = m.publish("wsf/frag", b"split in three") + m.PINGREQ
    # binary (no FIN), ping, continuation (no FIN), pong, continuation (FIN): the pong is
    # ignored, the ping answered with its data, and the fragments are one byte stream.
    pub.sendall(frame(2, packet[:3], fin=False) + frame(9, b"hi") + frame(0, packet[3:11], fin=False) +
                frame(10, b"ignored") + frame(0, packet[11:]))
    assert read_frame(pub) == (0x8A, b"hi")
    assert read_packet(pub) == PINGRESP
    first, body = m.read_packet(socket_reader(read_packet(sub)))
    assert m.parse_publish(first, body)["payload"] == b"split in three"
    for s in (sub, pub):
        s.close()


def test_text_frames_carry_the_stream_like_binary_ones(broker):
    sock = ws_session(broker, "wsf-text")
    sock.sendall(frame(1, m.PINGREQ))
    assert read_packet(sock) == PINGRESP
    sock.close()


def test_a_frame_announcing_far_more_than_it_sends_streams_its_payload(broker):
    # 2^40 bytes announced: nothing waits for the whole frame, the packets inside it are read as
    # they come.
    sock = ws_session(broker, "wsf-long")
    key = os.urandom(4)
    body = m.PINGREQ * 3
    sock.sendall(bytes([0x82, 0x80 | 127]) + struct.pack(">Q", 1 << 40) + key +
                 bytes(b ^ key[i & 3] for i, b in enumerate(body)))
    for _ in range(3):
        assert read_packet(sock) == PINGRESP
    sock.close()


def test_a_packet_over_the_size_limit_inside_a_frame_is_a_read_error(broker):
    sock = ws_session(broker, "wsf-big")
    sock.sendall(frame(2, m.publish("wsf/big", b"x" * 150000)))
    assert is_closed(sock)
    assert len(wait_errors(broker, "wsf-big")) == 1
    sock.close()


def test_every_queued_packet_is_one_frame(broker):
    sub = ws_session(broker, "wsf-many")
    sub.sendall(frame(2, m.subscribe(1, ("wsf/many", 0))))
    assert read_packet(sub) == b"\x90\x03\x00\x01\x00"
    pub = m.open_session(broker, "wsf-many-pub")
    sizes = [0, 1, 100, 130, 600, 70000]  # frame lengths in 7, 16 and 64 bits
    pub.sendall(b"".join(m.publish("wsf/many", b"p" * n) for n in sizes))
    for n in sizes:
        first, body = m.read_packet(socket_reader(read_packet(sub)))
        assert m.parse_publish(first, body)["payload"] == b"p" * n
    sub.close()
    pub.close()


def test_close_between_fragments_is_answered_with_its_code_and_ends_the_stream(broker):
    sock = ws_session(broker, "wsf-close")
    sock.sendall(frame(2, m.PINGREQ[:1], fin=False) + frame(8, struct.pack(">H", 1000) + b"bye"))
    assert read_frame(sock) == (0x88, struct.pack(">H", 1000))
    assert is_closed(sock)
    time.sleep(0.3)
    assert not errors_of(broker, "wsf-close")
    sock.close()


# ---- breaches of the framing rules ----

BREACHES = [
    ("reserved bits", frame(2, m.PINGREQ, rsv=0x40), "websocket: reserved bits set in a frame"),
    ("data opcode 3", frame(3, m.PINGREQ), "websocket: unknown data opcode"),
    ("control opcode 11", frame(11), "websocket: unknown control opcode"),
    ("ping without FIN", frame(9, b"x", fin=False), "websocket: fragmented control frame"),
    ("ping of 126 bytes", frame(9, b"x" * 126), "websocket: control frame longer than 125 bytes"),
    ("continuation first", frame(0, m.PINGREQ), "websocket: continuation frame outside a fragmented message"),
    ("new message inside a fragmented one", frame(2, b"\xc0", fin=False) + frame(2, b"\x00"),
     "websocket: new data frame inside a fragmented message"),
    ("16-bit length for 2 bytes", frame(2, m.PINGREQ, form=16), "websocket: frame length not in its shortest form"),
    ("64-bit length for 2 bytes", frame(2, m.PINGREQ, form=64), "websocket: frame length not in its shortest form"),
    ("length above 2^63", bytes([0x82, 0xFF]) + struct.pack(">Q", 1 << 63) + b"\0\0\0\0",
     "websocket: frame length above 2^63"),
    ("close with one byte", frame(8, b"\x03"), "websocket: close frame with a one-byte payload"),
    ("close code 1005", frame(8, struct.pack(">H", 1005)), "websocket: invalid close code"),
]


@pytest.mark.parametrize("name,data,reason", BREACHES, ids=[b[0] for b in BREACHES])
def test_breach_is_closed_with_1002_and_logged(broker, name, data, reason):
    cid = "wsf-breach-%d" % [b[0] for b in BREACHES].index(name)
    sock = ws_session(broker, cid)
    sock.sendall(data)
    assert read_frame(sock) == (0x88, struct.pack(">H", 1002))
    assert is_closed(sock)
    assert [e["error"] for e in wait_errors(broker, cid)] == [reason]
    sock.close()


def test_unmasked_frame_is_closed_with_1002_without_a_log(broker):
    sock = ws_session(broker, "wsf-unmasked")
    sock.sendall(frame(2, m.PINGREQ, mask=False))
    assert read_frame(sock) == (0x88, struct.pack(">H", 1002))
    assert is_closed(sock)
    time.sleep(0.3)
    assert not errors_of(broker, "wsf-unmasked")
    sock.close()


def test_bytes_after_a_breach_are_not_read(broker):
    sock = ws_session(broker, "wsf-after")
    sock.sendall(frame(2, m.PINGREQ) + frame(3, b"") + frame(2, m.PINGREQ))
    assert read_packet(sock) == PINGRESP
    assert read_frame(sock) == (0x88, struct.pack(">H", 1002))
    assert is_closed(sock)
    sock.close()


class socket_reader:
    """Lets mqttraw.read_packet read from bytes already received."""

    def __init__(self, data):
        self.data = data

    def settimeout(self, _):
        pass

    def recv(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out


def test_frames_over_tls_are_read_and_written_alike(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(tmp_path / "key.pem"), "-out", str(tmp_path / "cert.pem")],
                   check=True, capture_output=True, timeout=60)
    cfg = {"wsPort": str(free_port()), "wsPath": "/mqtt", "wsTLS": True,
           "tlsInfo": {"certFile": str(tmp_path / "cert.pem"), "keyFile": str(tmp_path / "key.pem")}}
    tls = ssl.create_default_context(cafile=str(tmp_path / "cert.pem"))
    with Tarq(tmp_path / "b", config=cfg) as b:
        sock = ws_session(b, "wss-frames", tls=tls)
        sock.sendall(frame(2, m.subscribe(1, ("wss/t", 0))[:4], fin=False) + frame(9, b"tls") +
                     frame(0, m.subscribe(1, ("wss/t", 0))[4:]))
        assert read_frame(sock) == (0x8A, b"tls")
        assert read_packet(sock) == b"\x90\x03\x00\x01\x00"
        sock.sendall(b"".join(frame(2, m.publish("wss/t", b"m%d" % i)) for i in range(20)))
        for i in range(20):
            first, body = m.read_packet(socket_reader(read_packet(sock)))
            assert m.parse_publish(first, body)["payload"] == b"m%d" % i
        sock.sendall(frame(8, struct.pack(">H", 1001)))
        assert read_frame(sock) == (0x88, struct.pack(">H", 1001))
        try:
            assert is_closed(sock)
        except ssl.SSLEOFError:  # the end of the TCP stream without a TLS close_notify
            pass
        sock.close()
