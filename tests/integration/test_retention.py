"""Retention of stored messages (messageMaxAgeDays, messageMaxRowsPerTopic) by the background
task, with message_count still true; and the administrator's backup, a consistent copy taken
while messages are being stored."""
import sqlite3
import threading
import time

import requests

import mqttraw as m
from httpapi import Api
from tarqtest import ADMIN_PASSWORD, Tarq

DAY = 86400


def rows(db, sql, *args):
    with sqlite3.connect(db) as c:
        return c.execute(sql, args).fetchall()


def insert(db, items):
    """items: (username, topic_name, content, timestamp)."""
    with sqlite3.connect(db) as c:
        c.executemany("insert into message(username,device_id,topic_name,content,timestamp) values(?,?,?,?,?)",
                      [(u, "dev", t, x, ts) for u, t, x, ts in items])


def counts_true(db):
    """message_count agrees with the rows (entries at 0 count as absent)."""
    real = dict(((u, t), n) for u, t, n in
                rows(db, "select username, topic_name, count(*) from message group by username, topic_name"))
    kept = dict(((u, t), n) for u, t, n in rows(db, "select username, topic_name, n from message_count where n > 0"))
    return real == kept and not rows(db, "select 1 from message_count where n < 0")


def wait_for(pred, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.1)


def test_pruning_by_age_in_batches(tmp_path):
    with Tarq(tmp_path, config={"messageMaxAgeDays": 2, "retentionInterval": 1}) as b:
        db = tmp_path / "data/tarq.db"
        now = int(time.time())
        old = [("u1", "u1/a", f"old{i}", now - 3 * DAY - i) for i in range(1200)]  # several batches
        edge = [("u1", "u1/a", "edge", now - 2 * DAY + 3600)]  # inside the two days: stays
        new = [("u2", "u2/b", f"new{i}", now - 60) for i in range(5)]
        insert(db, old[:600] + new + edge + old[600:])
        wait_for(lambda: rows(db, "select count(*) from message")[0][0] == 6)
        assert sorted(r[0] for r in rows(db, "select content from message")) == \
            ["edge"] + [f"new{i}" for i in range(5)]
        assert counts_true(db)
        entries = b.wait_log("按保留设置删除了存储的消息")
        assert sum(e["byAge"] for e in entries) == 1200 and all(e["byRows"] == 0 for e in entries)


def test_pruning_by_rows_per_topic_keeps_the_newest(tmp_path):
    cfg = {"messageMaxRowsPerTopic": 10, "retentionInterval": 1, "plugins": {"bridge": "local"}, "sysInterval": 0}
    with Tarq(tmp_path, config=cfg) as b:
        db = tmp_path / "data/tarq.db"
        now = int(time.time())
        # One topic written by two users (the limit is per topic name), another under the limit.
        items = []
        for i in range(30):
            items.append(("u1" if i % 3 else "u2", "t/a", f"a{i:02d}", now))
        items += [("u1", "t/b", f"b{i}", now) for i in range(7)]
        insert(db, items)
        wait_for(lambda: rows(db, "select count(*) from message where topic_name = 't/a'")[0][0] == 10)
        assert [r[0] for r in rows(db, "select content from message where topic_name = 't/a' order by id")] == \
            [f"a{i:02d}" for i in range(20, 30)]
        assert rows(db, "select count(*) from message where topic_name = 't/b'")[0][0] == 7
        assert counts_true(db)

        # Messages stored by the broker afterwards are held to the limit too.
        api = Api(b.http)
        tok = api.login("tarq", ADMIN_PASSWORD)
        assert api.call("PUT", "/api/v2/topics", tok, {"name": "live", "description": ""})[1] == 0
        s = m.open_session(b, "ret-pub", username="tarq")  # stored under the account that reads them
        for i in range(25):
            s.sendall(m.publish("tarq/live", f"l{i:02d}", qos=1, mid=i + 1))
            assert m.read_packet(s)[0] == 0x40
        wait_for(lambda: rows(db, "select count(*) from message where topic_name = 'tarq/live'")[0][0] == 10)
        assert [r[0] for r in rows(db, "select content from message where topic_name = 'tarq/live' order by id")] == \
            [f"l{i:02d}" for i in range(15, 25)]
        assert counts_true(db)
        # The message API's totals come from message_count and agree.
        st, code, _, data = api.call("POST", "/api/v2/messages/getMsgByTopic", tok, {"topic": "tarq/live"})
        assert (st, code) == (200, 0) and data["total"] == 10 and len(data["messages"]) == 10
        s.close()


def test_defaults_keep_everything(tmp_path):
    with Tarq(tmp_path, config={"sysInterval": 0}) as b:
        db = tmp_path / "data/tarq.db"
        insert(db, [("u", "t/x", "ancient", 1000)] * 3)
        time.sleep(1.5)
        assert rows(db, "select count(*) from message")[0][0] == 3
        assert not b.logs("按保留设置删除了存储的消息")


def test_backup_while_messages_are_stored_is_a_consistent_database(tmp_path):
    with Tarq(tmp_path, config={"plugins": {"bridge": "local"}, "sysInterval": 0}) as b:
        api = Api(b.http)
        tok = api.login("tarq", ADMIN_PASSWORD)
        assert api.call("PUT", "/api/v2/topics", tok, {"name": "bk", "description": ""})[1] == 0
        stop = threading.Event()
        published = []

        def load():
            s = m.open_session(b, "bk-pub")
            mid = 0
            deadline = time.monotonic() + 60
            while not stop.is_set() and time.monotonic() < deadline and mid < 50000:
                batch = []
                for _ in range(20):
                    mid += 1
                    batch.append(m.publish("tarq/bk", f"v{mid}", qos=1, mid=mid % 65535 + 1))
                s.sendall(b"".join(batch))
                for _ in range(20):
                    assert m.read_packet(s)[0] == 0x40
                published.append(mid)
            s.close()

        t = threading.Thread(target=load, daemon=True)
        t.start()
        try:
            wait_for(lambda: published and published[-1] >= 200)
            sizes = []
            for k in range(3):
                r = requests.get(b.http + "/api/v2/admin/backup", headers={"Authorization": tok}, timeout=60)
                assert r.status_code == 200, r.text[:200]
                assert r.headers["Content-Type"] == "application/vnd.sqlite3"
                assert r.headers["Content-Disposition"].startswith('attachment; filename="tarq-')
                copy = tmp_path / f"copy{k}.db"
                copy.write_bytes(r.content)
                with sqlite3.connect(copy) as c:
                    assert c.execute("pragma integrity_check").fetchall() == [("ok",)]
                    assert c.execute("pragma journal_mode").fetchone()[0] == "delete"
                    n = c.execute("select count(*) from message where topic_name = 'tarq/bk'").fetchone()[0]
                    counted = c.execute("select n from message_count where topic_name = 'tarq/bk'").fetchone()[0]
                    assert n == counted > 0  # one moment of the file: rows and their count agree
                    assert c.execute("select count(*) from user where username = 'tarq'").fetchone()[0] == 1
                sizes.append(n)
                time.sleep(0.2)
            assert sizes == sorted(sizes)
        finally:
            stop.set()
            t.join(60)
        # Nothing is left behind in data/.
        assert sorted(p.name for p in (tmp_path / "data").iterdir() if p.name.startswith(".backup")) == []


def test_backup_is_for_the_administrator(tmp_path):
    with Tarq(tmp_path, config={}) as b:
        api = Api(b.http)
        admin = api.login("tarq", ADMIN_PASSWORD)
        assert api.call("PUT", "/api/v2/users", admin, [{"username": "alice", "password": "pw"}])[1] == 0
        alice = api.login("alice", "pw")
        assert api.call("GET", "/api/v2/admin/backup", alice)[:3] == (401, 1, "没有权限")
        st, code, _, _ = api.call("GET", "/api/v2/admin/backup")
        assert st == 401 and code != 0
