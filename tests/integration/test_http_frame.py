"""The HTTP frame of the running binary: middleware chains, the static directory and its
borders, token cases. Raw targets go out unchanged through http.client."""
import http.client
import os

import pytest

from httpapi import Api, make_token
from tarqtest import Tarq

INDEX = b"<html>the app</html>"


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    d = tmp_path_factory.mktemp("frame")
    static = d / "httpsvr" / "static"
    (static / "api" / "v2").mkdir(parents=True)
    (static / "index.html").write_bytes(INDEX)
    (static / "api" / "v2" / "projects").write_bytes(b"a file, not the route")
    (static / "app.css").write_bytes(b"body{}")
    (d / "secret.txt").write_bytes(b"SECRET")
    os.symlink(d / "secret.txt", static / "out-link")
    os.symlink(d, static / "out-dir")
    b = Tarq(d, config={"jwtSecret": "frame-key"})
    b.start()
    yield b
    b.stop()


def get(broker, target, method="GET", headers=None):
    c = http.client.HTTPConnection("127.0.0.1", broker.http_port, timeout=10)
    try:
        c.request(method, target, headers=headers or {})
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        c.close()


def token(broker, user="tarq", key="frame-key", alg="HS256", header=None):
    with broker.db() as db:
        uid = db.execute("select id from user where username=?", (user,)).fetchone()[0]
    return "Bearer " + make_token({"userId": uid, "username": user}, key, alg, header)


def test_chains(broker):
    good = token(broker)
    cases = [
        # (method, target, Authorization, status, body or None, CORS headers)
        ("GET", "/", None, 200, INDEX, False),
        ("GET", "/some/app/route", None, 200, INDEX, False),
        ("GET", "/favicon.ico", None, 200, INDEX, False),
        ("GET", "/app.css", None, 200, b"body{}", False),
        ("GET", "/api/v2/projects", None, 200, b"a file, not the route", False),
        ("GET", "/api/v2/unknown", None, 401, None, True),
        ("GET", "/api/v2/unknown", good, 404, b"404 page not found", True),
        ("DELETE", "/api/v2/topics", good, 404, b"404 page not found", True),
        ("GET", "/apix", None, 404, b"404 page not found", True),
        ("OPTIONS", "/api/v2/topics", None, 204, b"", True),
        ("GET", "/api/v2/topics", good, 200, None, True),
    ]
    for method, target, auth, status, body, cors in cases:
        st, headers, data = get(broker, target, method, {"Authorization": auth} if auth else {})
        assert st == status, (method, target, data)
        if body is not None:
            assert data == body, (method, target)
        assert ("Access-Control-Allow-Origin" in headers) == cors, (method, target, headers)
    st, _, data = get(broker, "/api/v2/unknown")
    assert data.decode() == '{"code":3,"msg":"没有权限","data":null}'


def test_static_directory_has_no_way_out(broker):
    for target in ("/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/app%2F..%2F..%2Fsecret.txt",
                   "/out-link", "/out-dir/secret.txt", "/out-dir/", "/%2Fetc%2Fpasswd"):
        st, _, data = get(broker, target)
        assert b"SECRET" not in data and b"root:" not in data, target
        assert (st, data) == (200, INDEX) or st == 400, (target, st, data[:80])


def test_token_cases(broker):
    api = Api(broker.http)
    cases = [
        (None, 401, 3),
        ("Bearer garbage", 401, 2),
        (token(broker, key="another-key"), 401, 2),
        (token(broker, alg="HS512"), 200, 0),
        (token(broker, alg="none", header={"alg": "none", "typ": "JWT"}), 401, 2),
    ]
    for auth, status, code in cases:
        st, c, _, _ = api.call("GET", "/api/v2/users/me", auth)
        assert (st, c) == (status, code), auth
    assert any(e.get("error") == "意外的签名方法: none" and e.get("logger") == "httpserver"
               for e in broker.logs("jwt验证错误"))
