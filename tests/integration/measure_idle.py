#!/usr/bin/python3
"""Opens N idle MQTT connections (CONNECT, CONNACK, then silence) to tarq and, when installed,
to Debian's mosquitto, and prints the connect rate and the broker's resident memory per idle
connection. Loopback only; every wait is bounded.

    ulimit -n 30000
    TARQ_BINARY=build/tarq /usr/bin/python3 tests/integration/measure_idle.py 10000 [keepalive]

The optional second argument is the clients' keep alive in seconds (default 60; 0: none).
"""
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import mqttraw as m  # noqa: E402
from tarqtest import Tarq, free_port, wait_port  # noqa: E402


def rss_kib(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_idle(port, n, keepalive, batch=500, timeout=60):
    """Connects n clients in batches; returns (sockets, seconds)."""
    socks = []
    start = time.monotonic()
    deadline = start + timeout
    for first in range(0, n, batch):
        group = []
        for i in range(first, min(n, first + batch)):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            group.append((s, m.connect("idle-%d" % i, keepalive=keepalive)))
        sel = selectors.DefaultSelector()
        for s, pkt in group:
            sel.register(s, selectors.EVENT_WRITE, [pkt, b""])
        pending = len(group)
        while pending and time.monotonic() < deadline:
            for key, ev in sel.select(timeout=1):
                s, state = key.fileobj, key.data
                if ev & selectors.EVENT_WRITE:
                    try:
                        s.send(state[0])
                    except BlockingIOError:
                        continue
                    sel.modify(s, selectors.EVENT_READ, state)
                    continue
                try:
                    data = s.recv(4)
                except BlockingIOError:
                    continue
                state[1] += data
                if len(state[1]) >= 4 or not data:
                    if state[1] != b"\x20\x02\x00\x00":
                        raise RuntimeError("bad CONNACK %r" % state[1])
                    sel.unregister(s)
                    pending -= 1
        sel.close()
        if pending:
            raise RuntimeError("timed out")
        socks.extend(s for s, _ in group)
    return socks, time.monotonic() - start


def measure(name, pid, port, n, keepalive):
    time.sleep(0.5)
    base = rss_kib(pid)
    socks, secs = open_idle(port, n, keepalive)
    time.sleep(2)
    after = rss_kib(pid)
    per = (after - base) * 1024 / n
    print("%-10s %6d conns  %8.0f conn/s  RSS %6d -> %6d KiB  %7.0f B/conn" %
          (name, n, n / secs, base, after, per), flush=True)
    for s in socks:
        s.close()
    return n / secs, per


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    keepalive = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 1000)), hard))
    with tempfile.TemporaryDirectory() as d:
        cfg = {"connectTimeout": 30}
        with Tarq(Path(d) / "tarq", config=cfg) as b:
            measure("tarq", b.proc.pid, b.port, n, keepalive)
        mosq = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        if os.path.exists(mosq):
            port = free_port()
            conf = Path(d) / "mosquitto.conf"
            conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n"
                            "max_connections -1\nlog_type none\n" % port)
            p = subprocess.Popen([mosq, "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                       (n + 1000, n + 1000)))
            try:
                if wait_port(port):
                    measure("mosquitto", p.pid, port, n, keepalive)
            finally:
                p.terminate()
                p.wait(10)


if __name__ == "__main__":
    main()
