"""GET /metrics read by Prometheus's own text parser (Debian's python3-prometheus-client): the
counters move by exactly what a known load sent, the token setting guards the page, and every
family parses. GET /healthz with the database readable and not."""
import json
import os
import socket
import sqlite3
import time

import pytest
import requests
from prometheus_client.parser import text_string_to_metric_families

import mqttraw as m
from tarqtest import ADMIN_PASSWORD, Tarq, free_port, wait_port


class Counted:
    """A socket that tallies the bytes it sends and receives."""

    def __init__(self, sock):
        self.sock = sock
        self.sent = 0
        self.received = 0

    def sendall(self, data):
        self.sock.sendall(data)
        self.sent += len(data)

    def recv(self, n):
        data = self.sock.recv(n)
        self.received += len(data)
        return data

    def settimeout(self, t):
        self.sock.settimeout(t)

    def drain_to_eof(self, timeout=5.0):
        self.sock.settimeout(timeout)
        while True:
            try:
                data = self.recv(4096)
            except (ConnectionResetError, socket.timeout):
                return
            if not data:
                return

    def close(self):
        self.sock.close()


def scrape(broker, headers=None):
    r = requests.get(broker.http + "/metrics", headers=headers or {}, timeout=10)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    values = {}
    types = {}
    for fam in text_string_to_metric_families(r.text):
        types[fam.name] = fam.type
        for s in fam.samples:
            values[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return values, types


def value(values, name, **labels):
    return values.get((name, tuple(sorted(labels.items()))), 0.0)


def wait_values(broker, check, timeout=10.0):
    """Scrapes until check(values) holds (counters of a write complete just after the peer has
    the bytes); returns the last scrape either way."""
    deadline = time.monotonic() + timeout
    while True:
        values, _ = scrape(broker)
        if check(values) or time.monotonic() > deadline:
            return values
        time.sleep(0.05)


def test_counters_move_by_exactly_what_was_sent(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}) as b:
        # The start-up probe's connection is accepted whenever the broker gets to it: wait for it,
        # so that it falls before the first scrape.
        tcp = {"listener": "tcp"}
        before = wait_values(b, lambda v: value(v, "tarq_connections_accepted_total", **tcp) >= 1
                             and value(v, "tarq_connections", **tcp) == 0)
        socks = []

        sub = Counted(b.connect())
        socks.append(sub)
        sub.sendall(m.connect("met-sub"))
        assert m.read_packet(sub)[0] == 0x20
        sub.sendall(m.subscribe(1, ("met/t", 1)))
        assert m.read_packet(sub) == (0x90, b"\x00\x01\x01")

        pub = Counted(b.connect())
        socks.append(pub)
        pub.sendall(m.connect("met-pub"))
        assert m.read_packet(pub)[0] == 0x20
        for i in range(5):
            pub.sendall(m.publish("met/t", f"q0-{i}", qos=0))
        for i in range(7):
            pub.sendall(m.publish("met/t", f"q1-{i}", qos=1, mid=100 + i))
            assert m.read_packet(pub) == (0x40, bytes([0, 100 + i]))
        for i in range(3):
            pub.sendall(m.publish("met/t", f"q2-{i}", qos=2, mid=200 + i))
            assert m.read_packet(pub) == (0x50, bytes([0, 200 + i]))
            pub.sendall(m.ack("pubrel", 200 + i))
            assert m.read_packet(pub) == (0x70, bytes([0, 200 + i]))

        # 15 messages reach the subscriber: QoS 0 as sent, QoS 1 and 2 at its QoS 1.
        got = {0: 0, 1: 0}
        for _ in range(15):
            first, body = m.read_packet(sub)
            p = m.parse_publish(first, body)
            got[p["qos"]] += 1
            if p["qos"] == 1:
                sub.sendall(m.ack("puback", p["mid"]))
        assert got == {0: 5, 1: 10}

        # Refused handshakes: unacceptable protocol level (1) twice, rejected identifier (2).
        for packet in (m.connect("lvl-a", level=3), m.connect("lvl-b", level=6), m.connect("", clean=False)):
            r = Counted(b.connect())
            socks.append(r)
            r.sendall(packet)
            r.drain_to_eof()

        for s in (sub, pub):
            s.sendall(m.DISCONNECT)
            s.drain_to_eof()
        for s in socks:
            s.close()
        sent = sum(s.sent for s in socks)
        received = sum(s.received for s in socks)

        def delta(values, name, **labels):
            return value(values, name, **labels) - value(before, name, **labels)

        after = wait_values(b, lambda v: delta(v, "tarq_sent_bytes_total", **tcp) >= received
                            and value(v, "tarq_connections", **tcp) == value(before, "tarq_connections", **tcp))
        assert delta(after, "tarq_messages_received_total", qos="0") == 5
        assert delta(after, "tarq_messages_received_total", qos="1") == 7
        assert delta(after, "tarq_messages_received_total", qos="2") == 3
        assert delta(after, "tarq_messages_sent_total", qos="0") == 5
        assert delta(after, "tarq_messages_sent_total", qos="1") == 10
        assert delta(after, "tarq_messages_sent_total", qos="2") == 0
        assert delta(after, "tarq_connections_accepted_total", **tcp) == 5
        assert delta(after, "tarq_connections_accepted_total", listener="ws") == 0
        assert delta(after, "tarq_connack_refused_total", code="1") == 2
        assert delta(after, "tarq_connack_refused_total", code="2") == 1
        assert delta(after, "tarq_connack_refused_total", code="5") == 0
        assert delta(after, "tarq_received_bytes_total", **tcp) == sent
        assert delta(after, "tarq_sent_bytes_total", **tcp) == received
        for reason in ("queue_full", "qos0_send_queue", "resends_exhausted"):
            assert delta(after, "tarq_mqtt_deliveries_dropped_total", reason=reason) == 0
        assert value(after, "tarq_clients_connected") == 0
        assert value(after, "tarq_subscriptions") == 0
        assert value(after, "tarq_inflight_messages") == 0
        # The first scrape is counted by route and status.
        assert delta(after, "tarq_http_requests_total", method="GET", route="/metrics", status="200") >= 1


def test_queue_full_drops_are_counted(tmp_path):
    # A subscriber that never reads, with a tiny send queue: QoS 0 deliveries beyond it drop.
    with Tarq(tmp_path, config={"sysInterval": 0, "maxClientQueueBytes": 1}) as b:
        before, _ = scrape(b)
        sub = m.open_session(b, "drop-sub")
        sub.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sub.sendall(m.subscribe(1, ("drop/t", 0)))
        assert m.read_packet(sub)[0] == 0x90
        pub = m.open_session(b, "drop-pub")
        n = 3000
        payload = "x" * 1000
        for _ in range(n):
            pub.sendall(m.publish("drop/t", payload))
        pub.sendall(m.publish("drop/end", "", qos=1, mid=9))
        assert m.read_packet(pub, timeout=30) == (0x40, b"\x00\x09")  # every PUBLISH was handled
        after, _ = scrape(b)
        dropped = value(after, "tarq_mqtt_deliveries_dropped_total", reason="qos0_send_queue") - \
            value(before, "tarq_mqtt_deliveries_dropped_total", reason="qos0_send_queue")
        sent = value(after, "tarq_messages_sent_total", qos="0") - value(before, "tarq_messages_sent_total", qos="0")
        assert dropped > 0
        assert dropped + sent == n  # every delivery either went out or was counted dropped
        sub.close()
        pub.close()


ACL = """allow username alice 3 ok/#
deny username alice 3 #
"""


def test_auth_refusals_are_counted_by_provider_and_check(tmp_path):
    (tmp_path / "plugin/auth/authfile").mkdir(parents=True)
    (tmp_path / "plugin/auth/authfile/acl.conf").write_text(ACL)
    with Tarq(tmp_path, config={"sysInterval": 0, "plugins": {"auth": "authfile"}}) as b:
        before, _ = scrape(b)
        s = m.open_session(b, "alice-1", username="alice")
        s.sendall(m.subscribe(1, ("ok/a", 0), ("no/a", 0), ("no/b", 0)))
        assert m.read_packet(s) == (0x90, b"\x00\x01\x00\x80\x80")
        s.sendall(m.publish("no/x", "refused", qos=1, mid=2))
        s.sendall(m.publish("ok/x", "allowed", qos=1, mid=3))
        assert m.read_packet(s) == (0x40, b"\x00\x02")  # refused: acknowledged and dropped
        assert m.read_packet(s) == (0x40, b"\x00\x03")
        after, _ = scrape(b)

        def delta(check):
            key = {"provider": "authfile", "check": check}
            return value(after, "tarq_auth_refused_total", **key) - value(before, "tarq_auth_refused_total", **key)

        assert delta("subscribe") == 2
        assert delta("publish") == 1
        assert delta("connect") == 0  # authfile never refuses a connection
        s.close()


def test_store_counters_and_commit_histogram(tmp_path):
    from httpapi import Api
    with Tarq(tmp_path, config={"sysInterval": 0, "plugins": {"bridge": "local"}}) as b:
        api = Api(b.http)
        tok = api.login("tarq", ADMIN_PASSWORD)
        assert api.call("PUT", "/api/v2/topics", tok, {"name": "st", "description": ""})[1] == 0
        before, types = scrape(b)
        assert types["tarq_store_commit_seconds"] == "histogram"
        s = m.open_session(b, "store-pub")
        for i in range(4):
            s.sendall(m.publish("tarq/st", f"v{i}", qos=1, mid=10 + i))
            assert m.read_packet(s) == (0x40, bytes([0, 10 + i]))
        s.sendall(m.publish("tarq/undeclared", "x", qos=1, mid=20))
        assert m.read_packet(s) == (0x40, bytes([0, 20]))
        # A row the database refuses: a failure, counted, not acknowledged (the connection is
        # closed so that the device sends it again).
        with sqlite3.connect(tmp_path / "data/tarq.db") as db:
            db.execute("create trigger refuse_boom before insert on message when new.content = 'boom' "
                       "begin select raise(abort, 'boom refused'); end")
        s.sendall(m.publish("tarq/st", "boom", qos=1, mid=30))
        s.settimeout(10)
        rest = b""
        try:
            while chunk := s.recv(4096):
                rest += chunk
        except ConnectionResetError:
            pass
        assert rest == b""
        after = wait_values(b, lambda v: value(v, "tarq_store_failures_total") > value(before, "tarq_store_failures_total"))

        def delta(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        assert delta("tarq_store_messages_total") == 4
        assert delta("tarq_store_failures_total") == 1
        commits = delta("tarq_store_commit_seconds_count")
        assert 1 <= commits <= 5  # the refused row is one more transaction
        assert delta("tarq_store_commit_seconds_bucket", le="+Inf") == commits
        assert delta("tarq_store_commit_seconds_sum") > 0
        s.close()


def test_every_family_parses_and_process_figures_are_there(tmp_path):
    with Tarq(tmp_path, config={"plugins": {"bridge": "local"}}) as b:
        requests.get(b.http + "/healthz", timeout=10)  # HTTP requests are counted once answered
        values, types = scrape(b)
        expected = {
            "tarq_connections": "gauge", "tarq_connections_accepted": "counter",
            "tarq_connack_refused": "counter", "tarq_messages_received": "counter",
            "tarq_messages_sent": "counter", "tarq_received_bytes": "counter", "tarq_sent_bytes": "counter",
            "tarq_mqtt_deliveries_dropped": "counter", "tarq_retained_messages": "gauge",
            "tarq_subscriptions": "gauge", "tarq_inflight_messages": "gauge", "tarq_clients_connected": "gauge",
            "tarq_store_messages": "counter", "tarq_store_failures": "counter",
            "tarq_store_commit_seconds": "histogram", "tarq_http_requests": "counter",
            "process_resident_memory_bytes": "gauge", "process_cpu_seconds": "counter",
            "process_open_fds": "gauge", "process_max_fds": "gauge", "process_threads": "gauge",
            "process_start_time_seconds": "gauge",
        }
        for name, kind in expected.items():
            assert types.get(name) == kind, (name, types.get(name))
        assert value(values, "process_resident_memory_bytes") > 1e6
        assert value(values, "process_threads") >= 2
        start = value(values, "process_start_time_seconds")
        assert abs(start - time.time()) < 600
        with open(f"/proc/{b.proc.pid}/stat") as f:
            threads = int(f.read().rsplit(")", 1)[1].split()[17])
        assert abs(value(values, "process_threads") - threads) <= 4
        # Nothing in the page names a client or a topic.
        m.open_session(b, "secret-client-id").sendall(m.subscribe(1, ("secret/topic", 0)))
        text = requests.get(b.http + "/metrics", timeout=10).text
        assert "secret" not in text


def test_metrics_token(tmp_path):
    with Tarq(tmp_path, config={"metricsToken": "s3cret-token"}) as b:
        # A file of the web application by that name does not shadow the page.
        (tmp_path / "httpsvr/static/metrics").write_text("not the metrics")
        url = b.http + "/metrics"
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "s3cret-token"},
                        {"Authorization": "Bearer s3cret-tokenX"}, {"Authorization": "Basic s3cret-token"}):
            r = requests.get(url, headers=headers, timeout=10)
            assert r.status_code == 401, headers
            assert r.headers.get("WWW-Authenticate", "").startswith("Bearer")
            assert "tarq_" not in r.text
        for scheme in ("Bearer", "bearer"):
            values, _ = scrape(b, {"Authorization": f"{scheme} s3cret-token"})
            assert ("process_open_fds", ()) in values
        # The health check needs no token.
        assert requests.get(b.http + "/healthz", timeout=10).status_code == 200


def test_metrics_open_without_token_setting(tmp_path):
    with Tarq(tmp_path, config={}) as b:
        r = requests.get(b.http + "/metrics", timeout=10)
        assert r.status_code == 200 and "tarq_connections" in r.text


def healthz_when(broker, done, timeout=10.0):
    """GET /healthz until done(response) (a listener reports only once its loop has run)."""
    deadline = time.monotonic() + timeout
    while True:
        r = requests.get(broker.http + "/healthz", timeout=10)
        if done(r) or time.monotonic() > deadline:
            return r
        time.sleep(0.05)


def test_healthz_healthy_then_database_unreadable(tmp_path):
    with Tarq(tmp_path, config={"wsPort": str(free_port())}) as b:
        r = healthz_when(b, lambda r: r.status_code == 200)
        assert r.status_code == 200, r.text
        body = r.json()
        assert body == {"status": "ok", "listeners": {"tcp": "ok", "ws": "ok"}, "database": "ok", "failing": []}
        assert r.headers["Content-Type"].startswith("application/json")

        db = tmp_path / "data/tarq.db"
        saved = db.read_bytes()
        db.write_bytes(b"this is not a database file, just text " * 200)
        try:
            r = requests.get(b.http + "/healthz", timeout=10)
            assert r.status_code == 503, r.text
            body = r.json()
            assert body["status"] == "unavailable" and body["failing"] == ["database"]
            assert "not a database" in body["database"]
            assert body["listeners"] == {"tcp": "ok", "ws": "ok"}
        finally:
            db.write_bytes(saved)
        assert requests.get(b.http + "/healthz", timeout=10).status_code == 200

        if os.geteuid() != 0:  # root reads any file whatever its mode
            db.chmod(0)
            try:
                r = requests.get(b.http + "/healthz", timeout=10)
                assert r.status_code == 503 and r.json()["failing"] == ["database"]
            finally:
                db.chmod(0o644)


def test_healthz_names_a_listener_that_does_not_listen(tmp_path):
    # The WebSocket port is taken by another socket: that listener fails, the rest is healthy.
    blocker = socket.socket()
    blocker.bind(("0.0.0.0", 0))
    blocker.listen()
    port = blocker.getsockname()[1]
    try:
        b = Tarq(tmp_path, config={"wsPort": str(port)}, wait=False).start()
        try:
            assert wait_port(b.http_port) and wait_port(b.port)
            r = healthz_when(b, lambda r: r.json()["listeners"].get("ws") not in (None, "not listening yet")
                             and r.json()["listeners"].get("tcp") == "ok")
            body = r.json()
            assert r.status_code == 503, body
            assert body["failing"] == ["ws"]
            assert body["listeners"]["tcp"] == "ok" and "in use" in body["listeners"]["ws"]
            assert body["database"] == "ok"
        finally:
            b.stop()
    finally:
        blocker.close()
