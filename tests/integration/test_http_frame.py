"""The HTTP frame of the running binary: middleware chains, the static directory and its
borders, token cases. Raw targets go out unchanged through http.client."""
import http.client
import os
import time

import pytest

from httpapi import Api, make_token
from tarqtest import ADMIN_PASSWORD, Tarq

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
        uid, cv = db.execute("select id, credver from user where username=?", (user,)).fetchone()
    claims = {"userId": uid, "username": user, "cv": cv, "exp": int(time.time()) + 3600}
    return "Bearer " + make_token(claims, key, alg, header)


def test_chains(broker):
    good = token(broker)
    cases = [
        # (method, target, Authorization, status, body or None); no answer carries CORS headers
        # without a list of allowed origins, and a preflight is not answered by itself.
        ("GET", "/", None, 200, INDEX),
        ("GET", "/some/app/route", None, 200, INDEX),
        ("GET", "/favicon.ico", None, 200, INDEX),
        ("GET", "/app.css", None, 200, b"body{}"),
        ("GET", "/api/v2/projects", None, 200, b"a file, not the route"),
        ("GET", "/api/v2/unknown", None, 401, None),
        ("GET", "/api/v2/unknown", good, 404, b"404 page not found"),
        ("DELETE", "/api/v2/topics", good, 404, b"404 page not found"),
        ("GET", "/apix", None, 404, b"404 page not found"),
        ("OPTIONS", "/api/v2/topics", None, 401, '{"code":3,"msg":"没有权限","data":null}'.encode()),
        ("OPTIONS", "/api/v2/topics", good, 404, b"404 page not found"),
        ("GET", "/api/v2/topics", good, 200, None),
    ]
    for method, target, auth, status, body in cases:
        headers = {"Origin": "http://elsewhere.example"}
        if auth:
            headers["Authorization"] = auth
        st, got, data = get(broker, target, method, headers)
        assert st == status, (method, target, data)
        if body is not None:
            assert data == body, (method, target)
        assert not [h for h in got if h.lower().startswith("access-control-")], (method, target, got)
    st, _, data = get(broker, "/api/v2/unknown")
    assert data.decode() == '{"code":3,"msg":"没有权限","data":null}'


def test_login_from_another_origin_gets_no_cors_headers(broker):
    """A page of another origin may send the login, but without CORS headers its script cannot
    read the token."""
    st, got, data = get(broker, "/api/v2/login", "OPTIONS", {
        "Origin": "http://evil.example", "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type"})
    assert st != 204 and not [h for h in got if h.lower().startswith("access-control-")], (st, got)
    c = http.client.HTTPConnection("127.0.0.1", broker.http_port, timeout=10)
    try:
        c.request("POST", "/api/v2/login", body='{"username":"tarq","password":"%s"}' % ADMIN_PASSWORD,
                  headers={"Origin": "http://evil.example", "Content-Type": "text/plain"})
        r = c.getresponse()
        assert r.status == 200 and r.getheader("Access-Control-Allow-Origin") is None, r.getheaders()
        r.read()
    finally:
        c.close()


@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    """Allowed origins and the names the server answers to."""
    d = tmp_path_factory.mktemp("origins")
    (d / "httpsvr" / "static").mkdir(parents=True)
    (d / "httpsvr" / "static" / "index.html").write_bytes(INDEX)
    b = Tarq(d, config={"jwtSecret": "frame-key", "httpAllowedOrigins": ["https://app.example", "http://Dash.example:81"],
                        "httpAllowedHosts": ["broker.example", "127.0.0.1"]})
    b.start()
    yield b
    b.stop()


def test_allowed_origins(guarded):
    good = token(guarded)
    preflight = {"Access-Control-Request-Method": "DELETE", "Access-Control-Request-Headers": "authorization"}
    cases = [
        # (method, Origin, Authorization, status, Access-Control-Allow-Origin or None)
        ("OPTIONS", "https://app.example", None, 204, "https://app.example"),
        ("OPTIONS", "http://dash.example:81", None, 204, "http://dash.example:81"),
        ("GET", "https://app.example", good, 200, "https://app.example"),
        ("OPTIONS", "https://app.example.evil", None, 401, None),
        ("OPTIONS", "http://app.example", None, 401, None),
        ("OPTIONS", "null", None, 401, None),
        ("GET", "https://evil.example", good, 200, None),
        ("GET", None, good, 200, None),
    ]
    for method, origin, auth, status, allowed in cases:
        headers = dict(preflight) if method == "OPTIONS" else {}
        if origin:
            headers["Origin"] = origin
        if auth:
            headers["Authorization"] = auth
        st, got, data = get(guarded, "/api/v2/topics", method, headers)
        assert st == status, (method, origin, st, data)
        assert got.get("Access-Control-Allow-Origin") == allowed, (method, origin, got)
        if allowed:
            assert "Origin" in got.get("Vary", ""), got
            assert got.get("Access-Control-Allow-Credentials") is None, got
            if method == "OPTIONS":
                assert "Authorization" in got["Access-Control-Allow-Headers"], got
                assert "DELETE" in got["Access-Control-Allow-Methods"], got
        else:
            assert not [h for h in got if h.lower().startswith("access-control-")], (method, origin, got)


def test_host_names(guarded):
    port = guarded.http_port
    cases = [
        # (Host, status)
        (f"broker.example:{port}", 200),
        ("BROKER.example", 200),
        (f"127.0.0.1:{port}", 200),
        (f"attacker.example:{port}", 421),
        ("localhost", 421),
        ("broker.example.attacker.example", 421),
        ("", 421),
    ]
    for host, status in cases:
        for target in ("/", "/api/v2/login", "/healthz"):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                c.putrequest("GET", target, skip_host=True)
                c.putheader("Host", host)
                c.endheaders()
                r = c.getresponse()
                data = r.read()
            finally:
                c.close()
            if status == 200:
                assert r.status != 421, (host, target, r.status, data)
            else:
                assert (r.status, data) == (421, b"421 Misdirected Request"), (host, target, r.status, data)
    st, code, _, data = Api(guarded.http).call("GET", "/api/v2/broker/info", token(guarded))
    assert st == 200 and data["http"]["hostsRefused"] == 12, data["http"]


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


def test_precompressed_files_and_cache_headers(broker):
    """A file with a .br or .gz sibling is sent compressed to a client that accepts it; hashed
    assets under assets/ are cached for good, index.html is checked every time."""
    import gzip
    static = broker.dir / "httpsvr" / "static"
    (static / "assets").mkdir(exist_ok=True)
    plain = b"console.log('app');" * 50
    (static / "assets" / "app-3f2a9c.js").write_bytes(plain)
    # gzip writes the time into its header: one compressed copy, compared byte for byte below
    gz = gzip.compress(plain)
    (static / "assets" / "app-3f2a9c.js.gz").write_bytes(gz)
    (static / "assets" / "app-3f2a9c.js.br").write_bytes(b"BROTLI-BYTES")
    (static / "assets" / "style-77aa.css").write_bytes(b"body{}")
    (static / "index.html.gz").write_bytes(gzip.compress(INDEX))
    immutable = "public, max-age=31536000, immutable"
    cases = [
        # (target, Accept-Encoding, body, Content-Encoding, Cache-Control)
        ("/assets/app-3f2a9c.js", None, plain, None, immutable),
        ("/assets/app-3f2a9c.js", "gzip, deflate", gz, "gzip", immutable),
        ("/assets/app-3f2a9c.js", "gzip, deflate, br", b"BROTLI-BYTES", "br", immutable),
        ("/assets/app-3f2a9c.js", "br;q=0, gzip", gz, "gzip", immutable),
        ("/assets/app-3f2a9c.js", "identity", plain, None, immutable),
        ("/assets/style-77aa.css", "gzip, br", b"body{}", None, immutable),
        ("/", "gzip", gzip.compress(INDEX), "gzip", "no-cache"),
        ("/index.html", None, INDEX, None, "no-cache"),
        ("/some/app/route", "gzip", gzip.compress(INDEX), "gzip", "no-cache"),
        ("/app.css", "gzip", b"body{}", None, None),
    ]
    for target, accept, body, encoding, cache in cases:
        st, got, data = get(broker, target, headers={"Accept-Encoding": accept} if accept else {})
        assert st == 200, (target, accept, st)
        if encoding == "gzip":
            assert gzip.decompress(data) == gzip.decompress(body), (target, accept)
        else:
            assert data == body, (target, accept, data[:40])
        assert got.get("Content-Encoding") == encoding, (target, accept, got)
        assert got.get("Cache-Control") == cache, (target, accept, got)
        ctype = got["Content-Type"]
        assert ctype.startswith("text/javascript" if target.endswith(".js") else
                                "text/css" if target.endswith(".css") else "text/html"), (target, ctype)
        if target.startswith("/assets/app") or target in ("/", "/some/app/route", "/index.html"):
            assert "Accept-Encoding" in got.get("Vary", ""), (target, got)
    # the compressed siblings are files of their own too
    st, got, data = get(broker, "/assets/app-3f2a9c.js.gz")
    assert st == 200 and data == gz and got.get("Content-Encoding") is None
    for name in ("assets/app-3f2a9c.js", "assets/app-3f2a9c.js.gz", "assets/app-3f2a9c.js.br",
                 "assets/style-77aa.css", "index.html.gz"):
        (static / name).unlink()
