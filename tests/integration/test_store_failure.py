"""A publish that is stored is acknowledged only once its row is kept. While another process
holds the database locked beyond the busy time-out, a QoS 1 or 2 publish on a declared topic
gets no PUBACK or PUBREC: the broker closes the connection so that the device sends it again,
logs it and counts it. The re-send after the reconnection is stored once."""
import json
import subprocess
import urllib.request

import pytest

import mqttraw as m
from tarqtest import ADMIN_PASSWORD, Tarq

LOG = "存储消息失败，断开连接以便客户端重发"


@pytest.fixture
def broker(tmp_path):
    with Tarq(tmp_path, config={"plugins": {"bridge": "local"}, "workerNum": 16}) as b:
        con = b.db()
        con.execute("insert into topic(name,username,description) values('dev/t','u','')")
        con.commit()
        con.close()
        yield b


class Lock:
    """The database held in an exclusive transaction by the sqlite3 shell."""

    def __init__(self, b):
        self.proc = subprocess.Popen(["sqlite3", str(b.dir / "data" / "tarq.db")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.proc.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line.strip() == "locked", line

    def release(self):
        self.proc.communicate("COMMIT;\n.quit\n", timeout=10)
        assert self.proc.returncode == 0


def rows(b, content):
    con = b.db()
    n = con.execute("select count(*) from message where content = ?", (content,)).fetchone()[0]
    con.close()
    return n


def packets_until_closed(sock, timeout=30.0):
    """Every packet the broker sends until it closes the connection."""
    out = []
    while True:
        try:
            out.append(m.read_packet(sock, timeout))
        except (ConnectionError, OSError):
            return out


def broker_info(b):
    base = "http://127.0.0.1:%d/api/v2" % b.http_port
    req = urllib.request.Request(base + "/login", json.dumps({"username": "tarq", "password": ADMIN_PASSWORD}).encode(),
                                 {"Content-Type": "application/json"})
    token = json.load(urllib.request.urlopen(req, timeout=5))["data"]["token"]
    req = urllib.request.Request(base + "/broker/info", headers={"Authorization": token})
    return json.load(urllib.request.urlopen(req, timeout=5))["data"]


ACK = {1: 0x40, 2: 0x50}


@pytest.mark.parametrize("qos", [1, 2])
def test_locked_store_is_not_acknowledged_and_the_resend_is_stored_once(broker, qos):
    b = broker
    dev = m.open_session(b, "dev-1")
    dev.sendall(m.publish("dev/t", "first", qos=qos, mid=1))
    assert m.read_packet(dev) == (ACK[qos], b"\x00\x01")
    assert rows(b, "first") == 1

    lock = Lock(b)
    try:
        dev.sendall(m.publish("dev/t", "second", qos=qos, mid=2))
        got = packets_until_closed(dev)
        assert (ACK[qos], b"\x00\x02") not in got, got
    finally:
        lock.release()
    assert rows(b, "second") == 0
    entries = b.wait_log(LOG, level="error")
    assert any(e.get("ClientID") == "dev-1" and e.get("MessageID") == 2 and e.get("error") for e in entries)
    assert broker_info(b)["storeFailures"] == 1

    # The device sends it again after reconnecting; now it is kept and acknowledged.
    dev = m.open_session(b, "dev-1")
    dev.sendall(m.publish("dev/t", "second", qos=qos, mid=2, dup=True))
    assert m.read_packet(dev) == (ACK[qos], b"\x00\x02")
    if qos == 2:
        dev.sendall(m.ack("pubrel", 2))
        assert m.read_packet(dev) == (0x70, b"\x00\x02")
    assert rows(b, "second") == 1
    dev.close()


def test_undeclared_topic_is_still_acknowledged_while_the_store_is_locked(broker):
    """Nothing to keep, so nothing to wait for: the message is acknowledged as before."""
    b = broker
    dev = m.open_session(b, "dev-2")
    lock = Lock(b)
    try:
        dev.sendall(m.publish("other/t", "x", qos=1, mid=3))
        assert m.read_packet(dev, timeout=30) == (0x40, b"\x00\x03")
    finally:
        lock.release()
    dev.close()
