"""Secrets of an installation: the token signing key generated at first start and kept in
data/, the order of the configured, environment and generated keys, the slow-down of repeated
failed logins, and the warning about the administrator's default password."""
import os
import stat
import threading
import time

import pytest
import requests

from httpapi import Api, make_token
from tarqtest import ADMIN_PASSWORD, Tarq

# The key that every installation used to sign its tokens with when none was configured.
SHARED_OLD_KEY = "quokkas4817"
NO_ENV_KEY = {"TARQ_JWT_SECRET": ""}


def admin_claims(b):
    with b.db() as db:
        uid = db.execute("select id from user where username='tarq'").fetchone()[0]
    return {"userId": uid, "username": "tarq", "cv": 0, "exp": int(time.time()) + 3600}


def me(b, auth):
    return Api(b.http).call("GET", "/api/v2/users/me", auth)[:2]


def test_fresh_install_generates_its_own_key_and_keeps_it(tmp_path):
    d = tmp_path / "one"
    with Tarq(d, config={}, env=NO_ENV_KEY) as b:
        claims = admin_claims(b)
        assert me(b, "Bearer " + make_token(claims, SHARED_OLD_KEY)) == (401, 2)
        key_file = d / "data" / "jwt.key"
        mode = stat.S_IMODE(os.stat(key_file).st_mode)
        assert mode == 0o600, oct(mode)
        key = key_file.read_text()
        assert len(key) >= 43 and key.strip() == key
        assert me(b, "Bearer " + make_token(claims, key)) == (200, 0)
        token = Api(b.http).login("tarq", ADMIN_PASSWORD)
        assert me(b, token) == (200, 0)
        assert key not in b.stderr() + b.stdout()
        assert b.logs("已生成JWT签名密钥")[0]["file"] == "data/jwt.key"
    with Tarq(d, config={}, env=NO_ENV_KEY) as b:
        assert key_file.read_text() == key
        assert me(b, token) == (200, 0)
        assert not b.logs("已生成JWT签名密钥")
    with Tarq(tmp_path / "two", config={}, env=NO_ENV_KEY) as b:
        other = (tmp_path / "two" / "data" / "jwt.key").read_text()
        assert other != key
        assert me(b, token) == (401, 2)


def test_configured_key_wins_then_environment_then_file(tmp_path):
    d = tmp_path / "w"
    (d / "data").mkdir(parents=True)
    kf = d / "data" / "jwt.key"
    kf.write_text("file-key-0123456789abcdef0123456789")
    kf.chmod(0o600)
    with Tarq(d, config={"jwtSecret": "conf-key"}, env={"TARQ_JWT_SECRET": "env-key"}) as b:
        claims = admin_claims(b)
        assert me(b, "Bearer " + make_token(claims, "conf-key")) == (200, 0)
        for other in ("env-key", kf.read_text(), SHARED_OLD_KEY):
            assert me(b, "Bearer " + make_token(claims, other)) == (401, 2)
    with Tarq(d, config={}, env={"TARQ_JWT_SECRET": "env-key"}) as b:
        assert me(b, "Bearer " + make_token(claims, "env-key")) == (200, 0)
        assert me(b, "Bearer " + make_token(claims, kf.read_text())) == (401, 2)
    with Tarq(d, config={}, env=NO_ENV_KEY) as b:
        assert me(b, "Bearer " + make_token(claims, kf.read_text())) == (200, 0)
    # with a configured key nothing is generated
    with Tarq(tmp_path / "conf", config={"jwtSecret": "conf-key"}, env=NO_ENV_KEY):
        assert not (tmp_path / "conf" / "data" / "jwt.key").exists()


def test_key_file_readable_by_others_is_tightened_and_a_broken_one_stops_the_start(tmp_path):
    d = tmp_path / "loose"
    (d / "data").mkdir(parents=True)
    kf = d / "data" / "jwt.key"
    kf.write_text("loose-key-0123456789abcdef0123456789")
    kf.chmod(0o644)
    with Tarq(d, config={}, env=NO_ENV_KEY) as b:
        assert stat.S_IMODE(os.stat(kf).st_mode) == 0o600
        assert b.logs("JWT密钥文件权限过宽,已改为0600")
        assert me(b, "Bearer " + make_token(admin_claims(b), kf.read_text())) == (200, 0)
    d = tmp_path / "short"
    (d / "data").mkdir(parents=True)
    (d / "data" / "jwt.key").write_text("short")
    b = Tarq(d, config={}, env=NO_ENV_KEY, wait=False)
    b.start()
    assert b.wait_exit(15) == 1
    fatal = [e for e in b.log_entries() if e.get("level") == "fatal"]
    assert fatal and fatal[0]["msg"] == "JWT签名密钥错误", b.stderr()


def wrong_login(b, user="tarq"):
    r = requests.post(b.http + "/api/v2/login", json={"username": user, "password": "wrong"}, timeout=30)
    return r


def test_repeated_failed_logins_are_slowed_but_never_locked_out(tmp_path):
    with Tarq(tmp_path, config={"jwtSecret": "k", "loginDelayMs": 1500, "loginMaxDelayMs": 1500}) as b:
        api = Api(b.http)
        for _ in range(3):  # the first failures cost nothing
            r = wrong_login(b)
            assert (r.status_code, r.json()["code"]) == (401, 3)
        # a burst in parallel: one attempt is checked after the delay, the others are refused at
        # once without a password check
        results = []
        threads = [threading.Thread(target=lambda: results.append(wrong_login(b))) for _ in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        checked = [r for r in results if r.status_code == 401]
        refused = [r for r in results if r.status_code == 429]
        assert len(checked) + len(refused) == 10
        assert len(checked) <= 2 and all(r.json()["code"] == 3 for r in checked)
        for r in refused:
            assert r.json() == {"code": 5, "msg": "登录尝试过多,请稍后再试", "data": None}
            assert int(r.headers["Retry-After"]) >= 1
        # the administrator gets in with the right password (after waiting as told)
        for _ in range(20):
            r = requests.post(b.http + "/api/v2/login", json={"username": "tarq", "password": ADMIN_PASSWORD}, timeout=30)
            if r.status_code != 429:
                break
            time.sleep(int(r.headers["Retry-After"]))
        assert (r.status_code, r.json()["code"]) == (200, 0)
        token = "Bearer " + r.json()["data"]["token"].split(" ", 1)[1]
        stats = api.call("GET", "/api/v2/broker/info", token)[3]["http"]
        assert stats["loginsDelayed"] >= 1 and stats["loginsRefused"] >= 8
        assert b.logs("登录尝试过多")


def test_a_delayed_login_holds_no_server_thread(tmp_path):
    with Tarq(tmp_path, config={"jwtSecret": "k", "httpThreads": 1, "loginDelayMs": 6000,
                                "loginMaxDelayMs": 6000}) as b:
        api = Api(b.http)
        admin = api.login("tarq", ADMIN_PASSWORD)
        for _ in range(3):
            assert wrong_login(b, "mallory").status_code == 401
        done = []
        t = threading.Thread(target=lambda: done.append(wrong_login(b, "mallory")))
        t.start()
        time.sleep(0.5)  # let the attempt reach its wait
        # served by the one request thread while the login waits
        assert api.call("GET", "/api/v2/users/me", admin)[:2] == (200, 0)
        assert t.is_alive() and not done
        t.join(30)
        assert (done[0].status_code, done[0].json()["code"]) == (401, 3)


def test_default_administrator_password_warns_until_changed(tmp_path):
    warning = "管理员tarq仍在使用默认密码,请尽快修改"
    d = tmp_path / "warn"
    default = {"TARQ_ADMIN_PASSWORD": ""}
    with Tarq(d, config={"jwtSecret": "k"}, env=default) as b:
        assert b.wait_log(warning, level="warn")
        api = Api(b.http)
        tok = api.login("tarq", "plumtea")
        assert api.call("POST", "/api/v2/users", tok, {"username": "tarq", "password": "n3w-pw",
                                                       "oldPassword": "plumtea"})[:2] == (200, 0)
    with Tarq(d, config={"jwtSecret": "k"}, env=default) as b:
        Api(b.http).login("tarq", "n3w-pw")
        assert not b.logs(warning)
    with Tarq(tmp_path / "env", config={"jwtSecret": "k"}, env={"TARQ_ADMIN_PASSWORD": "s3cret"}) as b:
        Api(b.http).login("tarq", "s3cret")
        assert not b.logs(warning)
