"""Credentials: passwords stored as salted slow hashes (old digests still accepted and replaced),
remembered credentials that follow a password change, access tokens with an expiry and a
credential version, the administrator's first password, and account names."""
import hashlib
import sqlite3

import pytest

import mqttraw as m
from httpapi import Api
from tarqtest import Tarq

SALT = "credentials-test-salt"
ADMIN_PW = "adm1n-secret"


def md5_digest(text):
    """The digest older versions stored: MD5 of the password and the salt, in hex."""
    return hashlib.md5((text + SALT).encode()).hexdigest()


@pytest.fixture
def broker(tmp_path):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authlocal"}, "workerNum": 16},
             env={"TARQ_PASSWORD_SALT": SALT, "TARQ_ADMIN_PASSWORD": ADMIN_PW})
    with b:
        b.api = Api(b.http)
        yield b


def stored(b, name):
    con = b.db()
    row = con.execute("select password from user where username=?", (name,)).fetchone()
    con.close()
    return row[0] if row else None


def connack_code(b, user, password, client="c"):
    s, code = m.connack(b, client, username=user, password=password)
    s.close()
    return code


def test_passwords_are_salted_slow_hashes_and_old_digests_are_replaced(broker):
    b = broker
    admin = b.api.login("tarq", ADMIN_PW)
    assert stored(b, "tarq").startswith("$argon2id$")
    assert b.api.call("PUT", "/api/v2/users", admin, [{"username": "ann", "password": "same"},
                                                       {"username": "ben", "password": "same"}])[:4] == \
        (200, 0, "成功", 2)
    ann, ben = stored(b, "ann"), stored(b, "ben")
    assert ann.startswith("$argon2id$") and ben.startswith("$argon2id$")
    assert ann != ben  # one salt per account
    assert "same" not in ann

    # accounts of an older file: the MD5 digest still opens both doors and is replaced at once
    con = b.db()
    con.executemany("insert into user(username,password) values(?,?)",
                    [("oldmq", md5_digest("pw-mq")), ("oldweb", md5_digest("pw-web"))])
    con.commit()
    con.close()
    assert connack_code(b, "oldmq", "wrong") == 5
    assert stored(b, "oldmq") == md5_digest("pw-mq")
    assert connack_code(b, "oldmq", "pw-mq") == 0
    assert stored(b, "oldmq").startswith("$argon2id$")
    assert connack_code(b, "oldmq", "pw-mq") == 0
    assert b.api.call("POST", "/api/v2/login", body={"username": "oldweb", "password": "nope"})[:2] == (401, 3)
    b.api.login("oldweb", "pw-web")
    assert stored(b, "oldweb").startswith("$argon2id$")
    b.api.login("oldweb", "pw-web")
    assert connack_code(b, "oldweb", "pw-web") == 0


def test_a_remembered_credential_ends_with_a_password_change(broker):
    b = broker
    admin = b.api.login("tarq", ADMIN_PW)
    assert b.api.call("PUT", "/api/v2/users", admin, [{"username": "dev", "password": "one"}])[:2] == (200, 0)
    for _ in range(3):  # the first check is remembered, the later ones find it
        assert connack_code(b, "dev", "one") == 0
    assert connack_code(b, "dev", "two") == 5
    assert b.api.call("POST", "/api/v2/users", admin, {"username": "dev", "password": "two"})[:2] == (200, 0)
    assert connack_code(b, "dev", "one") == 5
    assert connack_code(b, "dev", "two") == 0
    # a change made outside the broker (another program on the file) is seen too
    con = b.db()
    con.execute("update user set password=? where username='dev'", (md5_digest("three"),))
    con.commit()
    con.close()
    assert connack_code(b, "dev", "two") == 5
    assert connack_code(b, "dev", "three") == 0
