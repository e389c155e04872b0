"""The authorisation gate with the ACL file provider ("authfile"): rule verdicts for publish and
subscribe, the broker's own rules (the administrator's "$SYS" filters, "$share/" reduction), and a
rule file that stops the start."""
import socket
import struct
import time

import pytest

import mqttraw as m
from tarqtest import Tarq, free_port


def start(tmp_path, rules, **kw):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authfile"}, "workerNum": 64}, **kw)
    acl = b.dir / "plugin" / "auth" / "authfile" / "acl.conf"
    acl.parent.mkdir(parents=True, exist_ok=True)
    if rules is None:
        acl.unlink(missing_ok=True)
    else:
        acl.write_text(rules)
    return b


def suback(sock, mid, *filters):
    """Subscribes at QoS 1 and returns the SUBACK's return codes."""
    sock.sendall(m.subscribe(mid, *[(f, 1) for f in filters]))
    while True:
        first, body = m.read_packet(sock)
        if first == 0x90:
            assert struct.unpack(">H", body[:2])[0] == mid
            return list(body[2:])


REFUSED = "发布主题身份验证失败"


def published(b, sock, topic, mid, payload=b"x", deliveries=None):
    """Publishes at QoS 1; True when the gate allowed it. A refused PUBLISH is acknowledged all
    the same and dropped, so the refusal is told by the log line the gate writes before the
    PUBACK goes out. A PINGREQ behind it marks the end: the client's packets are handled in
    order. PUBLISH packets that arrive meanwhile go to deliveries."""
    refused = lambda: [e for e in b.logs(REFUSED) if e.get("TopicName") == topic]  # noqa: E731
    before = len(refused())
    sock.sendall(m.publish(topic, payload, qos=1, mid=mid) + m.PINGREQ)
    acked = False
    while True:
        first, body = m.read_packet(sock)
        if first == 0x40 and body == struct.pack(">H", mid):
            acked = True
        elif first >> 4 == 3 and deliveries is not None:
            deliveries.append(m.parse_publish(first, body))
        elif first == 0xD0:
            assert acked, "every QoS 1 PUBLISH is acknowledged, allowed or not"
            return len(refused()) == before


RULES = """\
# devices publish below their own identifier
allow clientid * 2 dev/%c
allow username u1 3 room/#,%u/+
deny username spy 1 room/#
deny clientid * 3 #
"""


def test_rules_decide_publish_and_subscribe(tmp_path):
    b = start(tmp_path, RULES)
    with b:
        d1 = m.open_session(b, "d1", username="anyone", password="whatever")  # every client connects
        assert published(b, d1, "dev/d1/temp", 1)
        assert published(b, d1, "dev/d1", 2)
        assert not published(b, d1, "dev/d2", 3)
        assert not published(b, d1, "dev", 4)
        assert not published(b, d1, "room/a", 5)
        assert suback(d1, 6, "dev/d1", "room/#") == [0x80, 0x80]

        u1 = m.open_session(b, "u1-client", username="u1")
        # a rule topic covers the levels below it: "u1/+" also covers "u1/x/y"
        assert suback(u1, 1, "room/#", "u1/x", "u1/x/y", "u2/x", "other") == [1, 1, 1, 0x80, 0x80]
        got = []
        assert published(b, u1, "room/kitchen", 2, deliveries=got)
        while not got:
            got.append(m.parse_publish(*m.read_packet(u1)))
        assert got[0]["topic"] == "room/kitchen"

        spy = m.open_session(b, "spy-client", username="spy")
        # "deny ... 1" for subscribe refuses; the same rule allows publish.
        assert suback(spy, 1, "room/#") == [0x80]
        assert published(b, spy, "room/x", 2)
        d1.close(), u1.close(), spy.close()


def test_broker_rules_before_the_provider(tmp_path):
    # The rules refuse everything; the broker's own rules still apply.
    b = start(tmp_path, "deny clientid * 3 #\nallow username u 1 a/b\n")
    with b:
        s = m.open_session(b, "c1", username="u")
        codes = suback(s, 1,
                       "$SYS/broker/connection/clients/#",   # presence topics: the provider decides
                       "$SYS/broker/connection/clients",
                       "$share/g1/a/b",                      # provider sees "a/b": refused by rule 1
                       "$share/g.1/a/b", "$share/g1", "$share//a/b")
        assert codes == [0x80, 0x80, 0x80, 0x80, 0x80, 0x80]
        # The administrator keeps the broker's own topics, whatever the rules say; other
        # filters are the provider's.
        admin = m.open_session(b, "c2", username="tarq")
        codes = suback(admin, 1, "$SYS/broker/connection/clients/#", "$SYS/#", "$share/g1/$SYS/#", "a/c")
        assert codes == [1, 1, 1, 0x80]
        s.close(), admin.close()

    b = start(tmp_path / "2", "allow username u 1 a/b\n")
    with b:
        s = m.open_session(b, "c1", username="u")
        codes = suback(s, 1, "$share/g1/a/b", "$share/g-1_x/a/b/c", "$share/g.1/a/b", "a/c")
        assert codes == [1, 1, 0x80, 0x80]
        s.close()


@pytest.mark.parametrize("rules,error", [
    (None, "open ./plugin/auth/authfile/acl.conf: no such file or directory"),
    ("allow username u 3 #\nallow username u\n", '"allow username u" format is error'),
    ("# ok\nAllow username u 3 #\n", '"Allow username u 3 #" format is error'),
    ("deny  ip  *  4  #", '"deny  ip  *  4  #" format is error'),
])
def test_rule_file_that_cannot_be_used_stops_the_start(tmp_path, rules, error):
    b = start(tmp_path, rules, wait=False)
    b.start()
    code = b.wait_exit(15)
    assert code != 0
    assert error in b.stderr()
    # nothing was logged through the logger and no listener was opened
    assert b.logs() == []
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", b.port), timeout=1).close()


def test_shipped_example_rules(tmp_path):
    b = Tarq(tmp_path, config={"plugins": {"auth": "authfile"}})  # copies the repository's acl.conf
    with b:
        s = m.open_session(b, "sensor-7")
        assert published(b, s, "dev/sensor-7/t", 1)
        assert not published(b, s, "dev/sensor-8/t", 2)
        assert suback(s, 3, "#") == [1]  # programs on this machine may watch everything
        s.close()
