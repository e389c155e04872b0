"""Settings of the real binary: command line against configuration file, key matching, wrong
types, the debug switch, plugins chosen by name and tarq's own settings."""
import json
import socket
import sqlite3
import time

import pytest

import mqttraw as m
from tarqtest import ADMIN_PASSWORD, Tarq, free_port, is_closed, wait_port
from test_startup import HELP, run, run_to_settings


def refused(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except OSError:
        return True


def connack(sock):
    first, body = m.read_packet(sock)
    assert first == 0x20 and len(body) == 2, (first, body)
    return body[1]


def test_file_replaces_the_command_line(tmp_path):
    option_port = free_port()
    b = Tarq(tmp_path, config={"workerNum": 2}, args=["-p", str(option_port), "-hp", str(free_port())])
    with b:
        assert wait_port(b.port)
        assert refused(option_port)
    assert b.proc.returncode == 0


def test_file_without_port_starts_no_plain_listener(tmp_path):
    option_port = free_port()
    http = free_port()
    b = Tarq(tmp_path, config={"httpPort": str(http)}, auto_ports=False, args=["-p", str(option_port)])
    with b:
        assert wait_port(http)
        b.wait_stdout("工作线程数: AUTO\n")
        assert refused(option_port)


def test_keys_match_without_regard_to_case(tmp_path):
    port, http = free_port(), free_port()
    b = Tarq(tmp_path, config={"PORT": str(port), "Host": "127.0.0.1", "HTTPPORT": str(http),
                               "unknownKey": [1, 2, {"x": None}]}, auto_ports=False)
    with b:
        assert wait_port(port) and wait_port(http)
        s = b.connect(port)
        s.sendall(m.connect("case"))
        assert connack(s) == 0
        s.close()


@pytest.mark.parametrize("text", [
    '{"workerNum": "AUTO"}',
    '{"port": 1883}',
    '{"tlsInfo": {"verify": "yes"}}',
    '{"plugins": "authlocal"}',
    '{"maxPacketSize": "big"}',
    '{"port": "1883",}',
    '[]',
])
def test_wrong_types_end_the_start(tmp_path, text):
    (tmp_path / "c.json").write_text(text)
    code, out, err, logs = run(tmp_path, ["-c", "c.json"])
    assert code == 1
    assert [e["msg"] for e in logs] == ["解析配置文件错误: ", "配置服务器错误"], logs
    assert logs[1]["level"] == "fatal" and logs[1]["error"] == logs[0]["error"] != ""


def test_help_with_a_readable_file(tmp_path):
    (tmp_path / "c.json").write_text('{"port": "1"}')
    code, out, err, logs = run(tmp_path, ["-c", "c.json", "-h"])
    assert (code, out) == (0, HELP)


def traffic(b):
    """A connection with a ping, so that the per-packet debug lines have something to say."""
    s = b.connect()
    s.sendall(m.connect("dbg"))
    assert connack(s) == 0
    s.sendall(m.PINGREQ)
    first, _ = m.read_packet(s)
    assert first == 0xD0
    s.sendall(m.DISCONNECT)
    s.close()


@pytest.mark.parametrize("config,args,debug", [
    ({"debug": False}, ["-D"], True),
    ({"debug": False}, ["-D=false"], True),
    ({"debug": True}, [], True),
    ({}, ["-d"], False),  # with a file, only -D and -h still count
    ({}, [], False),
])
def test_debug_switch(tmp_path, config, args, debug):
    b = Tarq(tmp_path, config=config, args=args)
    with b:
        traffic(b)
        time.sleep(0.3)  # the DISCONNECT is handled on a worker
    entries = b.log_entries()
    assert b.logs("收到信号，服务关闭.")
    has_debug = any(e["level"] == "debug" for e in entries)
    assert has_debug == debug, b.stderr()
    if not debug:
        assert all("stacktrace" not in e for e in entries)


def prepare_db(tmp_path, topic):
    code, *_ = run_to_settings(tmp_path)
    assert code == 1
    con = sqlite3.connect(tmp_path / "data" / "tarq.db")
    con.execute("insert into topic (name, username, description) values (?, 'tarq', '')", (topic,))
    con.commit()
    con.close()


@pytest.mark.parametrize("plugins,auth", [
    ({"Auth": "authlocal"}, True),
    ({"AUTH": "authlocal"}, True),
    ({"auth": "AuthLocal"}, False),  # names are compared exactly
    (None, False),
])
def test_auth_provider_by_name(tmp_path, plugins, auth):
    config = {} if plugins is None else {"plugins": plugins}
    b = Tarq(tmp_path, config=config)
    with b:
        s = b.connect()
        s.sendall(m.connect("a1", username="tarq", password=ADMIN_PASSWORD))
        assert connack(s) == 0
        s.close()
        s = b.connect()
        s.sendall(m.connect("a2", username="tarq", password="wrong"))
        rc = connack(s)
        s.close()
        assert (rc != 0) == auth, rc


@pytest.mark.parametrize("bridge,stored", [("local", True), ("Local", False)])
def test_bridge_by_name(tmp_path, bridge, stored):
    prepare_db(tmp_path, "tarq/lamp")
    b = Tarq(tmp_path, config={"plugins": {"bridge": bridge}})
    with b:
        s = m.open_session(b, "lamp-1", username="tarq", password=ADMIN_PASSWORD)
        s.sendall(m.publish("tarq/lamp", "on", qos=1, mid=5))
        first, body = m.read_packet(s)
        assert (first, body) == (0x40, b"\x00\x05")
        s.close()
        time.sleep(0.2)
    con = sqlite3.connect(tmp_path / "data" / "tarq.db")
    rows = con.execute("select username, device_id, topic_name, content from message").fetchall()
    con.close()
    assert rows == ([("tarq", "lamp-1", "tarq/lamp", "on")] if stored else [])


def test_connect_timeout_setting(tmp_path):
    b = Tarq(tmp_path, config={"connectTimeout": 1})
    with b:
        s = b.connect()
        t0 = time.monotonic()
        assert is_closed(s, timeout=5)
        assert time.monotonic() - t0 < 5
        s.close()
