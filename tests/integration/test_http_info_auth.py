"""GET /api/v2/broker/info names the authentication provider at work ("auth"): "" when none is
configured or the configured name selects none, so that the administrator's pages can warn that
every MQTT client may do anything."""
import queue

import paho.mqtt.client as mqtt
import pytest

from httpapi import Api
from tarqtest import ADMIN_PASSWORD, Tarq


def connect_rc(broker, user=None, password=None):
    """The CONNACK code the broker gives an anonymous (or named) paho client."""
    got = queue.Queue()
    c = mqtt.Client(client_id="info-auth-probe", protocol=mqtt.MQTTv311)
    if user:
        c.username_pw_set(user, password)
    c.on_connect = lambda _c, _u, _f, rc: got.put(rc)
    c.connect("127.0.0.1", broker.port, keepalive=30)
    c.loop_start()
    try:
        return got.get(timeout=5)
    finally:
        c.disconnect()
        c.loop_stop()


@pytest.mark.parametrize("plugins, auth, anonymous_allowed", [
    (None, "", True),
    ({}, "", True),
    ({"auth": ""}, "", True),
    ({"auth": "nosuchprovider"}, "", True),
    ({"auth": "authlocal"}, "authlocal", False),
    ({"auth": "authfile"}, "authfile", None),
])
def test_info_names_the_provider(tmp_path, plugins, auth, anonymous_allowed):
    config = {} if plugins is None else {"plugins": plugins}
    with Tarq(tmp_path, config=config) as b:
        api = Api(b.http)
        token = api.login("tarq", ADMIN_PASSWORD)
        st, code, _, data = api.call("GET", "/api/v2/broker/info", token)
        assert (st, code) == (200, 0)
        assert data["auth"] == auth
        # An ordinary account reads the same field.
        assert api.call("PUT", "/api/v2/users", token, [{"username": "carol", "password": "pw"}])[1] == 0
        assert api.call("GET", "/api/v2/broker/info", api.login("carol", "pw"))[3]["auth"] == auth
        # The field tells the truth about the MQTT side: without a provider an anonymous client
        # gets in; under authlocal it does not.
        if anonymous_allowed is not None:
            assert (connect_rc(b) == 0) == anonymous_allowed
