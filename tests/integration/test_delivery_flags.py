"""RETAIN and DUP on delivery: a message that reaches a subscriber because its subscription was
already there carries RETAIN 0 and, on its first sending, DUP 0, whatever flags the publisher
set ([MQTT-3.3.1-9], [MQTT-3.3.1-3]); only the retained message sent after a SUBACK carries
RETAIN 1 ([MQTT-3.3.1-8]). Raw bytes on both sides, and paho as a third-party client."""
import itertools
import json
import threading
import time
import urllib.request

import paho.mqtt.client as paho
import pytest

import mqttraw as m
from tarqtest import ADMIN_PASSWORD, Tarq

PRESENCE = "$SYS/broker/connection/clients/"


@pytest.fixture(scope="module")
def broker(tmp_path_factory):
    with Tarq(tmp_path_factory.mktemp("flags"), config={"workerNum": 16}) as b:
        yield b


_ids = itertools.count()


def session(broker, prefix):
    return m.open_session(broker, "%s-%d" % (prefix, next(_ids)))


def subscribe(sock, filt, qos=2):
    sock.sendall(m.subscribe(1, (filt, qos)))
    first, body = m.read_packet(sock)
    assert first == 0x90 and body[2:] == bytes([qos])


def publish_and_finish(pub, topic, payload, qos, retain, dup):
    """Publishes with the given flags and completes the publisher's side of the flow."""
    pub.sendall(m.publish(topic, payload, qos=qos, retain=retain, dup=dup, mid=7))
    if qos == 1:
        assert m.read_packet(pub) == (0x40, b"\x00\x07")
    elif qos == 2:
        assert m.read_packet(pub) == (0x50, b"\x00\x07")
        pub.sendall(m.ack("pubrel", 7))
        assert m.read_packet(pub) == (0x70, b"\x00\x07")


def receive_one(sock):
    """The next PUBLISH, acknowledged so that it is never sent again."""
    first, body = m.read_packet(sock)
    assert first >> 4 == 3, (first, body)
    p = m.parse_publish(first, body)
    if p["qos"] == 1:
        sock.sendall(m.ack("puback", p["mid"]))
    elif p["qos"] == 2:
        sock.sendall(m.ack("pubrec", p["mid"]))
        assert m.read_packet(sock) == (0x62, m.ack("pubrel", p["mid"])[2:])
        sock.sendall(m.ack("pubcomp", p["mid"]))
    return p


def subscribe_late(sock, filt):
    """Subscribes and returns the PUBLISH packets sent after the SUBACK: the retained ones come
    before the answer to a PINGREQ sent behind the SUBSCRIBE."""
    sock.sendall(m.subscribe(1, (filt, 2)) + m.PINGREQ)
    first, _ = m.read_packet(sock)
    assert first == 0x90
    out = []
    while True:
        first, body = m.read_packet(sock)
        if first == 0xD0:
            return out
        out.append(m.parse_publish(first, body))


# Every combination of the publisher's QoS, RETAIN and DUP (DUP at QoS 0 breaks
# [MQTT-3.3.1-2], but a broker must not pass it on either).
CASES = list(itertools.product((0, 1, 2), (False, True), (False, True)))


@pytest.mark.parametrize("qos,retain,dup", CASES,
                         ids=["q%d-retain%d-dup%d" % (q, r, d) for q, r, d in CASES])
def test_flags_seen_by_live_and_later_subscribers(broker, qos, retain, dup):
    topic = "flags/q%d/r%d/d%d" % (qos, retain, dup)
    live = session(broker, "live")
    subscribe(live, topic)
    pub = session(broker, "pub")
    publish_and_finish(pub, topic, b"v", qos, retain, dup)

    got = receive_one(live)
    assert (got["topic"], got["payload"], got["qos"]) == (topic, b"v", qos)
    assert (got["retain"], got["dup"]) == (False, False), "a live delivery is neither retained nor a re-send"

    later = session(broker, "later")
    kept = subscribe_late(later, topic)
    if retain:
        assert [(p["topic"], p["payload"], p["qos"], p["retain"], p["dup"]) for p in kept] == \
            [(topic, b"v", qos, True, False)]
    else:
        assert kept == []
    for p in kept:
        if p["qos"]:
            later.sendall(m.ack("puback" if p["qos"] == 1 else "pubrec", p["mid"]))
    for s in (live, pub, later):
        s.close()


def test_retained_message_reaches_a_live_subscriber_of_lower_qos_without_retain(broker):
    live = session(broker, "live0")
    subscribe(live, "flags/low", qos=0)
    pub = session(broker, "pub-low")
    publish_and_finish(pub, "flags/low", b"x", 2, True, True)
    got = receive_one(live)
    assert (got["qos"], got["retain"], got["dup"], got["mid"]) == (0, False, False, None)


def test_will_with_retain_reaches_live_subscribers_without_retain(broker):
    live = session(broker, "will-live")
    subscribe(live, "flags/will", qos=1)
    dev = broker.connect()
    dev.sendall(m.connect("will-dev-%d" % next(_ids), will=("flags/will", b"gone", 1, True)))
    assert m.read_packet(dev) == (0x20, b"\x00\x00")
    dev.close()
    got = receive_one(live)
    assert (got["payload"], got["retain"], got["dup"]) == (b"gone", False, False)
    later = session(broker, "will-later")
    assert [(p["payload"], p["retain"]) for p in subscribe_late(later, "flags/will")] == [(b"gone", True)]


class PahoSubscriber:
    def __init__(self, broker, topic):
        self.messages = []
        self.arrived = threading.Condition()
        self.client = paho.Client(client_id="paho-%d" % next(_ids), protocol=paho.MQTTv311)
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()
        self.client.subscribe(topic, qos=1)
        assert subscribed.wait(5)

    def _on_message(self, client, userdata, msg):
        with self.arrived:
            self.messages.append(msg)
            self.arrived.notify_all()

    def wait(self, n, timeout=5.0):
        with self.arrived:
            assert self.arrived.wait_for(lambda: len(self.messages) >= n, timeout), self.messages
            return list(self.messages)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def test_paho_sees_a_live_retained_publish_as_not_retained(broker):
    live = PahoSubscriber(broker, "flags/paho")
    try:
        pub = paho.Client(client_id="paho-pub-%d" % next(_ids), protocol=paho.MQTTv311)
        pub.connect("127.0.0.1", broker.port)
        pub.loop_start()
        pub.publish("flags/paho", b"21.5", qos=1, retain=True).wait_for_publish(5)
        pub.disconnect()
        pub.loop_stop()
        [msg] = live.wait(1)
        assert (msg.payload, msg.retain) == (b"21.5", False)
    finally:
        live.close()
    later = PahoSubscriber(broker, "flags/paho")
    try:
        [msg] = later.wait(1)
        assert (msg.payload, msg.retain) == (b"21.5", True)
    finally:
        later.close()


def test_api_publish_reaches_live_subscribers_with_clear_flags(broker):
    live = session(broker, "api-live")
    subscribe(live, "tarq/api", qos=2)
    base = "http://127.0.0.1:%d/api/v2" % broker.http_port
    req = urllib.request.Request(base + "/login", json.dumps({"username": "tarq", "password": ADMIN_PASSWORD}).encode(),
                                 {"Content-Type": "application/json"})
    token = json.load(urllib.request.urlopen(req, timeout=5))["data"]["token"]
    con = broker.db()
    con.execute("insert into topic(name,username,description) values('tarq/api','tarq','')")
    con.commit()
    con.close()
    req = urllib.request.Request(base + "/broker/publish",
                                 json.dumps({"topic": "tarq/api", "payload": "on", "qos": 1}).encode(),
                                 {"Content-Type": "application/json", "Authorization": token})
    assert json.load(urllib.request.urlopen(req, timeout=5))["code"] == 0
    got = receive_one(live)
    assert (got["payload"], got["qos"], got["retain"], got["dup"]) == (b"on", 1, False, False)


def test_presence_notification_flags(broker):
    watch = session(broker, "presence-watch")
    subscribe(watch, PRESENCE + "flag-dev", qos=2)
    dev = m.open_session(broker, "flag-dev")
    got = receive_one(watch)
    assert (got["qos"], got["retain"], got["dup"]) == (0, False, False)
    dev.close()
