"""The clean stop on SIGTERM and SIGINT: no acknowledged stored message is lost under load, the
listeners close first, a second signal ends the process at once, and the stop is bounded by
shutdownTimeout."""
import signal
import socket
import threading
import time

import pytest
import requests

import mqttraw as m
from httpapi import Api
from tarqtest import ADMIN_PASSWORD, Tarq


class Publisher(threading.Thread):
    """Publishes QoS 1 messages with unique payloads, up to `window` unacknowledged, until the
    broker closes the connection; a reader thread records every PUBACK."""

    def __init__(self, broker, name, topic, limit=20000, window=32):
        super().__init__(daemon=True)
        self.sock = m.open_session(broker, name)
        self.name, self.topic, self.limit, self.window = name, topic, limit, window
        self.sent = {}   # packet identifier -> payload of the message in flight under it
        self.acked = []  # payloads acknowledged
        self.all_sent = []
        self.room = threading.Semaphore(window)
        self.lock = threading.Lock()
        self.closed = threading.Event()
        self.reader = threading.Thread(target=self.read, daemon=True)

    def read(self):
        self.sock.settimeout(60)
        try:
            while True:
                first, body = m.read_packet(self.sock, timeout=60)
                if first == 0x40:
                    mid = int.from_bytes(body, "big")
                    with self.lock:
                        self.acked.append(self.sent.pop(mid))
                    self.room.release()
        except (ConnectionError, OSError):
            pass
        finally:
            self.closed.set()

    def run(self):
        self.reader.start()
        try:
            for i in range(self.limit):
                while not self.room.acquire(timeout=0.2):
                    if self.closed.is_set():
                        return
                mid = i % 65535 + 1
                payload = f"{self.name}-{i}"
                with self.lock:
                    self.sent[mid] = payload
                    self.all_sent.append(payload)
                self.sock.sendall(m.publish(self.topic, payload, qos=1, mid=mid))
        except OSError:
            pass


def stored(broker):
    with broker.db() as db:
        return {r[0] for r in db.execute("select content from message")}


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_under_qos1_load_loses_no_acknowledged_message(tmp_path, sig):
    b = Tarq(tmp_path, config={"plugins": {"bridge": "local"}, "sysInterval": 0}).start()
    try:
        api = Api(b.http)
        tok = api.login("tarq", ADMIN_PASSWORD)
        assert api.call("PUT", "/api/v2/topics", tok, {"name": "load", "description": ""})[1] == 0
        pubs = [Publisher(b, f"load-{k}", "tarq/load") for k in range(4)]
        for p in pubs:
            p.start()
        # Under way: some messages acknowledged already.
        deadline = time.monotonic() + 30
        while sum(len(p.acked) for p in pubs) < 2000 and time.monotonic() < deadline:
            time.sleep(0.02)
        b.proc.send_signal(sig)
        assert b.proc.wait(15) == 0, b.stderr()[-3000:]
        for p in pubs:
            p.join(20)
            p.reader.join(20)
    finally:
        b.stop()
    rows = stored(b)
    acked = {a for p in pubs for a in p.acked}
    sent = {s for p in pubs for s in p.all_sent}
    assert len(acked) >= 2000
    assert acked <= rows, f"{len(acked - rows)} acknowledged messages were not stored"
    assert rows <= sent
    # The load was still running when the signal came: not everything sent was answered.
    assert len(sent) > len(acked)
    assert b.logs("服务已关闭")
    assert not b.logs(level="fatal")


def stuck_subscriber(broker, name):
    """A subscriber that never reads, behind enough QoS 0 messages to keep its connection writing."""
    sub = m.open_session(broker, name)
    sub.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sub.sendall(m.subscribe(1, ("stuck/t", 0)))
    assert m.read_packet(sub)[0] == 0x90
    pub = m.open_session(broker, name + "-pub")
    for _ in range(2000):
        pub.sendall(m.publish("stuck/t", "x" * 2000))
    pub.sendall(m.publish("stuck/end", "", qos=1, mid=1))
    assert m.read_packet(pub, timeout=30)[0] == 0x40
    return sub, pub


def test_listeners_close_first_and_a_second_signal_ends_at_once(tmp_path):
    b = Tarq(tmp_path, config={"sysInterval": 0, "shutdownTimeout": 120}).start()
    try:
        sub, pub = stuck_subscriber(b, "stuck")
        b.proc.send_signal(signal.SIGTERM)
        b.wait_log("收到信号，服务关闭.")
        # The stop waits for the stuck connection; meanwhile nothing new is accepted.
        deadline = time.monotonic() + 10
        refused = False
        while time.monotonic() < deadline and not refused:
            try:
                socket.create_connection(("127.0.0.1", b.port), timeout=1).close()
                time.sleep(0.05)
            except ConnectionRefusedError:
                refused = True
            except ConnectionResetError:
                time.sleep(0.05)  # caught in the backlog as the listener closed: try again
        assert refused
        r = requests.get(b.http + "/healthz", timeout=10)
        assert r.status_code == 503 and r.json()["listeners"] == {"tcp": "stopped"}
        assert b.proc.poll() is None  # still waiting for the stuck subscriber
        b.proc.send_signal(signal.SIGTERM)
        assert b.proc.wait(10) == 1
        entry = b.wait_log("再次收到信号，立即退出")[-1]
        assert entry["level"] == "warn" and entry["signal"] == "terminated"
        assert len(b.logs("收到信号，服务关闭.")) == 1
        sub.close()
        pub.close()
    finally:
        b.stop()


def test_stop_is_bounded_by_shutdown_timeout(tmp_path):
    b = Tarq(tmp_path, config={"sysInterval": 0, "shutdownTimeout": 1}).start()
    try:
        sub, pub = stuck_subscriber(b, "slow")
        b.proc.send_signal(signal.SIGINT)
        # Everything that had to be written was; only the stuck connection was left: status 0.
        assert b.proc.wait(15) == 0
        assert b.logs("关闭超时，放弃尚未写完的连接")
        assert not b.logs("服务已关闭")
        sub.close()
        pub.close()
    finally:
        b.stop()


def test_stop_sends_no_will_and_no_presence(tmp_path):
    # A stop closes every connection at once: nobody is told of the others going away, and no
    # will is published; a subscriber's stream just ends.
    b = Tarq(tmp_path, config={"sysInterval": 0}).start()
    try:
        sub = m.open_session(b, "reader")
        sub.sendall(m.subscribe(1, ("q/t", 1), ("$SYS/#", 0)))
        assert m.read_packet(sub)[0] == 0x90
        willer = m.open_session(b, "willer", will=("q/t", "will", 0, False))
        pub = m.open_session(b, "q-pub")
        for i in range(50):
            pub.sendall(m.publish("q/t", f"m{i}", qos=1, mid=i + 1))
        for i in range(50):
            assert m.read_packet(pub)[0] == 0x40
        got = []
        while len(got) < 52:  # two online notifications and the messages
            first, body = m.read_packet(sub)
            p = m.parse_publish(first, body)
            got.append(p["topic"])
            if p["qos"]:
                sub.sendall(m.ack("puback", p["mid"]))
        assert got.count("q/t") == 50
        b.proc.send_signal(signal.SIGTERM)
        after = b""
        sub.settimeout(10)
        try:
            while chunk := sub.recv(4096):
                after += chunk
        except OSError:
            pass
        assert after == b""
        assert b.proc.wait(10) == 0
        assert b.logs("服务已关闭")
        for s in (sub, willer, pub):
            s.close()
    finally:
        b.stop()


def test_stop_does_not_wait_for_logins_sitting_out_their_delay(tmp_path):
    """A CONNECT and an HTTP login each waiting out a long login-throttle delay when SIGTERM
    comes: the stop does not wait for them (the delay is far longer than the stop's bound), the
    process ends cleanly, and the waiting CONNECT gets no CONNACK."""
    delay = 60000
    b = Tarq(tmp_path, config={"plugins": {"auth": "authlocal"}, "sysInterval": 0, "shutdownTimeout": 120,
                               "loginDelayMs": delay, "loginMaxDelayMs": delay}).start()
    try:
        api = Api(b.http)
        admin = api.login("tarq", ADMIN_PASSWORD)
        assert api.call("PUT", "/api/v2/users", admin, [{"username": "dev", "password": "pw"}])[:2] == (200, 0)
        # The failures that cost nothing; the next attempt of this account waits.
        for n in range(3):
            s, rc = m.connack(b, f"guess-{n}", username="dev", password="wrong")
            assert rc == 5
            s.close()
        waiting = b.connect()
        waiting.sendall(m.connect("dev-1", username="dev", password="pw"))
        b.wait_log("登录尝试过多", count=1)
        answers = []
        login = threading.Thread(target=lambda: answers.append(api.raw(
            "POST", "/api/v2/login", body={"username": "dev", "password": "pw"})), daemon=True)
        login.start()
        b.wait_log("登录尝试过多", count=2)
        b.proc.send_signal(signal.SIGTERM)
        assert b.proc.wait(20) == 0, b.stderr()[-3000:]
        assert b.logs("服务已关闭")
        assert not b.logs("关闭超时，放弃尚未写完的连接")
        waiting.settimeout(10)
        try:
            rest = waiting.recv(4096)
        except OSError:
            rest = b""
        assert rest == b""  # closed, never answered
        waiting.close()
        login.join(15)
        assert not login.is_alive()
    finally:
        b.stop()
