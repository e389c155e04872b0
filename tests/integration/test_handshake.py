"""CONNECT handshake: return codes, the first-packet rules and time limit, identifier takeover."""
import json
import socket
import struct
import threading
import time

import pytest

import mqttraw as m
from tarqtest import Tarq, is_closed, recv_exact

PRESENCE = "$SYS/broker/connection/clients/"


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("hs"), config={"connectTimeout": 1}) as b:
        yield b


def raw_connect(proto, level, flags, client_id, payload_extra=b"", keepalive=60):
    body = m.s(proto) + bytes([level, flags]) + struct.pack(">H", keepalive) + m.s(client_id) + payload_extra
    return m.packet(0x10, body)


# (name, CONNECT bytes, expected return code); every refused CONNECT also closes the connection.
CASES = [
    ("password without user name", raw_connect("MQTT", 4, 0x42, "c1", m.s("pw")), 4),
    # The name and level are read first: nothing after a bad level is looked at.
    ("a bad level wins over the password flag", raw_connect("MQTT", 3, 0x42, "c1", m.s("pw")), 1),
    ("reserved bit", raw_connect("MQTT", 4, 0x03, "c1"), 255),
    ("MQTT at level 3", raw_connect("MQTT", 3, 0x02, "c1"), 1),
    ("MQIsdp at level 4", raw_connect("MQIsdp", 4, 0x02, "c1"), 1),
    ("unknown protocol name", raw_connect("MQTX", 4, 0x02, "c1"), 255),
    ("empty identifier without clean session", raw_connect("MQTT", 4, 0x00, ""), 2),
    ("MQIsdp at level 3", raw_connect("MQIsdp", 3, 0x02, "c31"), 0),
    ("MQTT at level 4, clean session", raw_connect("MQTT", 4, 0x02, "c311"), 0),
    ("MQTT, no clean session", raw_connect("MQTT", 4, 0x00, "c311b"), 0),
    ("empty identifier with clean session", raw_connect("MQTT", 4, 0x02, ""), 0),
    ("user name and password accepted without a provider",
     raw_connect("MQTT", 4, 0xC2, "cup", m.s("anyone") + m.s("anything")), 0),
]


@pytest.mark.parametrize("name,data,code", CASES, ids=[c[0] for c in CASES])
def test_connack_return_codes(broker, name, data, code):
    sock = broker.connect()
    sock.sendall(data)
    first, body = m.read_packet(sock)
    assert first == 0x20
    assert body == bytes([0, code]), "session present is always 0"
    if code:
        assert is_closed(sock)
    else:
        sock.sendall(m.PINGREQ)
        assert m.read_packet(sock) == (0xD0, b"")
    sock.close()


def test_connect_is_logged_with_client_and_address(broker):
    sock = broker.connect()
    sock.sendall(m.connect("logme"))
    m.read_packet(sock)
    entry = broker.wait_log("读取连接信息", count=1)
    mine = [e for e in broker.logs("读取连接信息") if e.get("clientID") == "logme"]
    assert mine and mine[0]["addr"] == "127.0.0.1:%d" % sock.getsockname()[1], entry
    sock.close()


def test_first_packet_not_connect_is_closed_unanswered(broker):
    before = len(broker.logs("收到的消息不是Connect"))
    sock = broker.connect()
    sock.sendall(m.publish("a", "x"))
    assert is_closed(sock)
    broker.wait_log("收到的消息不是Connect", count=before + 1)


def test_garbage_first_packet_is_a_read_error(broker):
    before = len(broker.logs("读取连接数据包错误"))
    sock = broker.connect()
    sock.sendall(b"\x00\x00\x00\x00")  # packet type 0 is reserved
    assert is_closed(sock)
    broker.wait_log("读取连接数据包错误", count=before + 1)


@pytest.mark.parametrize("sent", [b"", m.connect("slow")[:5]], ids=["nothing", "half a CONNECT"])
def test_no_complete_connect_within_the_time_limit_closes(broker, sent):
    sock = broker.connect()
    sock.sendall(sent)
    start = time.monotonic()
    assert is_closed(sock, timeout=5)
    assert 0.8 <= time.monotonic() - start < 4


def subscriber(broker, cid, *filters):
    sock = m.open_session(broker, cid)
    sock.sendall(m.subscribe(1, *[(f, 0) for f in filters]))
    first, _ = m.read_packet(sock)
    assert first == 0x90
    return sock


def read_publishes(sock, seconds):
    """Every PUBLISH that arrives within the time."""
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            first, body = m.read_packet(sock, timeout=max(0.05, end - time.monotonic()))
        except (socket.timeout, TimeoutError):
            break
        if first >> 4 == 3:
            out.append(m.parse_publish(first, body))
    return out


def describe(p):
    if p["topic"].startswith(PRESENCE):
        return ("online" if json.loads(p["payload"])["online"] else "offline", p["topic"][len(PRESENCE):])
    return ("msg", p["topic"], p["payload"])


def test_takeover_closes_the_old_client_and_announces_in_order(broker):
    watch = subscriber(broker, "watch-1", PRESENCE + "dup", "will/dup")
    old = m.open_session(broker, "dup", will=("will/dup", b"gone", 0, False))
    assert describe(read_publishes(watch, 0.5)[0]) == ("online", "dup")

    new = m.open_session(broker, "dup")
    assert is_closed(old)
    events = [describe(p) for p in read_publishes(watch, 1.0)]
    assert events == [("offline", "dup"), ("msg", "will/dup", b"gone"), ("online", "dup")]
    broker.wait_log("客户端已存在，关闭旧客户端")
    warn = [e for e in broker.logs("客户端已存在，关闭旧客户端") if e.get("clientID") == "dup"]
    assert warn and warn[0]["level"] == "warn" and warn[0]["addr"].startswith("127.0.0.1:")

    # The newer client stays registered after the old read loop ended: it still works and
    # its own will is published when it drops.
    new.sendall(m.PINGREQ)
    assert m.read_packet(new) == (0xD0, b"")
    new.close()
    events = [describe(p) for p in read_publishes(watch, 1.0)]
    assert events == [("offline", "dup")], "the new client has no will; the old one's is not repeated"
    watch.close()


def test_simultaneous_handshakes_with_one_identifier_leave_one_client(broker):
    watch = subscriber(broker, "watch-2", PRESENCE + "race")
    n = 8
    socks = [broker.connect() for _ in range(n)]
    barrier = threading.Barrier(n)

    def go(s):
        barrier.wait()
        s.sendall(m.connect("race"))

    threads = [threading.Thread(target=go, args=(s,)) for s in socks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for s in socks:
        assert m.read_packet(s) == (0x20, b"\x00\x00")
    time.sleep(0.5)
    alive = [s for s in socks if not is_closed(s, timeout=0.2)]
    assert len(alive) == 1
    alive[0].sendall(m.PINGREQ)
    assert m.read_packet(alive[0]) == (0xD0, b"")
    events = [describe(p) for p in read_publishes(watch, 0.5)]
    # Every handshake announced itself once, and every replaced client went offline before
    # the next came online.
    assert events == [("online", "race"), ("offline", "race")] * (n - 1) + [("online", "race")]
    for s in socks:
        s.close()
    watch.close()


def empty_id_session(broker):
    sock = broker.connect()
    sock.sendall(raw_connect("MQTT", 4, 0x02, ""))
    assert m.read_packet(sock) == (0x20, b"\x00\x00")
    return sock


def test_empty_identifiers_get_unique_identifiers(broker):
    """[MQTT-3.1.3-6] a client that connects with an empty identifier gets one of its own, so
    two such clients do not take each other over."""
    watch = subscriber(broker, "watch-empty", PRESENCE + "#")
    a = empty_id_session(broker)
    b = empty_id_session(broker)
    a.sendall(m.PINGREQ)
    assert m.read_packet(a) == (0xD0, b"")
    b.sendall(m.PINGREQ)
    assert m.read_packet(b) == (0xD0, b"")
    # Only the two assigned identifiers count: earlier tests' clients may still be announced leaving.
    announced = [p for p in read_publishes(watch, 0.5) if p["topic"].startswith(PRESENCE + "auto-")]
    online = [json.loads(p["payload"]) for p in announced]
    ids = [e["clientID"] for e in online if e["online"]]
    assert len(ids) == 2 and len(set(ids)) == 2 and all(i.startswith("auto-") for i in ids), online
    assert [p["topic"] for p in announced] == [PRESENCE + i for i in ids]
    # Each one is a client of its own: one leaving does not touch the other.
    a.close()
    events = [json.loads(p["payload"]) for p in read_publishes(watch, 0.5)
              if p["topic"].startswith(PRESENCE + "auto-")]
    assert [(e["clientID"], e["online"]) for e in events] == [(ids[0], False)]
    b.sendall(m.PINGREQ)
    assert m.read_packet(b) == (0xD0, b"")
    assert not [e for e in broker.logs("客户端已存在，关闭旧客户端") if e.get("clientID") in ("", *ids)]
    b.close()
    watch.close()


BAD_TEXTS = [
    ("invalid byte", b"a\xffb"),
    ("truncated sequence", b"ab\xc3"),
    ("overlong form", b"\xc0\xaf"),
    ("surrogate", b"\xed\xa0\x80"),
    ("above U+10FFFF", b"\xf4\x90\x80\x80"),
    ("U+0000", b"a\x00b"),
]


def connect_with(field, text):
    if field == "identifier":
        return raw_connect("MQTT", 4, 0x02, text)
    if field == "user name":
        return raw_connect("MQTT", 4, 0x82, "bad-user", m.s(text))
    return raw_connect("MQTT", 4, 0x02 | 0x04, "bad-will", m.s(text) + m.s(b"bye"))


@pytest.mark.parametrize("field", ["identifier", "user name", "will topic"])
@pytest.mark.parametrize("name,text", BAD_TEXTS, ids=[b[0] for b in BAD_TEXTS])
def test_ill_formed_connect_text_closes_without_connack(broker, field, name, text):
    """[MQTT-1.5.3-1], [MQTT-1.5.3-2]: no CONNACK, the connection closed, an Error line."""
    sock = broker.connect()
    sock.sendall(connect_with(field, text))
    port = sock.getsockname()[1]
    sock.settimeout(5)
    try:
        data = sock.recv(4)
    except ConnectionResetError:
        data = b""
    assert data == b"", "no CONNACK"
    mine = []
    deadline = time.monotonic() + 5
    while not mine and time.monotonic() < deadline:
        mine = [e for e in broker.logs("由于数据包格式错误，客户端已断开连接")
                if e.get("addr") == "127.0.0.1:%d" % port]
        time.sleep(0.05)
    assert len(mine) == 1 and mine[0]["level"] == "error", broker.stderr()[-3000:]
    sock.close()


def test_well_formed_texts_beyond_ascii_are_accepted(broker):
    sock = broker.connect()
    sock.sendall(raw_connect("MQTT", 4, 0x82 | 0x04, "gerät-€-𝄞",
                             m.s("wärme/𝄞") + m.s(b"x") + m.s("benützer")))
    assert m.read_packet(sock) == (0x20, b"\x00\x00")
    sock.close()


class AuthService:
    """A local stand-in for the outside authentication service: the user "slow" is answered
    after a delay, "refused" with 401, everyone else at once with 200."""

    def __init__(self, delay):
        import http.server

        svc = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
                if "username=slow" in body:
                    svc.slow_started.set()
                    time.sleep(svc.delay)
                self.send_response(401 if "username=refused" in body else 200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.delay = delay
        self.slow_started = threading.Event()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def slow_auth_broker(tmp_path):
    svc = AuthService(delay=3)
    conf = tmp_path / "plugin" / "auth" / "authhttp"
    conf.mkdir(parents=True)
    (conf / "http.json").write_text(json.dumps({"auth": svc.url + "/auth", "acl": svc.url + "/acl",
                                                "super": svc.url + "/super"}))
    try:
        with Tarq(tmp_path, config={"plugins": {"auth": "authhttp"}, "workerThreads": 2}) as b:
            yield b, svc
    finally:
        svc.close()


def test_slow_authentication_does_not_stall_other_clients(slow_auth_broker):
    broker, svc = slow_auth_broker
    sub = m.open_session(broker, "fast-sub", username="fast", password="p")
    sub.sendall(m.subscribe(1, ("fast/t", 1)))
    assert m.read_packet(sub)[0] == 0x90
    pub = m.open_session(broker, "fast-pub", username="fast", password="p")

    slow = broker.connect(timeout=10)
    slow.sendall(m.connect("slow-1", username="slow", password="p"))
    assert svc.slow_started.wait(5)
    # While the service sits on the slow CONNECT, the others publish and receive.
    for i in range(20):
        pub.sendall(m.publish("fast/t", "m%d" % i, qos=1, mid=i + 1))
        assert m.read_packet(pub) == (0x40, struct.pack(">H", i + 1))
        first, body = m.read_packet(sub)
        p = m.parse_publish(first, body)
        assert p["payload"] == b"m%d" % i
        sub.sendall(m.ack("puback", p["mid"]))
    slow.settimeout(0.05)
    with pytest.raises((socket.timeout, TimeoutError)):
        slow.recv(1)  # the slow CONNACK has not come yet
    assert m.read_packet(slow, timeout=10) == (0x20, b"\x00\x00")
    for s in (sub, pub, slow):
        s.close()


def test_refused_authentication_answers_5_and_leaves_no_trace(slow_auth_broker):
    broker, _ = slow_auth_broker
    watch = m.open_session(broker, "watch-ref", username="fast", password="p")
    watch.sendall(m.subscribe(1, (PRESENCE + "#", 0)))
    assert m.read_packet(watch) == (0x90, b"\x00\x01\x00")
    sock = broker.connect()
    sock.sendall(m.connect("ref-1", username="refused", password="x"))
    assert m.read_packet(sock) == (0x20, b"\x00\x05")
    assert is_closed(sock)
    assert [describe(p) for p in read_publishes(watch, 0.5)] == [], "no announcement"
    watch.close()
