"""Accounts through the API: names that could not be one level of a topic (or that pose as the
broker's own topics) and empty passwords are refused, and deleting an account closes its MQTT
connections."""
import pytest

import mqttraw as m
from httpapi import Api, admin_login
from tarqtest import Tarq, is_closed


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    b = Tarq(tmp_path_factory.mktemp("accounts"),
             config={"jwtSecret": "accounts-key", "plugins": {"auth": "authlocal"}, "sysInterval": 0})
    b.start()
    yield b
    b.stop()


@pytest.fixture(scope="module")
def api(broker):
    return Api(broker.http)


@pytest.fixture(scope="module")
def admin(api):
    return admin_login(api)


def names(broker):
    with broker.db() as db:
        return sorted(r[0] for r in db.execute("select username from user where username <> 'tarq'"))


BAD_NAMES = ["", "a/b", "/", "#", "+", "a+b", "x#", "$SYS", "$share", "tab\there", "nl\n", "nul\x00",
             "del\x7f", "c1\u0085"]


@pytest.mark.parametrize("name", BAD_NAMES, ids=[repr(n) for n in BAD_NAMES])
def test_names_that_are_no_topic_level_are_refused(api, admin, broker, name):
    before = names(broker)
    got = api.call("PUT", "/api/v2/users", admin, [{"username": name, "password": "pw"}])
    assert got == (200, 2, "失败", "用户名不合法")
    # One bad name refuses the whole list: the good one beside it is not stored either.
    got = api.call("PUT", "/api/v2/users", admin,
                   [{"username": "fine-before", "password": "pw"}, {"username": name, "password": "pw"}])
    assert got == (200, 2, "失败", "用户名不合法")
    assert names(broker) == before


def test_empty_passwords_are_refused(api, admin, broker):
    before = names(broker)
    for body in ([{"username": "nopw", "password": ""}], [{"username": "nopw"}],
                 [{"username": "ok1", "password": "pw"}, {"username": "nopw", "password": ""}]):
        assert api.call("PUT", "/api/v2/users", admin, body) == (200, 2, "失败", "密码不能为空"), body
    assert names(broker) == before


def test_ordinary_names_are_stored_as_sent(api, admin, broker):
    good = ["alice.b", "Bob Smith", "用户", "a$b", "x-1_2", "it's"]
    got = api.call("PUT", "/api/v2/users", admin, [{"username": n, "password": "pw"} for n in good])
    assert got == (200, 0, "成功", len(good))
    assert set(good) <= set(names(broker))


def test_deleting_an_account_closes_its_connections(api, admin, broker):
    assert api.call("PUT", "/api/v2/users", admin,
                    [{"username": "carol", "password": "c-pw"}, {"username": "dave", "password": "d-pw"}])[:2] == (200, 0)
    carol = [m.open_session(broker, f"carol-{i}", username="carol", password="c-pw") for i in range(2)]
    dave = m.open_session(broker, "dave-1", username="dave", password="d-pw")
    with broker.db() as db:
        uid = db.execute("select id from user where username='carol'").fetchone()[0]
    assert api.call("DELETE", f"/api/v2/users/{uid}", admin)[:4] == (200, 0, "成功", 1)
    for s in carol:
        assert is_closed(s), "a deleted account's connection stays open"
        s.close()
    # Another account's connection is untouched.
    dave.sendall(m.PINGREQ)
    assert m.read_packet(dave) == (0xD0, b"")
    clients = {c["clientID"] for c in api.call("GET", "/api/v2/broker/connections", admin)[3]}
    assert clients == {"dave-1"}
    dave.close()
