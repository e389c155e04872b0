"""A password check takes a large block of memory for a moment; the broker must give it back,
not keep one such block per thread that ever checked a password."""
from concurrent.futures import ThreadPoolExecutor

from httpapi import Api
from tarqtest import Tarq

ADMIN_PW = "memory-test-admin"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_password_hashes_do_not_stay_resident(tmp_path):
    with Tarq(tmp_path, config={"workerNum": 4}, env={"TARQ_ADMIN_PASSWORD": ADMIN_PW}) as b:
        api = Api(b.http)
        admin = api.login("tarq", ADMIN_PW)
        before = rss_kib(b.proc.pid)
        users = [{"username": f"mem{i}", "password": f"pw-{i}-long-enough"} for i in range(6)]
        st, code, msg, _ = api.call("PUT", "/api/v2/users", admin, users)
        assert (st, code) == (200, 0), msg
        # Logins side by side, so that several threads check a password.
        with ThreadPoolExecutor(6) as pool:
            tokens = list(pool.map(lambda u: Api(b.http).login(u["username"], u["password"]), users))
        assert all(tokens)
        grown = rss_kib(b.proc.pid) - before
        # Twelve hashes of 19 MiB each went through; what stays must be far less than one.
        assert grown < 12 * 1024, f"resident memory grew by {grown} KiB"
