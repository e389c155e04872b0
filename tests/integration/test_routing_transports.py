"""Messages cross transports: paho-mqtt over WebSocket, mosquitto clients over TLS and TCP, at
QoS 0, 1 and 2."""
import ssl
import subprocess
import threading
import time

import paho.mqtt.client as paho
import pytest

from tarqtest import Tarq, free_port


@pytest.fixture(scope="module")
def broker(tmp_path_factory, certs):
    cfg = {"wsPort": str(free_port()), "wsPath": "/mqtt", "tlsPort": str(free_port()),
           "tlsHost": "127.0.0.1", "debug": True,
           "tlsInfo": {"certFile": str(certs / "cert.pem"), "keyFile": str(certs / "key.pem")}}
    with Tarq(tmp_path_factory.mktemp("xport"), config=cfg) as b:
        yield b


def ws_client(broker, client_id):
    msgs, lock, ready = [], threading.Lock(), threading.Event()
    c = paho.Client(client_id=client_id, protocol=paho.MQTTv311, transport="websockets")
    c.ws_set_options(path="/mqtt")
    c.on_connect = lambda *a: ready.set()

    def on_message(_c, _u, msg):
        with lock:
            msgs.append((msg.topic, msg.payload, msg.qos))
    c.on_message = on_message
    c.connect("127.0.0.1", broker.ws_port, keepalive=30)
    c.loop_start()
    assert ready.wait(5)
    return c, msgs, lock


def wait_for(pred, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return False


def subscribed(broker, client_id):
    return any(e.get("ClientID") == client_id and e.get("消息类型") == "SubscribePacket"
               for e in broker.logs("收到消息"))


@pytest.mark.parametrize("qos", [0, 1, 2])
def test_tls_publisher_to_websocket_subscriber(broker, certs, qos):
    c, msgs, lock = ws_client(broker, f"ws-sub-{qos}")
    try:
        done = threading.Event()
        c.on_subscribe = lambda *a: done.set()
        c.subscribe(f"x/{qos}", qos)
        assert done.wait(5)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.tls_port),
                        "--cafile", str(certs / "cert.pem"), "-t", f"x/{qos}", "-q", str(qos),
                        "-m", "over-tls"], check=True, timeout=10, capture_output=True)
        assert wait_for(lambda: len(msgs) >= 1)
        with lock:
            assert msgs == [(f"x/{qos}", b"over-tls", qos)]
    finally:
        c.disconnect()
        c.loop_stop()


@pytest.mark.parametrize("qos", [0, 1, 2])
def test_websocket_publisher_to_tls_subscriber(broker, certs, qos):
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.tls_port),
                            "--cafile", str(certs / "cert.pem"), "-t", f"y/{qos}", "-q", str(qos),
                            "-C", "1", "-W", "10", "-i", f"tls-sub-{qos}"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    c, _, _ = ws_client(broker, f"ws-pub-{qos}")
    try:
        assert wait_for(lambda: subscribed(broker, f"tls-sub-{qos}"))
        time.sleep(0.1)
        info = c.publish(f"y/{qos}", b"over-ws", qos=qos)
        info.wait_for_publish(5)
        assert info.is_published()
        out, err = sub.communicate(timeout=15)
        assert out.decode().splitlines() == ["over-ws"], err
    finally:
        if sub.poll() is None:
            sub.kill()
            sub.wait()
        c.disconnect()
        c.loop_stop()
