"""Three tarq nodes over three nats-server nodes with JetStream, all on loopback ports: messages
cross between nodes at QoS 0 and 1 both ways, never come back to the node that routed them, keep
every topic character, reach only nodes whose clients asked for them, and a node killed under
QoS 1 load loses nothing it acknowledged."""
import json
import os
import shutil
import signal
import subprocess
import threading
import time
import urllib.request

import pytest

import mqttraw
from tarqtest import Tarq, free_port, is_closed, wait_port

NATS = shutil.which("nats-server") or ("/usr/sbin/nats-server" if os.path.exists("/usr/sbin/nats-server") else None)
if NATS is None:
    pytest.skip("nats-server is not installed (scripts/install-deps.sh tests installs it): "
                "the cluster tests need three of them", allow_module_level=True)

import paho.mqtt.client as paho  # noqa: E402

STREAM = "tarq"


class NatsNode:
    def __init__(self, workdir, name, port, route_port, monitor_port, routes):
        self.dir = workdir / name
        (self.dir / "js").mkdir(parents=True, exist_ok=True)
        self.name, self.port, self.monitor = name, port, monitor_port
        conf = self.dir / "nats.conf"
        conf.write_text(
            f'server_name: {name}\nlisten: 127.0.0.1:{port}\nhttp: 127.0.0.1:{monitor_port}\n'
            f'jetstream {{ store_dir: "{self.dir / "js"}" }}\n'
            f'cluster {{ name: tarqtest\n listen: 127.0.0.1:{route_port}\n routes: [{", ".join(routes)}] }}\n')
        self.conf = conf
        self.start()

    def start(self):
        self.proc = subprocess.Popen([NATS, "-c", str(self.conf)], stdin=subprocess.DEVNULL,
                                     stdout=open(self.dir / "log.txt", "ab"), stderr=subprocess.STDOUT)

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.monitor}{path}", timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class Cluster:
    def __init__(self, workdir):
        self.workdir = workdir
        ports = [free_port() for _ in range(9)]
        routes = [f"nats-route://127.0.0.1:{p}" for p in ports[3:6]]
        self.nats = [NatsNode(workdir, f"nats{i + 1}", ports[i], ports[3 + i], ports[6 + i], routes)
                     for i in range(3)]
        for n in self.nats:
            assert wait_port(n.port, 10), (n.dir / "log.txt").read_text()
        # JetStream answers once the servers have elected a meta leader.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if all(n.get("/healthz?js-enabled-only=true").get("status") == "ok" for n in self.nats) and \
                        all(n.get("/jsz").get("meta_cluster", {}).get("leader") for n in self.nats):
                    break
            except OSError:
                pass
            time.sleep(0.2)
        self.servers = [f"nats://127.0.0.1:{n.port}" for n in self.nats]
        self.tarq = [None, None, None]
        for i in range(3):
            self.start(i)

    def config(self, i):
        return {"workerNum": 8, "sysInterval": 0, "persistenceInterval": 100,
                "cluster": {"servers": self.servers, "node": f"node{i + 1}", "replicas": 3,
                            "connectTimeoutMs": 20000}}

    def start(self, i):
        old = self.tarq[i]
        cfg = self.config(i)
        if old is not None:  # the same directory and ports: a restart of that node
            cfg.update({"port": str(old.port), "httpPort": str(old.http_port), "host": "127.0.0.1"})
        t = Tarq(self.workdir / f"tarq{i + 1}", config=cfg, wait=False)
        t.start()
        assert wait_port(t.port, 30), t.stderr()[-3000:]
        assert wait_port(t.http_port, 10), t.stderr()[-3000:]
        self.tarq[i] = t
        return t

    def metric(self, i, name, labels=""):
        with urllib.request.urlopen(f"{self.tarq[i].http}/metrics", timeout=5) as r:
            text = r.read().decode()
        total = 0.0
        for line in text.splitlines():
            if line.startswith(name + ("{" if labels else "")) and labels in line:
                total += float(line.rsplit(" ", 1)[1])
            elif line.startswith(name + " ") and not labels:
                total += float(line.rsplit(" ", 1)[1])
        return total

    def core_subjects(self, i):
        """The subjects node i+1 has subscribed to at NATS, read from the servers' monitors."""
        out = set()
        for n in self.nats:
            if n.proc.poll() is not None:
                continue
            for c in n.get("/connz?subs=1").get("connections", []):
                if c.get("name") == f"tarq node{i + 1}":
                    out |= set(c.get("subscriptions_list") or [])
        return {s for s in out if s.startswith(STREAM + ".0.")}

    def stop(self):
        for t in self.tarq:
            if t is not None:
                t.stop()
        for n in self.nats:
            n.stop()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(tmp_path_factory.mktemp("cluster"))
    yield c
    c.stop()


class Client:
    """A paho client that records what it receives and which publishes were acknowledged."""

    def __init__(self, port, client_id, clean=True):
        self.msgs, self.acked = [], []
        self.lock = threading.Lock()
        self.c = paho.Client(client_id=client_id, clean_session=clean, protocol=paho.MQTTv311)
        self.c.max_inflight_messages_set(64)
        self.c.on_message = self._on_message
        self.c.on_publish = self._on_publish
        self.connected = threading.Event()
        self.session_present = None

        def on_connect(_c, _u, flags, rc):
            self.session_present = flags.get("session present")
            self.connected.set()
        self.c.on_connect = on_connect
        self.pending = {}  # mid -> payload
        self.early = set()
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        assert self.connected.wait(5)

    def _on_message(self, _c, _u, msg):
        with self.lock:
            self.msgs.append((msg.topic, msg.payload, msg.qos))

    def _on_publish(self, _c, _u, mid):
        # paho calls this holding its own lock of outgoing messages: never call paho while
        # holding self.lock, or the two threads wait for each other.
        with self.lock:
            if mid in self.pending:
                self.acked.append(self.pending.pop(mid))
            else:
                self.early.add(mid)  # acknowledged before publish() recorded it

    def subscribe(self, *filters, qos=1):
        done = threading.Event()
        self.c.on_subscribe = lambda *a: done.set()
        self.c.subscribe([(f, qos) for f in filters])
        assert done.wait(5)

    def unsubscribe(self, *filters):
        done = threading.Event()
        self.c.on_unsubscribe = lambda *a: done.set()
        self.c.unsubscribe(list(filters))
        assert done.wait(5)

    def publish(self, topic, payload, qos):
        if isinstance(payload, str):
            payload = payload.encode()
        info = self.c.publish(topic, payload, qos)
        if qos:
            with self.lock:
                if info.mid in self.early:
                    self.early.discard(info.mid)
                    self.acked.append(payload)
                else:
                    self.pending[info.mid] = payload
        return info

    def received(self):
        with self.lock:
            return list(self.msgs)

    def wait_for(self, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.received()
            if pred(got):
                return got
            time.sleep(0.02)
        return self.received()

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def matches(filt, topic):
    """MQTT matching as the broker does it: levels split at every "/", "+" one level (an empty one
    too), "#" the rest including none."""
    f, t = filt.split("/"), topic.split("/")
    for i, lv in enumerate(f):
        if lv == "#":
            return True
        if i >= len(t):
            return False
        if lv != "+" and lv != t[i]:
            return False
    return len(f) == len(t)


@pytest.mark.parametrize("src,dst", [(0, 1), (1, 0), (2, 0), (1, 2)])
def test_qos0_and_qos1_cross_nodes_both_ways(cluster, src, dst):
    prefix = f"x{src}{dst}"
    sub = Client(cluster.tarq[dst].port, f"sub-{prefix}")
    pub = Client(cluster.tarq[src].port, f"pub-{prefix}")
    try:
        sub.subscribe(f"{prefix}/#", qos=1)
        for k in range(30):
            pub.publish(f"{prefix}/q0", f"a{k}", 0)
            pub.publish(f"{prefix}/q1", f"b{k}", 1)
        got = sub.wait_for(lambda m: len(m) >= 60)
        q0 = [p.decode() for t, p, q in got if t == f"{prefix}/q0"]
        q1 = [p.decode() for t, p, q in got if t == f"{prefix}/q1"]
        assert q1 == [f"b{k}" for k in range(30)]  # every one, once, in order
        assert q0 == [f"a{k}" for k in range(30)]  # loopback: nothing lost either
        assert {q for t, p, q in got if t.endswith("q1")} == {1}
        assert {q for t, p, q in got if t.endswith("q0")} == {0}
        assert pub.received() == []
        deadline = time.monotonic() + 5
        while len(pub.acked) < 30 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert sorted(pub.acked) == sorted(f"b{k}".encode() for k in range(30))
    finally:
        sub.close()
        pub.close()


def test_no_echo_to_the_routing_node(cluster):
    """A subscriber on the publisher's own node gets each message once (from the local tree, not
    again from NATS or the stream); one on another node gets it once too."""
    local = Client(cluster.tarq[0].port, "echo-local")
    remote = Client(cluster.tarq[1].port, "echo-remote")
    pub = Client(cluster.tarq[0].port, "echo-pub")
    try:
        local.subscribe("echo/#", "echo/+", qos=1)  # two filters: two deliveries each, no more
        remote.subscribe("echo/#", qos=1)
        for k in range(20):
            pub.publish("echo/a", f"m{k}", k % 2)
        # A last message from a third node: once it arrived, anything echoed back would have too.
        last = Client(cluster.tarq[2].port, "echo-last")
        last.publish("echo/end", "end", 1)
        local.wait_for(lambda m: any(t == "echo/end" for t, _, _ in m) and len(m) >= 42)
        remote.wait_for(lambda m: any(t == "echo/end" for t, _, _ in m) and len(m) >= 21)
        time.sleep(0.5)
        lm = [p.decode() for t, p, _ in local.received() if t == "echo/a"]
        rm = [p.decode() for t, p, _ in remote.received() if t == "echo/a"]
        assert sorted(lm) == sorted([f"m{k}" for k in range(20)] * 2)
        assert sorted(rm) == sorted(f"m{k}" for k in range(20))
        assert [t for t, _, _ in remote.received()].count("echo/end") == 1
        last.close()
    finally:
        local.close()
        remote.close()
        pub.close()


TOPICS = ["esc//b", "/esc", "esc/", "esc", "esc/a.b", "esc/a b", "esc/a*b", "esc/*", "esc/>", "esc/100%",
          "esc/%25", "esc/中文/温度", "esc/tab\tx", "esc/a//"]
FILTERS = ["esc//b", "/esc", "esc/", "esc/#", "esc/+", "+/esc", "esc/a.b", "esc/a b", "esc/*", "esc/>",
           "esc/100%", "esc/中文/+", "esc/+/", "esc/a//", "#"]


def test_subject_escape_end_to_end(cluster):
    """Each filter on node 2 receives from node 1 exactly the names the MQTT rules match: empty
    levels, leading and trailing "/", a parent under "#", and ".", " ", "*", ">", "%" and UTF-8
    in levels."""
    subs = {}
    pub = Client(cluster.tarq[0].port, "esc-pub")
    try:
        for i, f in enumerate(FILTERS):
            subs[f] = Client(cluster.tarq[1].port, f"esc-sub-{i}")
            subs[f].subscribe(f, qos=1)
        for t in TOPICS:
            pub.publish(t, t.encode(), 1)
        want = {f: sorted(t for t in TOPICS if matches(f, t)) for f in FILTERS}
        assert want["esc/#"].count("esc") == 1  # the parent level matches "#"
        for f, c in subs.items():
            c.wait_for(lambda m, n=len(want[f]): len(m) >= n, timeout=5)
        time.sleep(0.3)
        for f, c in subs.items():
            got = sorted(t for t, p, _ in c.received() if (t == p.decode()))
            assert got == want[f], f
            assert len(c.received()) == len(want[f]), f
    finally:
        pub.close()
        for c in subs.values():
            c.close()


def test_only_filters_in_use_are_subscribed_at_nats(cluster):
    """The first subscription to a filter makes the node's NATS subscription before the SUBACK;
    the last unsubscription drops it; a node without a subscriber has none."""
    a = Client(cluster.tarq[1].port, "interest-a")
    b = Client(cluster.tarq[1].port, "interest-b")
    try:
        assert not any("intr" in s for s in cluster.core_subjects(1))
        a.subscribe("intr/+/x", "intr2/#")
        subjects = cluster.core_subjects(1)  # read right after the SUBACK
        assert {"tarq.0.intr.*.x", "tarq.0.intr2.>", "tarq.0.intr2"} <= subjects
        assert not any("intr" in s for s in cluster.core_subjects(2))
        b.subscribe("intr/+/x")
        a.unsubscribe("intr/+/x")
        assert "tarq.0.intr.*.x" in cluster.core_subjects(1)  # b still holds it
        b.unsubscribe("intr/+/x")
        a.unsubscribe("intr2/#")
        deadline = time.monotonic() + 5
        while any("intr" in s for s in cluster.core_subjects(1)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not any("intr" in s for s in cluster.core_subjects(1))
    finally:
        a.close()
        b.close()
    # A closed client's subscriptions go too.
    c = Client(cluster.tarq[2].port, "interest-c")
    c.subscribe("intr3/q")
    assert "tarq.0.intr3.q" in cluster.core_subjects(2)
    c.close()
    deadline = time.monotonic() + 5
    while "tarq.0.intr3.q" in cluster.core_subjects(2) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "tarq.0.intr3.q" not in cluster.core_subjects(2)


def test_topic_whose_subject_is_too_long_is_refused(cluster):
    """A name whose subject would pass the bound closes its publisher, as the level bound does;
    a filter that long is refused with SUBACK 0x80; one below the bound crosses."""
    t = cluster.tarq[0]
    before = cluster.metric(0, "tarq_cluster_refused_total", 'reason="subject_length"')
    ok_topic = "long/" + "k" * 3900
    sub = Client(cluster.tarq[1].port, "long-sub")
    try:
        sub.subscribe("long/#", qos=1)
        sock = mqttraw.open_session(t, "long-pub")
        sock.sendall(mqttraw.publish(ok_topic, b"fits", qos=1, mid=1))
        first, body = mqttraw.read_packet(sock)
        assert (first, body) == (0x40, b"\x00\x01")
        got = sub.wait_for(lambda m: len(m) >= 1)
        assert [(tp, p) for tp, p, _ in got] == [(ok_topic, b"fits")]
        sock.sendall(mqttraw.publish("long/" + "k" * 4000, b"x", qos=1, mid=2))
        assert is_closed(sock)
        sock.close()
        # The node's NATS connection stays up: the next message still crosses.
        s2 = mqttraw.open_session(t, "long-pub2")
        s2.sendall(mqttraw.publish("long/after", b"after", qos=1, mid=3))
        assert mqttraw.read_packet(s2) == (0x40, b"\x00\x03")
        got = sub.wait_for(lambda m: len(m) >= 2)
        assert [(tp, p) for tp, p, _ in got][1:] == [("long/after", b"after")]
        s2.sendall(mqttraw.subscribe(4, ("f/" + "k" * 4000, 1), ("f/ok", 1)))
        first, body = mqttraw.read_packet(s2)
        assert first == 0x90 and body == b"\x00\x04\x80\x01"
        s2.close()
    finally:
        sub.close()
    assert cluster.metric(0, "tarq_cluster_refused_total", 'reason="subject_length"') == before + 2


RETAINED = ["ret/plain", "ret/a.b", "ret/a b", "ret//x", "ret/中文", "ret/100%=", "ret/"]


def retained_on(port, filt, client_id, wait=1.0):
    c = Client(port, client_id)
    try:
        c.subscribe(filt, qos=1)
        time.sleep(wait)
        return {t: p for t, p, _ in c.received()}
    finally:
        c.close()


def test_retained_messages_are_cluster_wide(cluster):
    """A retained message set on node 1 is sent after a SUBACK on node 3; an empty retained
    payload published on node 2 removes it on every node."""
    pub = Client(cluster.tarq[0].port, "ret-pub")
    for t in RETAINED:
        pub.c.publish(t, ("v:" + t).encode(), 1, retain=True)
    pub.c.publish("ret/q0", b"zero", 0, retain=True)
    deadline = time.monotonic() + 10
    want = {t: ("v:" + t).encode() for t in RETAINED} | {"ret/q0": b"zero"}
    got = {}
    while time.monotonic() < deadline:
        got = retained_on(cluster.tarq[2].port, "ret/#", "ret-sub3", wait=0.3)
        if got == want:
            break
    assert got == want
    pub.close()
    eraser = Client(cluster.tarq[1].port, "ret-eraser")
    eraser.c.publish("ret/a.b", b"", 1, retain=True)
    eraser.c.publish("ret/plain", b"", 0, retain=True)
    time.sleep(0.3)
    eraser.close()
    left = {t: v for t, v in want.items() if t not in ("ret/a.b", "ret/plain")}
    for i in range(3):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            got = retained_on(cluster.tarq[i].port, "ret/#", f"ret-check{i}", wait=0.3)
            if got == left:
                break
        assert got == left, i


def test_qos1_is_not_acknowledged_while_the_log_cannot_keep_it(cluster):
    """With two of the three NATS servers gone the log has no majority: a QoS 1 PUBLISH gets no
    PUBACK (QoS 0 still reaches the local subscribers). Once the servers are back, the messages
    are acknowledged, in the order published, and reach the other nodes."""
    sub = Client(cluster.tarq[2].port, "quorum-sub")
    local = Client(cluster.tarq[0].port, "quorum-local")
    pub = Client(cluster.tarq[0].port, "quorum-pub")
    try:
        sub.subscribe("quorum/#", qos=1)
        local.subscribe("quorum/#", qos=1)
        pub.publish("quorum/warm", "warm", 1)
        assert sub.wait_for(lambda m: len(m) >= 1, 10)
        for n in cluster.nats[1:]:
            n.proc.send_signal(signal.SIGKILL)
            n.proc.wait(10)
        time.sleep(1)
        for k in range(5):
            pub.publish("quorum/x", f"q{k}", 1)
        pub.publish("quorum/zero", "z", 0)
        assert local.wait_for(lambda m: any(t == "quorum/zero" for t, _, _ in m), 5)
        time.sleep(3)
        with pub.lock:
            assert pub.acked == [b"warm"]  # nothing acknowledged that the log does not hold
        for n in cluster.nats[1:]:
            n.start()
        deadline = time.monotonic() + 60
        while len(pub.acked) < 6 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert pub.acked == [b"warm"] + [f"q{k}".encode() for k in range(5)]
        got = sub.wait_for(lambda m: len({p for t, p, _ in m if t == "quorum/x"}) >= 5, 30)
        # Every one arrives; their order in the log is kept only as far as the resends allow
        # (a message refused just before the new leader came can land after a later one).
        assert {p for t, p, _ in got if t == "quorum/x"} == {f"q{k}".encode() for k in range(5)}
    finally:
        sub.close()
        local.close()
        pub.close()


def test_node_killed_under_qos1_load_loses_nothing_acknowledged(cluster):
    """Publishers on node 1 at QoS 1 while node 1 is SIGKILLed: every message node 1 acknowledged
    reaches the subscribers on nodes 2 and 3. A persistent subscriber of node 1 gets, after the
    restart, the messages published on node 2 while node 1 was down: node 1 resumes reading the
    stream where it stopped."""
    subs = [Client(cluster.tarq[i].port, f"kill-sub{i}") for i in (1, 2)]
    persistent = Client(cluster.tarq[0].port, "kill-persistent", clean=False)
    persistent.subscribe("gap/#", qos=1)
    persistent.close()
    time.sleep(0.5)  # the session reaches node 1's state file (persistenceInterval 100 ms)
    for s in subs:
        s.subscribe("load/#", qos=1)
    pubs = [Client(cluster.tarq[0].port, f"kill-pub{k}") for k in range(2)]
    stop = threading.Event()

    def run(k, p):
        n = 0
        deadline = time.monotonic() + 20
        while not stop.is_set() and n < 5000 and time.monotonic() < deadline:
            if not p.c.is_connected():
                break
            p.publish(f"load/{k}", f"{k}-{n}".encode(), 1)
            n += 1
            time.sleep(0.002)
    threads = [threading.Thread(target=run, args=(k, p)) for k, p in enumerate(pubs)]
    for th in threads:
        th.start()
    deadline = time.monotonic() + 20
    while sum(len(p.acked) for p in pubs) < 300 and time.monotonic() < deadline:
        time.sleep(0.01)
    cluster.tarq[0].proc.send_signal(signal.SIGKILL)
    cluster.tarq[0].proc.wait(10)
    stop.set()
    for th in threads:
        th.join(10)
    acked = set()
    for p in pubs:
        with p.lock:
            acked |= set(p.acked)
        p.c.loop_stop()
    assert len(acked) >= 300
    for s in subs:
        got = s.wait_for(lambda m: acked <= {pl for _, pl, _ in m}, timeout=30)
        missing = acked - {pl for _, pl, _ in got}
        assert not missing, f"{len(missing)} acknowledged messages lost, e.g. {sorted(missing)[:5]}"
        # Each publisher's messages arrive in the order published (duplicates aside).
        for k in range(2):
            seq = [int(pl.split(b"-")[1]) for t, pl, _ in got if t == f"load/{k}"]
            firsts = [x for i, x in enumerate(seq) if x not in seq[:i]]
            assert firsts == sorted(firsts)
    # While node 1 is down, node 2 takes messages for node 1's persistent subscriber.
    gap_pub = Client(cluster.tarq[1].port, "gap-pub")
    for k in range(50):
        gap_pub.publish("gap/x", f"g{k}".encode(), 1)
    deadline = time.monotonic() + 10
    while len(gap_pub.acked) < 50 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(gap_pub.acked) == 50
    gap_pub.close()
    cluster.start(0)
    back = Client(cluster.tarq[0].port, "kill-persistent", clean=False)
    try:
        assert back.session_present
        got = back.wait_for(lambda m: len({pl for t, pl, _ in m if t == "gap/x"}) >= 50, timeout=20)
        gap = [pl.decode() for t, pl, _ in got if t == "gap/x"]
        firsts = [x for i, x in enumerate(gap) if x not in gap[:i]]
        assert firsts == [f"g{k}" for k in range(50)]
    finally:
        back.close()
        for s in subs:
            s.close()


def test_nats_server_of_a_node_killed_under_qos1_load(cluster):
    """The NATS server node 2 is connected to is SIGKILLed while node 2's client publishes at
    QoS 1: the MQTT connection stays, node 2 moves to another server, publishing goes on, and
    every acknowledged message reaches the subscriber on node 3."""
    victim = None
    for n in cluster.nats:
        if n.proc.poll() is None and any(c.get("name") == "tarq node2"
                                         for c in n.get("/connz").get("connections", [])):
            victim = n
    assert victim is not None
    sub = Client(cluster.tarq[2].port, "natskill-sub")
    pub = Client(cluster.tarq[1].port, "natskill-pub")
    drops = []
    pub.c.on_disconnect = lambda *a: drops.append(a)
    try:
        sub.subscribe("natskill/#", qos=1)
        n = 0
        killed_at = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and n < 3000:
            pub.publish("natskill/x", f"n{n}", 1)
            n += 1
            time.sleep(0.002)
            if killed_at is None and len(pub.acked) >= 200:
                victim.proc.send_signal(signal.SIGKILL)
                victim.proc.wait(10)
                killed_at = n
            if killed_at is not None and n >= killed_at + 500:
                break
        assert killed_at is not None
        end = time.monotonic() + 30
        while len(pub.acked) < n and time.monotonic() < end:
            time.sleep(0.05)
        with pub.lock:
            acked = set(pub.acked)
        assert len(acked) == n  # everything sent was acknowledged, after the move too
        got = sub.wait_for(lambda m: acked <= {p for _, p, _ in m}, timeout=30)
        missing = acked - {p for _, p, _ in got}
        assert not missing, f"{len(missing)} acknowledged messages lost"
        assert drops == []
    finally:
        sub.close()
        pub.close()
        victim.start()
        assert wait_port(victim.port, 10)
