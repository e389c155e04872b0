"""The state file data/state.db: retained messages survive a clean stop and a SIGKILL (within the
write interval), persistence off keeps nothing, a damaged file is moved aside, a file of a newer
version stops the start."""
import signal
import sqlite3
import subprocess
import time

import pytest

from tarqtest import Tarq


def pub(broker, topic, payload, retain=True, qos=1):
    args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", str(qos), "-t", topic]
    args += ["-n"] if payload == "" else ["-m", payload]
    if retain:
        args.append("-r")
    subprocess.run(args, check=True, timeout=10)


def retained(broker, flt="#", seconds=2):
    """Every retained message under flt, as {topic: payload}, read with mosquitto_sub."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", flt, "-v",
                        "--retained-only", "-W", str(seconds)],
                       capture_output=True, text=True, timeout=seconds + 10)
    out = {}
    for line in r.stdout.splitlines():
        topic, _, payload = line.partition(" ")
        out[topic] = payload
    return out


@pytest.mark.parametrize("stop_sig", [signal.SIGTERM, signal.SIGINT])
def test_retained_survive_a_clean_stop(tmp_path, stop_sig):
    # A long interval: only the flush at the stop writes them.
    cfg = {"persistenceInterval": 60000, "sysInterval": 0}  # no $SYS statistics among the retained
    b = Tarq(tmp_path, config=cfg).start()
    try:
        pub(b, "lamp/1", "on")
        pub(b, "lamp/2", "off", qos=2)
        pub(b, "lamp/3", "gone")
        pub(b, "lamp/3", "")  # removed again
        pub(b, "plain", "not retained", retain=False)
        assert retained(b, seconds=1) == {"lamp/1": "on", "lamp/2": "off"}
    finally:
        assert b.stop(stop_sig) == 0
    with Tarq(tmp_path, config=cfg) as b2:
        assert retained(b2) == {"lamp/1": "on", "lamp/2": "off"}
        b2.wait_log("状态文件已载入")


def test_retained_survive_sigkill_after_the_interval(tmp_path):
    cfg = {"persistenceInterval": 100, "sysInterval": 0}
    b = Tarq(tmp_path, config=cfg).start()
    try:
        for i in range(20):
            pub(b, "dev/%d" % i, "v%d" % i, qos=i % 3)
        time.sleep(1.0)  # ten intervals: every change is written
    finally:
        b.stop(signal.SIGKILL)
    with Tarq(tmp_path, config=cfg) as b2:
        assert retained(b2) == {"dev/%d" % i: "v%d" % i for i in range(20)}


def test_persistence_off_writes_nothing_and_keeps_nothing(tmp_path):
    cfg = {"persistence": False, "sysInterval": 0}
    b = Tarq(tmp_path, config=cfg).start()
    try:
        pub(b, "lamp/1", "on")
        assert retained(b, seconds=1) == {"lamp/1": "on"}
    finally:
        assert b.stop(signal.SIGTERM) == 0
    assert not (tmp_path / "data" / "state.db").exists()
    with Tarq(tmp_path, config=cfg) as b2:
        assert retained(b2, seconds=1) == {}


@pytest.mark.parametrize("content", [b"this is not a database" * 300, b""])
def test_damaged_file_is_moved_aside_and_state_starts_empty(tmp_path, content):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "state.db").write_bytes(content)
    cfg = {"persistenceInterval": 50, "sysInterval": 0}
    with Tarq(tmp_path, config=cfg) as b:
        if content:
            entry = b.wait_log("状态文件损坏，以空状态启动", level="error")[0]
            assert entry["file"] == "data/state.db"
            assert (tmp_path / "data" / "state.db.damaged").read_bytes() == content
        assert retained(b, seconds=1) == {}
        pub(b, "after", "works")
        assert retained(b, seconds=1) == {"after": "works"}
        b.stop(signal.SIGTERM)
    with Tarq(tmp_path, config=cfg) as b2:
        assert retained(b2) == {"after": "works"}


def test_missing_file_is_logged_and_created(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}) as b:
        b.wait_log("状态文件不存在，以空状态启动")
        assert (tmp_path / "data" / "state.db").exists()


def test_file_of_a_newer_version_stops_the_start(tmp_path):
    (tmp_path / "data").mkdir()
    db = sqlite3.connect(tmp_path / "data" / "state.db")
    db.execute("create table retained(topic text primary key, qos integer, payload blob)")
    db.execute("insert into retained values('x', 0, 'y')")
    db.execute("pragma user_version=99")
    db.commit()
    db.close()
    b = Tarq(tmp_path, config={}, wait=False).start()
    assert b.wait_exit(10) != 0
    err = b.stderr()
    assert "newer" in err or "更新版本" in err
    assert "schema version 99" in err
    # The file is left exactly as it was.
    db = sqlite3.connect(tmp_path / "data" / "state.db")
    assert db.execute("pragma user_version").fetchone()[0] == 99
    assert db.execute("select topic from retained").fetchall() == [("x",)]


def retained_topics(path):
    db = sqlite3.connect(path / "data" / "state.db")
    try:
        return sorted(r[0] for r in db.execute("select topic from retained"))
    finally:
        db.close()


def test_sys_statistics_are_not_written_to_the_state_file(tmp_path):
    cfg = {"persistenceInterval": 50, "sysInterval": 1}
    b = Tarq(tmp_path, config=cfg).start()
    try:
        pub(b, "lamp/1", "on")
        # They are retained like mosquitto's, for the subscribers of the running broker.
        deadline = time.monotonic() + 10
        while "$SYS/broker/uptime" not in retained(b, "$SYS/broker/#", seconds=1):
            assert time.monotonic() < deadline, "no retained $SYS statistics"
        time.sleep(0.3)  # several write intervals after a round of statistics
        assert retained_topics(tmp_path) == ["lamp/1"]
    finally:
        assert b.stop(signal.SIGTERM) == 0
    assert retained_topics(tmp_path) == ["lamp/1"]


def test_statistics_kept_by_an_older_file_are_dropped_at_start(tmp_path):
    cfg = {"persistenceInterval": 50, "sysInterval": 0}
    b = Tarq(tmp_path, config=cfg).start()
    try:
        pub(b, "lamp/1", "on")
    finally:
        assert b.stop(signal.SIGTERM) == 0
    db = sqlite3.connect(tmp_path / "data" / "state.db")
    db.execute("insert into retained(topic, qos, payload) values('$SYS/broker/uptime', 0, '99 seconds')")
    db.commit()
    db.close()
    with Tarq(tmp_path, config=cfg) as b2:
        # Not served as if it were this start's own.
        assert retained(b2, "$SYS/#", seconds=1) == {}
        assert retained(b2) == {"lamp/1": "on"}
        b2.stop(signal.SIGTERM)
    assert retained_topics(tmp_path) == ["lamp/1"]
