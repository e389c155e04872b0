"""The TLS transport with Python's ssl module as the independent client: quiet connections that
wake, large writes to a reader that waits, broken and stalled handshakes, the client's
close_notify and a record cut short."""
import socket
import ssl
import subprocess
import threading
import time

import pytest

import mqttraw as m
from tarqtest import Tarq, free_port, is_closed

CONNECT_TIMEOUT = 2


@pytest.fixture(scope="module")
def broker(tmp_path_factory, certs):
    cfg = {"tlsPort": str(free_port()), "tlsHost": "127.0.0.1", "connectTimeout": CONNECT_TIMEOUT,
           "tlsInfo": {"certFile": str(certs / "cert.pem"), "keyFile": str(certs / "key.pem")}}
    with Tarq(tmp_path_factory.mktemp("tlsx"), config=cfg) as b:
        yield b


def context(certs):
    return ssl.create_default_context(cafile=str(certs / "cert.pem"))


def tls_session(broker, certs, client_id, **kw):
    raw = socket.create_connection(("127.0.0.1", broker.tls_port), timeout=5)
    sock = context(certs).wrap_socket(raw, server_hostname="localhost")
    sock.sendall(m.connect(client_id, **kw))
    assert m.read_packet(sock) == (0x20, b"\x00\x00")
    return sock


def subscribe(sock, topic, qos=0):
    sock.sendall(m.subscribe(1, (topic, qos)))
    assert m.read_packet(sock) == (0x90, b"\x00\x01" + bytes([qos]))


def ends(sock, timeout=5.0):
    """True when the peer closes the connection within timeout; whatever it sends before (TLS
    alerts, session tickets, its close_notify) is read and dropped."""
    sock.settimeout(timeout)
    try:
        for _ in range(1000):
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


def read_publish(sock, timeout=5.0):
    first, body = m.read_packet(sock, timeout)
    assert first >> 4 == 3, (first, body)
    return m.parse_publish(first, body)


class BioClient:
    """A TLS client whose records are ours to send, cut or hold back: the TLS state lives in
    memory buffers and the raw socket carries exactly what a test writes."""

    def __init__(self, broker, certs):
        self.sock = socket.create_connection(("127.0.0.1", broker.tls_port), timeout=5)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context(certs).wrap_bio(self.inc, self.out, server_hostname="localhost")

    def client_hello(self):
        with pytest.raises(ssl.SSLWantReadError):
            self.tls.do_handshake()
        return self.out.read()

    def handshake(self):
        for _ in range(20):
            try:
                self.tls.do_handshake()
                self.sock.sendall(self.out.read())
                return
            except ssl.SSLWantReadError:
                self.sock.sendall(self.out.read())
                data = self.sock.recv(65536)
                assert data, "closed during the handshake"
                self.inc.write(data)
        raise AssertionError("handshake did not finish")

    def records(self, data):
        """The TLS records carrying data, not sent."""
        self.tls.write(data)
        return self.out.read()

    def read(self, n):
        buf = b""
        for _ in range(100):
            try:
                buf += self.tls.read(n - len(buf))
            except ssl.SSLWantReadError:
                data = self.sock.recv(65536)
                assert data, "closed"
                self.inc.write(data)
            if len(buf) >= n:
                return buf
        raise AssertionError("no answer")


def test_quiet_connections_wake_for_reads_and_writes(broker, certs):
    # Both connections go quiet long enough to be parked; the subscriber is then written to
    # while it waits to read, and the publisher's next bytes are read.
    sub = tls_session(broker, certs, "quiet-sub")
    subscribe(sub, "quiet/t", 1)
    pub = tls_session(broker, certs, "quiet-pub")
    for round_ in range(2):
        with pytest.raises(socket.timeout):
            m.read_packet(pub, timeout=1.5)  # nothing comes meanwhile
        pub.sendall(m.publish("quiet/t", b"after quiet %d" % round_, qos=1, mid=5 + round_))
        assert m.read_packet(pub) == (0x40, bytes([0, 5 + round_]))
        got = read_publish(sub)
        assert (got["topic"], got["payload"], got["qos"]) == ("quiet/t", b"after quiet %d" % round_, 1)
        sub.sendall(m.ack("puback", got["mid"]))
    pub.sendall(m.PINGREQ)
    assert m.read_packet(pub) == (0xD0, b"")
    pub.close()
    sub.close()


def test_large_messages_reach_a_reader_that_waits(broker, certs):
    # More than the socket buffers hold: the broker's writes to the subscriber wait for its
    # socket while its read wait is pending, and everything arrives whole and in order.
    sub = tls_session(broker, certs, "big-sub")
    subscribe(sub, "big/t", 1)
    pub = tls_session(broker, certs, "big-pub")
    pub.settimeout(30)
    payloads = [bytes([65 + i]) * (1024 * 1024 + i) for i in range(6)]
    data = b"".join(m.publish("big/t", p, qos=1, mid=i + 1) for i, p in enumerate(payloads))
    sender = threading.Thread(target=pub.sendall, args=(data,))
    sender.start()
    try:
        for p in payloads:
            got = read_publish(sub, timeout=30)
            assert got["payload"] == p
            sub.sendall(m.ack("puback", got["mid"]))
    finally:
        sender.join(30)
    assert not sender.is_alive()
    for i in range(len(payloads)):
        assert m.read_packet(pub, timeout=30) == (0x40, bytes([0, i + 1]))
    pub.close()
    sub.close()


def new_handshake_error(broker, before, pred, timeout=10.0):
    """The first handshake error logged after the first `before` ones that satisfies pred."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for e in broker.logs("读取连接数据包错误")[before:]:
            if pred(e.get("error", "")):
                return e
        time.sleep(0.05)
    raise AssertionError("no such error among %r" % broker.logs("读取连接数据包错误")[before:])


def test_broken_and_stalled_handshakes_are_closed(broker, certs):
    before = len(broker.logs("读取连接数据包错误"))
    probe = BioClient(broker, certs)
    hello = probe.client_hello()
    probe.sock.close()
    assert hello[0] == 0x16 and len(hello) > 40
    new_handshake_error(broker, before, lambda e: e == "EOF")  # the probe's own end
    cases = [
        # (what the client sends, whether it then closes its side, the error logged: None for
        # OpenSSL's reason)
        ("garbage", bytes(range(256)) * 4, False, None),
        ("http", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", False, None),
        ("half a ClientHello, then its end", hello[:len(hello) // 2], True, "EOF"),
        ("half a ClientHello, then silence", hello[:len(hello) // 2], False, "i/o timeout"),
    ]
    for name, data, shut, error in cases:
        before = len(broker.logs("读取连接数据包错误"))
        sock = socket.create_connection(("127.0.0.1", broker.tls_port), timeout=5)
        sock.sendall(data)
        if shut:
            sock.shutdown(socket.SHUT_WR)
        assert ends(sock, timeout=CONNECT_TIMEOUT + 5), name
        sock.close()
        if error:
            new_handshake_error(broker, before, lambda e: e == error)
        else:
            new_handshake_error(broker, before, lambda e: e not in ("EOF", "i/o timeout", ""))
    # The listener goes on serving.
    tls_session(broker, certs, "after-bad-handshakes").close()


def test_client_close_notify_is_answered_and_publishes_the_will(broker, certs):
    watcher = tls_session(broker, certs, "notify-watcher")
    subscribe(watcher, "will/notify")
    before = len(broker.logs("读取数据包错误"))
    sock = tls_session(broker, certs, "notify-client", will=("will/notify", b"gone", 0, False))
    sock.settimeout(5)
    raw = sock.unwrap()  # sends close_notify and waits for the broker's
    assert is_closed(raw)
    raw.close()
    got = read_publish(watcher)
    assert (got["topic"], got["payload"]) == ("will/notify", b"gone")
    assert len(broker.logs("读取数据包错误")) == before  # a clean end, not an error
    watcher.close()


def test_a_record_cut_short_ends_the_connection_without_its_packet(broker, certs):
    watcher = tls_session(broker, certs, "cut-watcher")
    subscribe(watcher, "cut/#")
    c = BioClient(broker, certs)
    c.handshake()
    c.sock.sendall(c.records(m.connect("cut-client", will=("cut/will", b"cut", 0, False))))
    assert c.read(4) == b"\x20\x02\x00\x00"
    records = c.records(m.publish("cut/t", b"never whole" * 100))
    c.sock.sendall(records[:len(records) // 2])
    c.sock.shutdown(socket.SHUT_WR)
    got = read_publish(watcher)
    assert (got["topic"], got["payload"]) == ("cut/will", b"cut")  # the published half never arrives
    assert ends(c.sock)
    c.sock.close()
    watcher.sendall(m.PINGREQ)
    assert m.read_packet(watcher) == (0xD0, b"")
    watcher.close()


def test_renegotiation_is_refused(broker, certs):
    # openssl s_client renegotiates on "R" once its handshake is done; the broker answers with
    # a no_renegotiation alert and the client gives up.
    p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % broker.tls_port, "-tls1_2",
                          "-CAfile", str(certs / "cert.pem")],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines, done = [], threading.Event()

    def read():
        for line in p.stdout:
            lines.append(line.decode("utf-8", "replace"))
            if "Verify return code" in lines[-1]:
                done.set()
    reader = threading.Thread(target=read)
    reader.start()
    try:
        assert done.wait(10), "".join(lines)
        p.stdin.write(b"R\n")
        p.stdin.flush()
        p.wait(10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(5)
        reader.join(5)
    out = "".join(lines)
    assert "RENEGOTIATING" in out and "no renegotiation" in out, out
    assert p.returncode != 0
    tls_session(broker, certs, "after-renegotiation").close()
