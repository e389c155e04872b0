"""Runs the real tarq binary in a fresh working directory for process tests.

    with Tarq(tmp_path, config={"workerNum": 4}) as b:   # ports are picked and filled in
        sock = b.connect()                                 # raw TCP to the MQTT port
        ...
        b.wait_log("读取连接信息")

The working directory gets data/, plugin/ and httpsvr/static as the binary expects them
beside itself. Every wait is bounded.
"""
import fcntl
import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

SOURCE = Path(os.environ.get("TARQ_SOURCE", Path(__file__).resolve().parents[2]))
BINARY = Path(os.environ.get("TARQ_BINARY", SOURCE / "build" / "tarq"))


# Ports for brokers under test come from below the ephemeral range (32768-60999 on Linux), so
# that no outgoing connection of another program takes one between the choice and the broker's
# bind. Test processes running side by side (ctest -j, other checkouts) claim each port with an
# exclusive lock on a file named after it; the kernel drops the lock when the process ends, so
# a claim never outlives its owner and nothing needs cleaning up. A process never hands out the
# same port twice.
PORT_LOW, PORT_HIGH = 20000, 32000
_PORT_DIR = Path(tempfile.gettempdir()) / "tarq-test-ports"
_claims = {}  # port -> open file holding its lock
_next = itertools.count((os.getpid() * 7919) % (PORT_HIGH - PORT_LOW))


def _bindable(port):
    for host in ("0.0.0.0", "127.0.0.1"):
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                return False
    return True


def _claim(port):
    _PORT_DIR.mkdir(mode=0o777, exist_ok=True)
    path = _PORT_DIR / str(port)
    try:
        f = open(path, "a")
    except OSError:
        return False
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _claims[port] = f
    return True


def free_port():
    """A loopback port no other test process holds and nothing listens on."""
    span = PORT_HIGH - PORT_LOW
    for _ in range(span):
        port = PORT_LOW + next(_next) % span
        if port in _claims or not _claim(port):
            continue
        if _bindable(port):
            return port
    raise RuntimeError("no free port between %d and %d" % (PORT_LOW, PORT_HIGH))


ADDRESS_IN_USE = "address already in use"


def wait_port(port, timeout=10.0, host="127.0.0.1"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class PortTaken(RuntimeError):
    pass
# The administrator's password of a broker started here (TARQ_ADMIN_PASSWORD), unless a test
# chooses otherwise: the documented default "plumtea" limits the account until it is changed,
# which the tests of that rule start with on purpose (env={"TARQ_ADMIN_PASSWORD": ""}).
ADMIN_PASSWORD = "tarq-test-admin-pw"


class Tarq:
    """One broker process. config=None runs without a configuration file (args only)."""

    def __init__(self, workdir, config=None, args=None, env=None, data_dir=True,
                 auto_ports=True, wait=True):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        if data_dir:
            (self.dir / "data").mkdir(exist_ok=True)
        for rel in ("httpsvr/static", "plugin/auth/authfile", "plugin/auth/authhttp"):
            dst = self.dir / rel
            if not dst.exists():
                dst.parent.mkdir(parents=True, exist_ok=True)
                src = SOURCE / rel
                if src.exists():
                    shutil.copytree(src, dst)
                else:
                    dst.mkdir(parents=True)
        self.config = dict(config) if config is not None else None
        self.auto_keys = []  # ports picked here, which a start may pick again
        if self.config is not None and auto_ports:
            self.config.setdefault("host", "127.0.0.1")
            for key in ("port", "httpPort"):
                if key not in self.config:
                    self.config[key] = str(free_port())
                    self.auto_keys.append(key)
        self.args = list(args or [])
        self.env = dict(os.environ)
        self.env.setdefault("TARQ_ADMIN_PASSWORD", ADMIN_PASSWORD)
        self.env.update(env or {})
        self.wait = wait
        self.proc = None
        self.stdout_path = self.dir / "stdout.txt"
        self.stderr_path = self.dir / "stderr.txt"

    # ports from the configuration (None when not configured)
    def _port(self, key):
        if self.config is None:
            return None
        v = self.config.get(key)
        return int(v) if v else None

    @property
    def port(self):
        return self._port("port")

    @property
    def http_port(self):
        return self._port("httpPort")

    @property
    def ws_port(self):
        return self._port("wsPort")

    @property
    def tls_port(self):
        return self._port("tlsPort")

    @property
    def http(self):
        return f"http://127.0.0.1:{self.http_port}"

    def start(self, attempts=3):
        """Starts the broker and waits for its ports. When a port it picked itself was taken by
        a program outside the tests meanwhile ("address already in use"), it starts again on
        fresh ones."""
        for attempt in range(attempts):
            try:
                return self._start_once()
            except PortTaken:
                if attempt + 1 == attempts:
                    raise
                for key in self.auto_keys:
                    self.config[key] = str(free_port())

    def _start_once(self):
        args = [str(BINARY)]
        if self.config is not None:
            (self.dir / "config.json").write_text(json.dumps(self.config))
            args += ["-c", "config.json"]
        args += self.args
        self.proc = subprocess.Popen(args, cwd=self.dir, env=self.env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=open(self.stdout_path, "wb"),
                                     stderr=open(self.stderr_path, "wb"))
        if self.wait:
            deadline = time.monotonic() + 10
            for p in (self.port, self.http_port, self.ws_port, self.tls_port):
                while p and not wait_port(p, timeout=0.2):
                    err = self.stderr()
                    if self.auto_keys and ADDRESS_IN_USE in err.lower():
                        self.stop()
                        raise PortTaken(err)
                    if time.monotonic() > deadline or self.proc.poll() is not None:
                        self.stop()
                        raise RuntimeError(f"port {p} did not open\n{err}")
            # A program that listens on a port taken meanwhile answers in the broker's place.
            if self.auto_keys and ADDRESS_IN_USE in self.stderr().lower():
                self.stop()
                raise PortTaken(self.stderr())
        return self

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return self.proc.returncode if self.proc else None

    def wait_exit(self, timeout=10):
        return self.proc.wait(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # output
    def stdout(self):
        return self.stdout_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def log_entries(self):
        out = []
        for line in self.stderr().splitlines():
            line = line.strip()
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def logs(self, msg=None, level=None):
        return [e for e in self.log_entries()
                if (msg is None or e.get("msg") == msg) and (level is None or e.get("level") == level)]

    def wait_log(self, msg, count=1, timeout=10.0, level=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.logs(msg, level)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError(f"log {msg!r} x{count} not seen in {timeout}s\n{self.stderr()[-4000:]}")

    def wait_stdout(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stdout():
                return True
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not on stdout in {timeout}s\n{self.stdout()[-4000:]}")

    # clients
    def connect(self, port=None, timeout=5.0):
        s = socket.create_connection(("127.0.0.1", port or self.port), timeout=timeout)
        s.settimeout(timeout)
        return s

    def open_files(self):
        """How many file descriptors the broker process holds now."""
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def db(self):
        import sqlite3
        return sqlite3.connect(self.dir / "data" / "tarq.db")


def recv_exact(sock, n, timeout=5.0):
    """Reads exactly n bytes or raises (b'' tail means the peer closed)."""
    sock.settimeout(timeout)
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError(f"closed after {len(buf)} of {n} bytes: {buf!r}")
        buf += chunk
    return buf


def is_closed(sock, timeout=5.0):
    """True when the peer closes the connection (EOF or reset) within timeout."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
