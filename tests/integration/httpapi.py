"""A small client of the HTTP API for the process tests, and tokens made independently of the
server (hmac + base64 of Python's standard library)."""
import base64
import hashlib
import hmac
import json

import requests


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(claims, key, alg="HS256", header=None):
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}.get(alg)
    head = header if header is not None else {"alg": alg, "typ": "JWT"}
    signing = b64url(json.dumps(head, separators=(",", ":")).encode()) + "." + \
        b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = hmac.new(key.encode(), signing.encode(), digest).digest() if digest else b""
    return signing + "." + b64url(sig)


class Api:
    def __init__(self, base):
        self.base = base
        self.s = requests.Session()

    def raw(self, method, path, token=None, body=None, params=None, headers=None):
        h = dict(headers or {})
        if token is not None:
            h["Authorization"] = token
        data = body
        if body is not None and not isinstance(body, (str, bytes)):
            data = json.dumps(body)
            h.setdefault("Content-Type", "application/json")
        return self.s.request(method, self.base + path, data=data, params=params, headers=h,
                              timeout=10, allow_redirects=False)

    def call(self, method, path, token=None, body=None, params=None):
        """(status, code, msg, data); code is None when the body is not an envelope."""
        r = self.raw(method, path, token, body, params)
        try:
            j = r.json()
        except ValueError:
            return r.status_code, None, r.text, None
        return r.status_code, j.get("code"), j.get("msg"), j.get("data")

    def login(self, username, password):
        st, code, msg, data = self.call("POST", "/api/v2/login",
                                        body={"username": username, "password": password})
        assert (st, code) == (200, 0), (st, code, msg)
        return data["token"]


def admin_login(api):
    """The administrator's token, on a broker that tarqtest started with its administrator
    password (TARQ_ADMIN_PASSWORD)."""
    from tarqtest import ADMIN_PASSWORD
    return api.login("tarq", ADMIN_PASSWORD)


def add_user(api, admin, username, password):
    """Creates an account with the administrator's token and answers the account's token."""
    st, code, msg, data = api.call("PUT", "/api/v2/users", admin, [{"username": username, "password": password}])
    assert (st, code, data) == (200, 0, 1), (st, code, msg, data)
    return api.login(username, password)
