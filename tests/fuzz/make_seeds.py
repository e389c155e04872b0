#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets topics, acl, url, jwt and http into
tests/fuzz/corpus/<target>/ (the decoders' seeds, corpus/mqtt_decode/ and corpus/ws_frames/,
are kept by hand).
The input formats are described at the top of each target's check (tests/fuzz/<target>.cpp).

    python3 tests/fuzz/make_seeds.py

Inputs that once failed a check are kept beside the seeds under names of their own and are
not touched by this script.
"""
import base64
import hashlib
import hmac
import json
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"

# ---- topics: a program of operations (tests/fuzz/topics.cpp) ----

SUB, QOS, UNSUB, UNSUB_UNKNOWN, MATCH, RETAIN, READ, DROP = range(8)


def text(s):
    b = s.encode() if isinstance(s, str) else s
    if len(b) < 255:
        return bytes([len(b)]) + b
    # A longer text: the length byte 255, then k for a length of 255 + 256 * k.
    extra = len(b) - 255
    assert extra % 256 == 0 and extra < 256 * 256, len(b)
    return bytes([255, extra // 256]) + b


def sub(flt, qos=1, client=0):
    return bytes([SUB, qos, client]) + text(flt)


def match(name, qos=2):
    return bytes([MATCH, qos]) + text(name)


def retain(name, keep=True, qos=1, payload=0x31):
    if keep:
        return bytes([RETAIN, 1, qos, payload]) + text(name)
    return bytes([RETAIN, 0, qos]) + text(name)


def read(flt):
    return bytes([READ]) + text(flt)


def unsub(k):
    return bytes([UNSUB, k])


def unsub_unknown(flt, share=False, client=0):
    return bytes([UNSUB_UNKNOWN, client, 1 if share else 0]) + text(flt)


def qos(k, q):
    return bytes([QOS, k, q])


def drop(client):
    return bytes([DROP, client])


def deep(levels, word="a"):
    return "/".join([word] * levels)


TOPICS = {
    "plain": sub("a/b") + sub("a/+", 2, 1) + sub("#", 0, 2) + sub("a/#", 1, 3) + match("a/b") + match("a")
    + match("/a") + match("b") + unsub(0) + match("a/b") + unsub(0) + match("a/x"),
    "levels": sub("/") + sub("//") + sub("a//b") + sub("a/") + sub("/a/") + sub("+/+/+") + sub("$SYS/#")
    + sub("") + match("") + match("/") + match("a//b") + match("a") + match("x/y/z") + match("$SYS/broker")
    + match("a/+") + match("a/#"),
    "shared": sub("$share/g1/a/#", 1, 0) + sub("$share/g1/a/#", 2, 1) + sub("$share/g2/a/+", 0, 2)
    + sub("$share/g1/a/", 1, 3) + match("a/x") + match("a/x") + match("a/x") + drop(0) + match("a/x")
    + match("a") + drop(1) + drop(3) + match("a/x") + sub("$share/bad name/x") + sub("$share//x")
    + sub("$share/g") + sub("$share/g/") + sub("$share/g/a\nb") + sub("$share/g-_9/x/y") + match("x/y"),
    "retained": retain("a/b") + retain("a/c", payload=0x32) + retain("a") + retain("a/b/c") + read("a/#")
    + read("+/+") + read("#") + read("a/+") + read("+") + retain("a/b", keep=False) + read("#")
    + retain("") + read("") + read("#") + retain("a/", payload=0x33) + read("a") + retain("x/+") + read("x/+")
    + retain("nothing/here", keep=False),
    "refused_leave_no_nodes": sub("a/b+") + sub("a/#/b") + sub("x/y#") + sub("p/q/r/++") + sub("a/b", 3) + retain("p/q+")
    + retain("m/n/#x") + retain("m/n/#x", keep=False) + match("a/b+") + match("a/#/b") + read("a/b+")
    + unsub_unknown("a/b+") + unsub_unknown("k/l") + unsub_unknown("a/b", share=True),
    "qos": sub("t/1", 0) + sub("t/+", 1, 1) + match("t/1", 2) + qos(0, 2) + qos(1, 0) + match("t/1", 2)
    + match("t/1", 1) + match("t/1", 0),
    "unsubscribe": sub("u/1") + sub("u/2", 1, 1) + sub("$share/g/u/+", 1, 2) + unsub(2) + unsub(0)
    + match("u/2") + unsub(0) + unsub_unknown("u/1") + unsub_unknown("u/+", share=True) + match("u/1"),
    "deep": sub(deep(100)) + sub(deep(99) + "/#", 1, 1) + sub("+/" * 50 + "#", 1, 2) + match(deep(100))
    + match(deep(101)) + retain(deep(100)) + read("#") + read(deep(99) + "/+") + unsub(0),
    "long": sub(deep(255 + 256 // 2, "a")[: 255 + 256]) + match(deep(300, "a")[: 255 + 256])
    + retain("x" * (255 + 512)) + read("x" * (255 + 512)),
}

# ---- acl: rule file, NUL, queries of five NUL-separated fields (tests/fuzz/acl.cpp) ----

DEFAULT_RULES = (Path(__file__).resolve().parents[2] / "plugin/auth/authfile/acl.conf").read_text()


def acl(rules, *queries):
    out = rules.encode() + b"\0"
    for q in queries:
        out += b"\0".join(x.encode() for x in q) + b"\0"
    return out


ACL = {
    "default": acl(DEFAULT_RULES, ("2", "d1", "", "10.0.0.1", "dev/d1/temp"), ("1", "d1", "", "127.0.0.1", "#"),
                   ("1", "d1", "", "10.0.0.1", "dev/d2")),
    "placeholders": acl("allow clientid * 3 dev/%c/#\nallow username * 1 user/%u/+,shared/%u\n"
                        "deny username bob 2 #\n",
                        ("2", "d+", "", "", "dev/d+/x"), ("2", "#", "", "", "dev/#"), ("1", "c", "a#", "", "user/a#/x"),
                        ("1", "c", "alice", "", "user/alice/t"), ("2", "c", "bob", "", "x")),
    "malformed": acl("allow clientid * 3 a\nallow nobody * 3 b\n", ("2", "c", "", "", "a")),
    "comments": acl("# c\n; c\n// c\n* c\nallow ip 1.2.3.4 2 a/+/c\n\nallow ip * 3 #\n",
                    ("2", "c", "u", "1.2.3.4", "a/b/c"), ("2", "c", "u", "5.6.7.8", "z")),
    "unicode_space": acl("allow\u3000clientid\u00a0*\t3 \u2003 x/#,y\n\u2028deny ip * 1 #\u205f\n",
                         ("2", "c", "", "", "x/1"), ("1", "c", "", "", "y")),
    "topics": acl("allow clientid * 2 /a/b/,+/x,#\ndeny clientid * 1 a//b\n",
                  ("2", "c", "", "", "/a/b/"), ("2", "c", "", "", "a//b"), ("1", "c", "", "", "+/x"),
                  ("1", "c", "", "", "a/#"), ("3", "c", "", "", "q")),
    "empty": b"\0" + b"1\0c\0u\0ip\0t\0",
}

# ---- url: URL, Location, query, key, value (tests/fuzz/url.cpp) ----


def url(*fields):
    return b"\0".join(f.encode() if isinstance(f, str) else f for f in fields)


URL = {
    "plain": url("http://127.0.0.1:8080/auth?x=1", "/next?y=2", "a=1&b=2&a=3", "username", "alice/lamp"),
    "ipv6": url("https://[::1]:8443/acl", "//other.example/p", "k=%41&k=%2", "topic", "a b+c&d=e"),
    "relative": url("http://h/a/b/c?q", "../up?q#frag", "x;y=1&=&&z", "access", "1"),
    "bad_port": url("http://h:99999/", "http://h:x/", "%zz=1", "k", "%"),
    "userinfo": url("http://u:p@h/p#f", "https://u@h2:1/", "a+b=c+d", "", "\u00e9\u4e2d"),
    "escapes": url("http://h/%2e%2e/x?%zz", "./%00", "k=v%0d%0a", "k\r\n", "\r\nX: y"),
    "schemes": url("HTTPS://Host.Example/", "mailto:x@y", "", "k", ""),
    "controls": url("http://h/\x7f", "\x01", "a=\x00", "k", "v"),
}

# ---- jwt: token, key, claims (tests/fuzz/jwt.cpp) ----

KEY = "tarq-fuzz-key"


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def token(header, claims, key=KEY, alg=hashlib.sha256):
    h = b64(json.dumps(header, separators=(",", ":")).encode())
    c = b64(json.dumps(claims, separators=(",", ":")).encode())
    sig = b64(hmac.new(key.encode(), f"{h}.{c}".encode(), alg).digest())
    return f"{h}.{c}.{sig}"


def jwt(tok, key=KEY, claims="{}"):
    return url(tok, key, claims)


HS256 = {"alg": "HS256", "typ": "JWT"}
JWT = {
    "valid": jwt(token(HS256, {"userId": 2, "username": "alice"}), claims='{"userId":2,"username":"alice"}'),
    "hs512": jwt(token({"alg": "HS512"}, {"a": [1, 2.5, None, True]}, alg=hashlib.sha512), claims='{"x":{"y":[]}}'),
    "none": jwt(b64(b'{"alg":"none"}') + "." + b64(b'{"userId":1,"username":"tarq"}') + ".", claims='{"exp":1}'),
    "wrong_key": jwt(token(HS256, {"userId": 1}, key="other"), claims='{"nbf":9e99}'),
    "expired": jwt(token(HS256, {"exp": 1000, "iat": 1}), claims='{"iat":1,"exp":"x"}'),
    "padded": jwt(token(HS256, {"u": "a"}) + "==", claims='{"<>&":"\\u0000"}'),
    "segments": jwt("a.b", claims="[]"),
    "alg_types": jwt(b64(b'{"alg":["HS256"]}') + "." + b64(b"{}") + ".x", claims='{"k":1e308}'),
}

# ---- http: raw requests (tests/fuzz/http.cpp) ----

ADMIN = "Bearer " + token(HS256, {"userId": 1, "username": "tarq"})
ALICE = "Bearer " + token(HS256, {"userId": 2, "username": "alice"})


def req(method, target, body=None, auth=None, headers=(), close=False):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
    if auth:
        lines.append(f"Authorization: {auth}")
    lines += list(headers)
    b = b""
    if body is not None:
        b = body.encode() if isinstance(body, str) else body
        lines.append("Content-Type: application/json")
        lines.append(f"Content-Length: {len(b)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + b


HTTP = {
    "login": req("POST", "/api/v2/login", '{"username":"alice","password":"alicepw"}')
    + req("POST", "/api/v2/login", '{"username":"alice","password":"x"}')
    + req("POST", "/api/v2/login", '[[[{"username":1}]]]'),
    "topics": req("GET", "/api/v2/topics?offset=0&length=10", auth=ALICE)
    + req("PUT", "/api/v2/topics", '{"name":"kitchen","description":"d"}', ALICE)
    + req("DELETE", "/api/v2/topics/1", auth=ALICE)
    + req("POST", "/api/v2/topics/delByTopicName", '{"topic":"alice/lamp"}', ALICE),
    "messages": req("GET", "/api/v2/messages?topic=alice%2Flamp&offset=0&length=-1", auth=ALICE)
    + req("POST", "/api/v2/messages/getMsgByTopic", '{"topic":"alice/lamp","offset":0,"length":5}', ALICE)
    + req("DELETE", "/api/v2/messages/1", auth=ALICE)
    + req("POST", "/api/v2/messages/delMsgByTopic", '{"topic":"alice/lamp"}', ALICE),
    "projects": req("GET", "/api/v2/projects", auth=ALICE) + req("GET", "/api/v2/projects/1", auth=ALICE)
    + req("PUT", "/api/v2/projects", '{"name":"p","content":"{}"}', ALICE)
    + req("POST", "/api/v2/projects", '{"id":1,"name":"q","content":"[]"}', ALICE)
    + req("DELETE", "/api/v2/projects/1", auth=ALICE),
    "users": req("GET", "/api/v2/users", auth=ADMIN) + req("GET", "/api/v2/users/me", auth=ALICE)
    + req("PUT", "/api/v2/users", '[{"username":"bob","password":"b"}]', ADMIN)
    + req("POST", "/api/v2/users", '{"username":"alice","password":"new"}', ALICE)
    + req("DELETE", "/api/v2/users/2", auth=ADMIN),
    "broker": req("POST", "/api/v2/broker/publish", '{"topic":"alice/lamp","payload":"on","qos":1}', ALICE)
    + req("GET", "/api/v2/broker/info", auth=ALICE) + req("GET", "/api/v2/broker/connections", auth=ADMIN)
    + req("DELETE", "/api/v2/broker/connections/dev1", auth=ADMIN)
    + req("DELETE", "/api/v2/broker/connections/dev%2F1", auth=ALICE),
    "static": req("GET", "/") + req("GET", "/app.js") + req("GET", "/sub") + req("GET", "/sub/?x=1")
    + req("HEAD", "/sub/page.txt") + req("GET", "/favicon.ico") + req("GET", "/no/such/page"),
    "traversal": req("GET", "/../outside/secret.txt") + req("GET", "/%2e%2e/outside/secret.txt")
    + req("GET", "/link-out") + req("GET", "/dir-out/secret.txt") + req("GET", "/sub/..%2f..%2foutside/secret.txt")
    + req("GET", "/%2E%2E%5Coutside%5Csecret.txt") + req("GET", "/api/../outside/secret.txt"),
    "tokens": req("GET", "/api/v2/topics", auth="Bearer x.y.z") + req("GET", "/api/v2/topics")
    + req("GET", "/api/v2/topics", auth="Bearer " + b64(b'{"alg":"none"}') + "." + b64(b'{"userId":1}') + ".")
    + req("GET", "/api/v2/topics", auth="Bearer " + token(HS256, {"userId": 3, "username": "gone"}))
    + req("GET", "/api/v2/topics", auth="Bearer " + token(HS256, {"userId": 1, "username": "tarq", "exp": 5})),
    "cors": req("OPTIONS", "/api/v2/topics", headers=("Origin: http://x", "Access-Control-Request-Method: PUT"))
    + req("GET", "http://127.0.0.1/api/v2/broker/info", auth=ALICE),
    "chunked": b"POST /api/v2/login HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"a\r\n{\"username\r\n1f\r\n\":\"alice\",\"password\":\"alicepw\"}\r\n0\r\n\r\n"
    + req("GET", "/api/v2/topics", auth=ALICE, close=True),
    "sql": req("PUT", "/api/v2/topics", "{\"name\":\"x'; drop table user; --\",\"description\":\"\\\"\"}", ALICE)
    + req("POST", "/api/v2/login", "{\"username\":\"' or 1=1 --\",\"password\":\"x\"}")
    + req("GET", "/api/v2/messages?topic=%27%20or%201%3D1&length=abc&offset=-5", auth=ALICE),
    "bad_requests": b"GET nothing HTTP/1.1\r\nHost: h\r\n\r\n" + b"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n"
    + b"GET / HTTP/1.0\r\n\r\n",
}


def write(target, seeds):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (d / name).write_bytes(data)


if __name__ == "__main__":
    write("topics", TOPICS)
    write("acl", ACL)
    write("url", URL)
    write("jwt", JWT)
    write("http", HTTP)
