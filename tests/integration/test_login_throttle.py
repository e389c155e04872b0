"""One login throttle for the MQTT CONNECT and the HTTP login, by address and by account: wrong
passwords for one account from several source addresses (127.0.0.x) spend the account's budget,
after which even the right password is refused (after the delay) through either door, while
another account is not touched. The provider is authlocal with accounts made through the API."""
import http.client
import json
import socket
import threading
import time

import mqttraw as m
from brokerstate import ENV, State
from httpapi import Api
from tarqtest import Tarq

BUDGET = 6
CONFIG = {
    "plugins": {"auth": "authlocal"},
    "sysInterval": 0,
    "jwtSecret": "k",
    "loginDelayMs": 200,
    "loginMaxDelayMs": 1000,
    "loginAccountBudget": BUDGET,
    "loginAccountWindow": 3600,  # no refill while the test runs
}
ACCOUNTS = [{"username": "victim", "password": "v-right-pw"}, {"username": "other", "password": "o-right-pw"}]
ATTACKERS = ["127.0.0.%d" % i for i in range(2, 6)]
TRIES = 6  # per attacking address: four times the budget together


def start(tmp_path):
    b = Tarq(tmp_path, config=CONFIG, env=ENV)
    b.start()
    api = Api(b.http)
    admin = api.login("tarq", ENV["TARQ_ADMIN_PASSWORD"])
    st, code, msg, data = api.call("PUT", "/api/v2/users", admin, ACCOUNTS)
    assert (st, code, data) == (200, 0, 2), (st, code, msg, data)
    return b


def mqtt_connect(b, source, client_id, username, password):
    """(CONNACK return code, seconds until it came) for one CONNECT from source."""
    sock = socket.create_connection(("127.0.0.1", b.port), timeout=15, source_address=(source, 0))
    try:
        began = time.monotonic()
        sock.sendall(m.connect(client_id, username=username, password=password))
        first, body = m.read_packet(sock, timeout=15)
        assert first == 0x20, first
        return body[1], time.monotonic() - began
    finally:
        sock.close()


def http_login(b, source, username, password):
    """(HTTP status, body, seconds until it came) for one login from source."""
    conn = http.client.HTTPConnection("127.0.0.1", int(b.http.rsplit(":", 1)[1]), timeout=15,
                                      source_address=(source, 0))
    try:
        began = time.monotonic()
        conn.request("POST", "/api/v2/login", json.dumps({"username": username, "password": password}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null"), time.monotonic() - began
    finally:
        conn.close()


def from_every_attacker(attempt):
    """TRIES attempts one after the other from each attacking address, the addresses in parallel."""
    results = []
    lock = threading.Lock()

    def run(source):
        for n in range(TRIES):
            r = attempt(source, n)
            with lock:
                results.append(r)

    threads = [threading.Thread(target=run, args=(s,)) for s in ATTACKERS]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert len(results) == len(ATTACKERS) * TRIES
    return results


THROTTLED = {"code": 5, "msg": "登录尝试过多,请稍后再试", "data": None}


def test_mqtt_wrong_passwords_spend_the_account_budget_for_both_doors(tmp_path):
    b = start(tmp_path)
    try:
        state = State(b)
        results = from_every_attacker(
            lambda src, n: mqtt_connect(b, src, "guess-%s-%d" % (src, n), "victim", "wrong-%d" % n))
        assert all(code == 5 for code, _ in results), results
        # Checked were at most the budget (and the few attempts already under way when it ran
        # out); the rest were refused unchecked, each after the longest delay.
        refused = state.counter("tarq_mqtt_connect_refused_total", "login_account")
        assert refused >= len(results) - 2 * BUDGET, refused
        assert sum(1 for _, took in results if took >= 0.9) >= refused
        # Whether an address's spacing also delayed a checked attempt depends on how long each
        # password check takes (argon2id, slower under load); the unit table covers the spacing.
        assert b.logs("登录尝试过多")

        # The right password is refused as well while the account's budget is spent, over MQTT
        # and over the HTTP login, from addresses that never failed.
        code, took = mqtt_connect(b, "127.0.0.6", "victim-dev", "victim", "v-right-pw")
        assert code == 5 and took >= 0.9
        st, body, _ = http_login(b, "127.0.0.7", "victim", "v-right-pw")
        assert (st, body) == (429, THROTTLED)

        # Another account is not touched, through either door.
        assert mqtt_connect(b, "127.0.0.8", "other-dev", "other", "o-right-pw")[0] == 0
        st, body, _ = http_login(b, "127.0.0.8", "other", "o-right-pw")
        assert (st, body["code"]) == (200, 0)
    finally:
        b.stop()


def test_http_wrong_passwords_spend_the_account_budget_for_both_doors(tmp_path):
    b = start(tmp_path)
    try:
        results = from_every_attacker(lambda src, n: http_login(b, src, "victim", "wrong-%d" % n))
        checked = [r for r in results if r[0] == 401]
        refused = [r for r in results if r[0] == 429]
        assert len(checked) + len(refused) == len(results), [r[:2] for r in results]
        assert all(body["code"] == 3 for _, body, _ in checked)
        assert all(body == THROTTLED for _, body, _ in refused)
        # The account's budget, not the number of addresses, bounds the checked guesses.
        assert len(checked) <= 2 * BUDGET, len(checked)
        assert len(refused) >= len(results) - 2 * BUDGET

        st, body, took = http_login(b, "127.0.0.6", "victim", "v-right-pw")
        assert (st, body) == (429, THROTTLED) and took >= 0.9
        assert mqtt_connect(b, "127.0.0.7", "victim-dev", "victim", "v-right-pw")[0] == 5

        st, body, _ = http_login(b, "127.0.0.8", "other", "o-right-pw")
        assert (st, body["code"]) == (200, 0)
        assert mqtt_connect(b, "127.0.0.8", "other-dev", "other", "o-right-pw")[0] == 0
        info = State(b).info()["http"]
        assert info["loginsRefused"] >= len(refused)
    finally:
        b.stop()


def test_devices_reconnecting_with_the_right_password_are_never_held_back(tmp_path):
    # Many more successful connects of one account than its budget of failures, from one
    # address, as fast as they come: every one is accepted and nothing is delayed or refused.
    b = start(tmp_path)
    try:
        state = State(b)
        for n in range(5 * BUDGET):
            assert mqtt_connect(b, "127.0.0.2", "dev-%d" % n, "other", "o-right-pw")[0] == 0
        assert state.counter("tarq_mqtt_connect_delayed_total") == 0
        assert state.counter("tarq_mqtt_connect_refused_total", "login_account") == 0
        assert state.counter("tarq_mqtt_connect_refused_total", "login_address") == 0
    finally:
        b.stop()
