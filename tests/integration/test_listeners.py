"""Listeners: a taken port retried, TLS, WebSocket handshakes and framing, and real clients
(mosquitto_pub/mosquitto_sub, paho) over TCP, TLS and WebSocket."""
import base64
import os
import socket
import ssl
import struct
import subprocess
import time

import pytest
import websocket

import mqttraw as m
from tarqtest import Tarq, free_port, is_closed, recv_exact, wait_port

paho = pytest.importorskip("paho.mqtt.client")


@pytest.fixture(scope="module")
def broker(tmp_path_factory, certs):
    cfg = {"wsPort": str(free_port()), "wsPath": "/mqtt", "tlsPort": str(free_port()),
           "tlsHost": "127.0.0.1",
           "tlsInfo": {"certFile": str(certs / "cert.pem"), "keyFile": str(certs / "key.pem")}}
    with Tarq(tmp_path_factory.mktemp("lst"), config=cfg) as b:
        yield b


def tls_context(certs):
    ctx = ssl.create_default_context(cafile=str(certs / "cert.pem"))
    return ctx


# ---- console lines and the taken port ----

def test_start_lines(broker):
    broker.wait_stdout("启动客户端侦听器: %d\n" % broker.port)
    broker.wait_stdout("启动 TLS 客户端侦听器: %d\n" % broker.tls_port)
    broker.wait_stdout("置启动Websocket侦听器: 端口-- %d | 端点-- /mqtt\n" % broker.ws_port)


def test_taken_port_is_retried_every_second(tmp_path):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    b = Tarq(tmp_path, config={"port": str(port)}, wait=False).start()
    try:
        assert wait_port(b.http_port)
        b.wait_log("侦听错误", count=3, timeout=6)
        assert b.stdout().count("启动客户端侦听器: %d\n" % port) >= 3
        blocker.close()
        assert wait_port(port, timeout=5)
        sock = m.open_session(b, "after-retry")
        sock.close()
        errs = b.logs("侦听错误")
        assert "address already in use" in errs[0]["error"].lower()
    finally:
        blocker.close()
        b.stop()


# ---- TLS ----

def test_tls_handshake_and_connect(broker, certs):
    raw = socket.create_connection(("127.0.0.1", broker.tls_port), timeout=5)
    sock = tls_context(certs).wrap_socket(raw, server_hostname="localhost")
    sock.sendall(m.connect("tls-1"))
    assert m.read_packet(sock) == (0x20, b"\x00\x00")
    sock.sendall(m.PINGREQ)
    assert m.read_packet(sock) == (0xD0, b"")
    sock.close()


def test_plain_bytes_on_the_tls_port_are_a_handshake_error(broker):
    before = len(broker.logs("读取连接数据包错误"))
    sock = socket.create_connection(("127.0.0.1", broker.tls_port), timeout=5)
    sock.sendall(m.connect("not-tls"))
    assert is_closed(sock)
    broker.wait_log("读取连接数据包错误", count=before + 1)


# ---- WebSocket ----

def ws_url(broker, path="/mqtt"):
    return "ws://127.0.0.1:%d%s" % (broker.ws_port, path)


def http_status(port, path, headers):
    """Sends a raw upgrade request and returns (status code, response head)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (path, key))
    req += "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    sock.sendall(req.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            break
        head += chunk
    sock.close()
    status = int(head.split(b" ", 2)[1])
    return status, head.decode("latin-1")


@pytest.mark.parametrize("protos,status,echo", [
    ([], 101, None),
    ([("Sec-WebSocket-Protocol", "mqtt")], 101, "mqtt"),
    ([("Sec-WebSocket-Protocol", "mqtt, mqttv3.1")], 400, None),
    ([("Sec-WebSocket-Protocol", "mqtt"), ("Sec-WebSocket-Protocol", "other")], 400, None),
])
def test_ws_subprotocols(broker, protos, status, echo):
    code, head = http_status(broker.ws_port, "/mqtt", protos)
    assert code == status, head
    lines = [l.lower() for l in head.split("\r\n")]
    if echo:
        assert "sec-websocket-protocol: %s" % echo in lines
    else:
        assert not [l for l in lines if l.startswith("sec-websocket-protocol")]


@pytest.mark.parametrize("path,status", [("/mqtt", 101), ("/mqtt?x=1", 101), ("/other", 404),
                                         ("/mqtt/sub", 404), ("/", 404)])
def test_ws_paths(broker, path, status):
    assert http_status(broker.ws_port, path, [])[0] == status


def ws_read_packet(ws):
    """Reads frames until one whole MQTT packet is buffered; returns (first byte, body)."""
    buf = b""
    while True:
        if len(buf) >= 2:
            mult, length, i = 1, 0, 1
            while i < len(buf):
                b = buf[i]
                length += (b & 0x7F) * mult
                mult *= 128
                i += 1
                if not b & 0x80:
                    if len(buf) >= i + length:
                        return buf[0], buf[i:i + length]
                    break
        opcode, data = ws.recv_data()
        assert opcode == websocket.ABNF.OPCODE_BINARY
        buf += data


def test_ws_packets_split_and_joined_across_frames(broker):
    ws = websocket.create_connection(ws_url(broker), subprotocols=["mqtt"], timeout=5)
    conn = m.connect("ws-1")
    ws.send_binary(conn[:3])
    ws.send_binary(conn[3:])
    assert ws_read_packet(ws) == (0x20, b"\x00\x00")
    # Two packets in one frame: two answers, each in its own frame.
    ws.send_binary(m.PINGREQ + m.PINGREQ)
    assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, b"\xd0\x00")
    assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, b"\xd0\x00")
    # A text frame carries bytes of the stream too (this PUBLISH is all ASCII, so valid text).
    ws.send_binary(m.subscribe(1, ("t", 0)))
    assert ws_read_packet(ws)[0] == 0x90
    pub = m.publish("t", "hi")
    ws.send(pub.decode("ascii"))
    assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, pub)
    # A ping is answered with a pong carrying its data.
    ws.ping(b"hi")
    opcode, data = ws.recv_data(control_frame=True)
    assert (opcode, data) == (websocket.ABNF.OPCODE_PONG, b"hi")
    ws.close()


def test_ws_remote_address_is_the_peer_of_the_upgrade(broker):
    ws = websocket.create_connection(ws_url(broker), timeout=5)
    ws.send_binary(m.connect("ws-addr"))
    assert ws_read_packet(ws) == (0x20, b"\x00\x00")
    port = ws.sock.getsockname()[1]
    entry = [e for e in broker.wait_log("读取连接信息") if e.get("clientID") == "ws-addr"] or \
            [e for e in broker.logs("读取连接信息") if e.get("clientID") == "ws-addr"]
    assert entry and entry[0]["addr"] == "127.0.0.1:%d" % port
    ws.close()


def test_ws_unmasked_frame_ends_the_stream_quietly(broker):
    ws = websocket.create_connection(ws_url(broker), timeout=5)
    ws.send_binary(m.connect("ws-unmasked"))
    assert ws_read_packet(ws) == (0x20, b"\x00\x00")
    # A binary frame without the mask bit, which clients must set.
    ws.sock.sendall(bytes([0x82, len(m.PINGREQ)]) + m.PINGREQ)
    ws.sock.settimeout(5)
    closed = False
    try:
        while True:
            if not ws.sock.recv(4096):
                closed = True
                break
    except (ConnectionResetError, socket.timeout):
        closed = True
    assert closed
    time.sleep(0.3)
    assert not [e for e in broker.logs("读取数据包错误") if e.get("ClientID") == "ws-unmasked"]


def test_ws_default_path_and_subtree(tmp_path):
    port = free_port()
    with Tarq(tmp_path / "a", config={"wsPort": str(port)}) as b:
        b.wait_stdout("置启动Websocket侦听器: 端口-- %d | 端点-- /mqtt\n" % port)
        assert http_status(port, "/mqtt", [])[0] == 101
    port = free_port()
    with Tarq(tmp_path / "b", config={"wsPort": str(port), "wsPath": "/ws/"}) as b:
        assert http_status(port, "/ws/", [])[0] == 101
        assert http_status(port, "/ws/deep/er", [])[0] == 101
        assert http_status(port, "/ws", [])[0] == 404


def test_wss_endpoint(tmp_path, certs):
    port = free_port()
    cfg = {"wsPort": str(port), "wsTLS": True,
           "tlsInfo": {"certFile": str(certs / "cert.pem"), "keyFile": str(certs / "key.pem")}}
    with Tarq(tmp_path, config=cfg) as b:
        ws = websocket.create_connection("wss://127.0.0.1:%d/mqtt" % port, timeout=5,
                                         sslopt={"ca_certs": str(certs / "cert.pem")})
        ws.send_binary(m.connect("wss-1"))
        assert ws_read_packet(ws) == (0x20, b"\x00\x00")
        ws.close()


@pytest.fixture(scope="module")
def client_ca(tmp_path_factory):
    """An authority and one client certificate it signed."""
    d = tmp_path_factory.mktemp("clientca")
    run = lambda *a: subprocess.run(list(a), check=True, capture_output=True, timeout=60)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=tarq test CA",
        "-keyout", str(d / "ca.key"), "-out", str(d / "ca.pem"))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=device",
        "-keyout", str(d / "client.key"), "-out", str(d / "client.csr"))
    run("openssl", "x509", "-req", "-in", str(d / "client.csr"), "-CA", str(d / "ca.pem"), "-CAkey", str(d / "ca.key"),
        "-CAcreateserial", "-days", "2", "-out", str(d / "client.pem"))
    return d


def test_wss_with_verify_requires_a_client_certificate(tmp_path, certs, client_ca):
    """The secure WebSocket endpoint honours tlsInfo.verify and caFile as the TLS listener does."""
    port = free_port()
    cfg = {"wsPort": str(port), "wsTLS": True,
           "tlsInfo": {"certFile": str(certs / "cert.pem"), "keyFile": str(certs / "key.pem"),
                       "verify": True, "caFile": str(client_ca / "ca.pem")}}
    with Tarq(tmp_path, config=cfg):
        url = "wss://127.0.0.1:%d/mqtt" % port
        # Without a certificate the handshake is refused and no CONNACK can come.
        with pytest.raises((ssl.SSLError, OSError, websocket.WebSocketException)):
            ws = websocket.create_connection(url, timeout=5, sslopt={"ca_certs": str(certs / "cert.pem")})
            try:
                ws.send_binary(m.connect("wss-nocert"))
                ws_read_packet(ws)
            finally:
                ws.close()
        # With one the authority signed, the client gets in.
        ws = websocket.create_connection(url, timeout=5,
                                         sslopt={"ca_certs": str(certs / "cert.pem"),
                                                 "certfile": str(client_ca / "client.pem"),
                                                 "keyfile": str(client_ca / "client.key")})
        ws.send_binary(m.connect("wss-cert"))
        assert ws_read_packet(ws) == (0x20, b"\x00\x00")
        ws.close()


def test_taken_ws_port_is_retried_every_second(tmp_path):
    """The WebSocket endpoint waits for a taken port as the TCP listener does."""
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    try:
        b = Tarq(tmp_path, config={"wsPort": str(port)}, wait=False).start()
        try:
            assert wait_port(b.port)
            b.wait_log("侦听错误", count=2, timeout=6)
            line = "置启动Websocket侦听器: 端口-- %d | 端点-- /mqtt\n" % port
            assert b.stdout().count(line) >= 2
            errs = b.logs("侦听错误")
            assert "in use" in errs[0]["error"].lower() and errs[0]["level"] == "error"
            assert not [e for e in b.log_entries() if e.get("msg", "").startswith("ListenAndServe")]
            blocker.close()
            assert wait_port(port, timeout=5)
            assert http_status(port, "/mqtt", [])[0] == 101
        finally:
            b.stop()
    finally:
        blocker.close()


@pytest.mark.parametrize("material", ["missing", "garbage"])
@pytest.mark.parametrize("listener", ["tls", "wss"])
def test_bad_tls_material_fails_the_start(tmp_path, certs, listener, material):
    """Both listeners that use TLS refuse to start without usable material, alike."""
    if material == "missing":
        cert, key = tmp_path / "nope.pem", tmp_path / "nope.key"
    else:
        cert, key = tmp_path / "bad.pem", certs / "key.pem"
        cert.write_text("not a certificate\n")
    cfg = {"tlsInfo": {"certFile": str(cert), "keyFile": str(key)}}
    if listener == "tls":
        cfg["tlsPort"] = str(free_port())
    else:
        cfg.update({"wsPort": str(free_port()), "wsTLS": True})
    b = Tarq(tmp_path, config=cfg, wait=False).start()
    assert b.wait_exit(10) == 1
    assert [e["msg"] for e in b.logs(level="error")] == ["新建 tlsConfig 错误"]
    fatal = b.logs(level="fatal")
    assert [e["msg"] for e in fatal] == ["新建代理错误"]
    assert fatal[0]["error"].startswith("解析X509证书/密钥对时出错: ")


def test_wss_without_key_is_a_settings_error(tmp_path, certs):
    cfg = {"wsPort": str(free_port()), "wsTLS": True, "tlsInfo": {"certFile": str(certs / "cert.pem")}}
    b = Tarq(tmp_path, config=cfg, wait=False).start()
    assert b.wait_exit(10) == 1
    assert [e["msg"] for e in b.log_entries()] == ["tls配置错误，没有证书或密钥文件", "配置服务器错误"]


# ---- real clients ----

def paho_round_trip(broker, transport, port, tls_ca=None, path="/mqtt"):
    """Connects with paho, subscribes, publishes to itself at QoS 1, pings (keep alive 1) and
    disconnects; returns the messages received."""
    got, connected = [], []
    c = paho.Client(client_id="paho-" + transport + ("-tls" if tls_ca else ""), transport=transport)
    if transport == "websockets":
        c.ws_set_options(path=path)
    if tls_ca:
        c.tls_set(ca_certs=tls_ca)
    c.on_connect = lambda cl, ud, fl, rc, *a: connected.append(rc)
    c.on_message = lambda cl, ud, msg: got.append((msg.topic, msg.payload, msg.qos))
    c.connect("127.0.0.1", port, keepalive=1)
    c.loop_start()
    try:
        deadline = time.monotonic() + 5
        while not connected and time.monotonic() < deadline:
            time.sleep(0.02)
        assert connected == [0]
        c.subscribe("real/#", qos=1)
        time.sleep(0.2)
        c.publish("real/t", b"via " + transport.encode(), qos=1).wait_for_publish(5)
        deadline = time.monotonic() + 5
        while not got and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(2.5)  # several keep-alive intervals: paho pings, the broker keeps the client
        assert c.is_connected()
    finally:
        c.disconnect()
        c.loop_stop()
    return got


def test_paho_over_tcp_tls_and_websocket(broker, certs):
    assert paho_round_trip(broker, "tcp", broker.port) == [("real/t", b"via tcp", 1)]
    assert paho_round_trip(broker, "tcp", broker.tls_port, tls_ca=str(certs / "cert.pem")) == \
        [("real/t", b"via tcp", 1)]
    assert paho_round_trip(broker, "websockets", broker.ws_port) == [("real/t", b"via websockets", 1)]
    offline = [e for e in broker.logs("读取数据包错误") if str(e.get("ClientID", "")).startswith("paho-")]
    assert not offline, "clean disconnects"


@pytest.mark.parametrize("tls", [False, True])
def test_mosquitto_clients(broker, certs, tls):
    port = broker.tls_port if tls else broker.port
    extra = ["--cafile", str(certs / "cert.pem")] if tls else []
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", "mosq/#", "-C", "1",
                            "-W", "10", "-k", "5", "-i", "mosq-sub"] + extra,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not [e for e in broker.logs("读取连接信息")
                                                   if e.get("clientID") == "mosq-sub"]:
            time.sleep(0.05)
        time.sleep(0.3)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", "mosq/x", "-m", "hello",
                        "-q", "1", "-i", "mosq-pub"] + extra, check=True, timeout=10)
        out, err = sub.communicate(timeout=15)
    finally:
        if sub.poll() is None:
            sub.kill()
    assert out == b"hello\n", err
    assert sub.returncode == 0
