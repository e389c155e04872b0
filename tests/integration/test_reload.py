"""SIGHUP: the authfile rules and the authhttp settings are read again while connections stay;
a file with errors is refused with a log line and the rules in force stay."""
import json
import signal

import mqttraw as m
from tarqtest import ADMIN_PASSWORD, Tarq
from test_auth_http import Service

RELOADED = "已重新加载认证文件"
REFUSED = "重新加载认证文件失败，继续使用原有规则"

FIRST = """allow username dev 2 a/#
allow username watch 1 #
"""
SECOND = """allow username dev 2 b/#
allow username watch 1 #
"""


def hup(broker, msg, count):
    broker.proc.send_signal(signal.SIGHUP)
    return broker.wait_log(msg, count=count)[-1]


def publish_reaches(pub, watch, topic, mid):
    """Publishes at QoS 1 and tells whether the watcher receives it (the PUBACK comes either way:
    a refused PUBLISH is acknowledged and dropped; a PINGREQ marks its end)."""
    pub.sendall(m.publish(topic, "x", qos=1, mid=mid))
    pub.sendall(m.PINGREQ)
    acked = False
    while True:
        first, body = m.read_packet(pub)
        if first == 0xD0:
            break
        assert (first, body) == (0x40, bytes([0, mid]))
        acked = True
    watch.sendall(m.PINGREQ)
    got = []
    while True:
        first, body = m.read_packet(watch)
        if first == 0xD0:
            break
        got.append(m.parse_publish(first, body)["topic"])
    assert acked
    return topic in got


def test_changed_and_broken_acl_file(tmp_path):
    acl = tmp_path / "plugin/auth/authfile/acl.conf"
    acl.parent.mkdir(parents=True)
    acl.write_text(FIRST)
    with Tarq(tmp_path, config={"plugins": {"auth": "authfile"}, "sysInterval": 0}) as b:
        watch = m.open_session(b, "watch-1", username="watch")
        watch.sendall(m.subscribe(1, ("a/1", 0), ("b/1", 0)))
        assert m.read_packet(watch) == (0x90, b"\x00\x01\x00\x00")
        pub = m.open_session(b, "dev-1", username="dev")
        assert publish_reaches(pub, watch, "a/1", 1)
        assert not publish_reaches(pub, watch, "b/1", 2)

        acl.write_text(SECOND)
        entry = hup(b, RELOADED, 1)
        assert entry["provider"] == "authfile" and entry["file"].endswith("acl.conf")
        # The same connections, the new rules.
        assert not publish_reaches(pub, watch, "a/1", 3)
        assert publish_reaches(pub, watch, "b/1", 4)

        broken = SECOND + "allow username dev 2\n"  # four fields: the whole file is refused
        acl.write_text(broken)
        entry = hup(b, REFUSED, 1)
        assert entry["level"] == "error" and entry["provider"] == "authfile"
        assert entry["error"] == '"allow username dev 2" format is error'
        assert publish_reaches(pub, watch, "b/1", 5)  # the rules in force stayed
        assert not publish_reaches(pub, watch, "a/1", 6)

        acl.unlink()
        entry = hup(b, REFUSED, 2)
        assert "acl.conf" in entry["error"] or "No such file" in entry["error"]
        assert publish_reaches(pub, watch, "b/1", 7)

        acl.write_text(FIRST)
        hup(b, RELOADED, 2)
        assert publish_reaches(pub, watch, "a/1", 8)
        assert len(b.logs("读取连接信息")) == 2  # nobody had to connect again
        assert b.proc.poll() is None
        pub.close()
        watch.close()


def test_changed_and_broken_authhttp_settings(tmp_path):
    yes = Service(lambda *a: 200)
    no = Service(lambda *a: 403)
    with yes, no:
        settings = tmp_path / "plugin/auth/authhttp/http.json"
        settings.parent.mkdir(parents=True)
        settings.write_text(json.dumps({"auth": yes.url("/auth"), "acl": yes.url("/acl")}))
        with Tarq(tmp_path, config={"plugins": {"auth": "authhttp"}, "sysInterval": 0}) as b:
            first = m.open_session(b, "h-1", username="u", password="p")
            settings.write_text(json.dumps({"auth": no.url("/auth"), "acl": no.url("/acl")}))
            entry = hup(b, RELOADED, 1)
            assert entry["provider"] == "authhttp" and entry["file"].endswith("http.json")

            # New connections ask the new service, also a user the old one had just allowed
            # (its remembered answer went with the old settings).
            s = b.connect()
            s.sendall(m.connect("h-2", username="u", password="p"))
            assert m.read_packet(s) == (0x20, b"\x00\x05")
            s.close()
            assert len(no.seen("POST")) == 1
            # The connection made before stays.
            first.sendall(m.PINGREQ)
            assert m.read_packet(first)[0] == 0xD0

            settings.write_text('{"auth": ')  # not JSON
            entry = hup(b, REFUSED, 1)
            assert entry["provider"] == "authhttp" and entry["error"]
            s = b.connect()
            s.sendall(m.connect("h-3", username="u", password="p"))
            assert m.read_packet(s) == (0x20, b"\x00\x05")  # still the second service
            s.close()
            assert len(no.seen("POST")) == 2
            assert len(yes.seen("POST")) == 1
            first.close()


def test_reload_without_files_to_read(tmp_path):
    with Tarq(tmp_path, config={"plugins": {"auth": "authlocal"}}) as b:
        s = m.open_session(b, "x", username="tarq", password=ADMIN_PASSWORD)
        b.proc.send_signal(signal.SIGHUP)
        entry = b.wait_log("收到重新加载信号，没有需要重新读取的认证文件")[-1]
        assert entry["provider"] == "authlocal"
        s.sendall(m.PINGREQ)
        assert m.read_packet(s)[0] == 0xD0
        assert b.proc.poll() is None
        s.close()
