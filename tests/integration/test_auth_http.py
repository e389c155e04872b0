"""The HTTP authentication provider ("authhttp") against a small HTTP service started by the test:
the exact requests, status 200 as the only yes, the cache with a short lifetime, the settings file,
and a slow service answer that holds up only the client that waits for it."""
import json
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import pytest

import mqttraw as m
from tarqtest import Tarq, free_port


class Service:
    """The outside authentication service. decide(method, path, query, body) -> status."""

    def __init__(self, decide=None):
        self.requests = []
        self.lock = threading.Lock()
        self.decide = decide or (lambda *a: 200)
        svc = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _answer(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n).decode() if n else ""
                parts = urlsplit(self.path)
                rec = {"method": self.command, "path": parts.path, "query": parts.query, "body": body,
                       "content_type": self.headers.get("Content-Type"),
                       "content_length": self.headers.get("Content-Length")}
                with svc.lock:
                    svc.requests.append(rec)
                status = svc.decide(self.command, parts.path, parts.query, body)
                self.send_response(status)
                payload = b"" if status in (204, 304) else b"answer body is ignored"
                if payload:
                    self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = _answer
            do_POST = _answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def seen(self, method=None):
        with self.lock:
            return [r for r in self.requests if method is None or r["method"] == method]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def start(tmp_path, settings, **config):
    cfg = {"plugins": {"auth": "authhttp"}, "workerNum": 1024}
    cfg.update(config)
    b = Tarq(tmp_path, config=cfg)
    f = b.dir / "plugin" / "auth" / "authhttp" / "http.json"
    f.parent.mkdir(parents=True, exist_ok=True)
    if settings is None:
        f.unlink(missing_ok=True)
    else:
        f.write_text(settings if isinstance(settings, str) else json.dumps(settings))
    return b


def publish_allowed(b, sock, topic, mid):
    """Publishes at QoS 1; True when the gate allowed it. A refused PUBLISH is acknowledged too
    and dropped: the refusal is told by the gate's log line, written before the PUBACK."""
    refused = lambda: [e for e in b.logs("发布主题身份验证失败") if e.get("TopicName") == topic]  # noqa: E731
    before = len(refused())
    sock.sendall(m.publish(topic, b"x", qos=1, mid=mid) + m.PINGREQ)
    acked = False
    while True:
        first, body = m.read_packet(sock, timeout=15)
        if first == 0x40 and body == struct.pack(">H", mid):
            acked = True
        elif first == 0xD0:
            assert acked, "every QoS 1 PUBLISH is acknowledged, allowed or not"
            return len(refused()) == before


def test_requests_and_answers(tmp_path):
    def decide(method, path, query, body):
        if method == "POST":
            return {"username=u+v": 200, "username=no": 403, "username=created": 201,
                    "username=empty": 204}[body.rsplit("&", 1)[1]]
        return 200 if "topic=a%2Fb" in query or "topic=" in query.split("&") else 403

    with Service(decide) as svc:
        b = start(tmp_path, {"AUTH": svc.url("/auth"), "acl": svc.url("/acl?x=1")})
        with b:
            s, rc = m.connack(b, "c", username="u v", password="p&q")
            assert rc == 0
            post = svc.seen("POST")[0]
            assert post["path"] == "/auth"
            assert post["body"] == "clientid=c&password=p%26q&username=u+v"
            assert post["content_type"] == "application/x-www-form-urlencoded"
            assert post["content_length"] == str(len(post["body"]))

            for user, want in (("no", 5), ("created", 5), ("empty", 5)):
                _, rc = m.connack(b, "c-" + user, username=user, password="pw")
                assert rc == want, user

            assert publish_allowed(b, s, "a/b", 1)
            get = svc.seen("GET")[0]
            assert get["path"] == "/acl"
            assert get["query"] == "access=2&topic=a%2Fb&username=u+v&x=1"
            assert get["body"] == "" and get["content_length"] is None

            assert not publish_allowed(b, s, "a/c", 2)  # answered 403
            # a shared subscription is asked about its inner filter; an empty one is refused
            # before any question
            asked = len(svc.seen("GET"))
            s.sendall(m.subscribe(3, ("$share/g1/a/b", 1), ("$share/g1/", 1), ("$share/g.1/a/b", 1)))
            first, body = m.read_packet(s)
            assert (first, body) == (0x90, b"\x00\x03\x01\x80\x80"), body
            queries = [r["query"] for r in svc.seen("GET")[asked:]]
            assert queries == ["access=1&topic=a%2Fb&username=u+v&x=1"]
            s.close()


def test_cache_lifetime_from_the_settings(tmp_path):
    with Service() as svc:
        b = start(tmp_path, {"auth": svc.url("/auth"), "acl": svc.url("/acl"), "cacheSeconds": 1})
        with b:
            for cid in ("c1", "c2"):  # another client identifier: answered from the cache
                s, rc = m.connack(b, cid, username="u", password="pw")
                assert rc == 0
                s.close()
            assert len(svc.seen("POST")) == 1
            s, rc = m.connack(b, "c3", username="u", password="other")  # another password: asked
            assert rc == 0
            assert len(svc.seen("POST")) == 2
            time.sleep(1.3)
            s2, rc = m.connack(b, "c4", username="u", password="other")  # expired: asked again
            assert rc == 0
            assert len(svc.seen("POST")) == 3

            for i, topic in enumerate(("t/a", "t/b", "t/a", "t/a"), start=1):
                assert publish_allowed(b, s2, topic, i)
            assert [r["query"].split("&")[1] for r in svc.seen("GET")] == ["topic=t%2Fa", "topic=t%2Fb", "topic=t%2Fa"]
            s.close(), s2.close()


def test_unreachable_service_refuses_and_logs(tmp_path):
    dead = f"http://127.0.0.1:{free_port()}"
    b = start(tmp_path, {"auth": dead + "/auth", "acl": dead + "/acl"})
    with b:
        _, rc = m.connack(b, "c", username="u", password="p")
        assert rc == 5
        entry = b.wait_log("request super: ")[0]
        assert entry["logger"] == "authhttp" and entry["level"] == "error"
        assert "/auth" in entry["error"]


@pytest.mark.parametrize("settings,msg", [(None, "读取配置文件错误: "), ('{"auth": 7}', "拆箱配置文件错误: ")])
def test_settings_that_cannot_be_used_stop_the_start(tmp_path, settings, msg):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authhttp"}}, wait=False)
    f = b.dir / "plugin" / "auth" / "authhttp" / "http.json"
    if settings is None:
        f.unlink(missing_ok=True)
    else:
        f.write_text(settings)
    b.start()
    assert b.wait_exit(15) == 1
    fatal = b.logs(msg, "fatal")
    assert len(fatal) == 1 and fatal[0]["logger"] == "authhttp", b.stderr()


def test_slow_service_holds_up_only_the_waiting_clients(tmp_path):
    """Two clients' topic checks hang in the service; the others keep publishing at QoS 1 and get
    every PUBACK meanwhile. Client identifiers are chosen to have distinct workers (xxHash64 mod
    1024): slow-1 654, slow-2 169, fast-1..4: 436 605 624 813."""
    release = threading.Event()

    def decide(method, path, query, body):
        if method == "GET" and "username=slow" in query:
            release.wait(8)
        return 200

    with Service(decide) as svc:
        b = start(tmp_path, {"auth": svc.url("/auth"), "acl": svc.url("/acl")})
        with b:
            slow = [m.open_session(b, f"slow-{i}", username=f"slow{i}", password="p") for i in (1, 2)]
            fast = [m.open_session(b, f"fast-{i}", username=f"fast{i}", password="p") for i in range(1, 5)]
            for s in slow:
                s.sendall(m.publish("slow/t", b"x", qos=1, mid=1))
            deadline = time.monotonic() + 5
            while len([r for r in svc.seen("GET") if "username=slow" in r["query"]]) < 2:
                assert time.monotonic() < deadline, svc.seen()
                time.sleep(0.02)

            for round_ in range(1, 21):
                for i, s in enumerate(fast):
                    s.sendall(m.publish(f"fast/{i}", b"y", qos=1, mid=round_))
                for s in fast:
                    first, body = m.read_packet(s, timeout=5)
                    assert (first, body) == (0x40, struct.pack(">H", round_))
            assert not release.is_set()  # every fast PUBACK came while the slow checks hung

            release.set()
            for s in slow:
                first, body = m.read_packet(s, timeout=10)
                assert (first, body) == (0x40, b"\x00\x01")
            for s in slow + fast:
                s.close()
