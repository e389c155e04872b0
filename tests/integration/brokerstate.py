"""What a process test can read about a running broker from outside: its counters (GET /metrics), its
status (GET /api/v2/broker/info as the administrator) and its resident memory (/proc)."""
import os
import time

from httpapi import Api

ADMIN_PASSWORD = "state-admin-pw"
ENV = {"TARQ_ADMIN_PASSWORD": ADMIN_PASSWORD}


class State:
    """Start the broker with env=ENV (the administrator's password is then known)."""

    def __init__(self, broker):
        self.broker = broker
        self.api = Api(broker.http)
        self.token = None

    def info(self):
        if self.token is None:
            self.token = self.api.login("tarq", ADMIN_PASSWORD)
        st, code, msg, data = self.api.call("GET", "/api/v2/broker/info", self.token)
        assert (st, code) == (200, 0), (st, code, msg)
        return data

    def counter(self, name, reason=None):
        """The value of one sample of GET /metrics (0 when absent)."""
        want = name if reason is None else '%s{reason="%s"}' % (name, reason)
        res = self.api.raw("GET", "/metrics")
        assert res.status_code == 200, res.status_code
        for line in res.text.splitlines():
            if line.startswith("#"):
                continue
            key, _, value = line.rpartition(" ")
            if key == want:
                return int(float(value))
        return 0

    def wait_counter(self, name, at_least, reason=None, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            value = self.counter(name, reason)
            if value >= at_least or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def rss_kb(self):
        """Resident memory in kB, as the broker would hold it unsanitized. Under ThreadSanitizer
        (scripts/test.sh --sanitize=thread sets TARQ_SANITIZER) every byte the broker touches has
        four bytes of shadow beside it, and every heap byte half a byte of metadata: the figure
        is divided by five, so that the same bounds on growth hold."""
        with open("/proc/%d/status" % self.broker.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    kb = int(line.split()[1])
                    return kb // 5 if os.environ.get("TARQ_SANITIZER") == "thread" else kb
        raise AssertionError("no VmRSS")
