"""Start-up, console output, the local database, fatal paths and the signal wait of the real
binary, each run in a fresh working directory."""
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time

import argon2
import pytest
from argon2 import PasswordHasher

from tarqtest import BINARY, Tarq, free_port, wait_port

BANNER = ("\n"
          " -----------------------------\n"
          "|            tarq             |\n"
          "|        Version: 2.0         |\n"
          " -----------------------------\n"
          "\t\n")
SEPARATOR = "|==========|==========|==========|\n"

HELP = ("\n"
        "使用: tarq [options]\n"
        "服务选项:\n"
        "    -w,  --worker <number>            处理消息的工作节点数, 推荐:客户端数量的十分之一(客户端数量/10). (默认: 1024)\n"
        "    \t --host <host>                tcp侦听地址. (默认: \"0.0.0.0\")\n"
        "    -p,  --port <port>                tcp侦听端口. (默认: 1883)\n"
        "    -hp, --httpport <port>            http侦听端口. (默认: 8080)\n"
        "    -wsp,--wspath <path>              Websocket 侦听路径\n"
        "    -ws, --wsport <port>              Websocket 侦听端口\n"
        "    -c,  --config <file>              配置文件\n"
        "集群选项:\n"
        "         --cluster <url,url,...>      NATS 服务器地址 (启用集群)\n"
        "         --cluster-node <name>        本节点名称\n"
        "         --cluster-replicas <n>       共享消息日志的副本数 (默认: 3)\n"
        "日志选项:\n"
        "    -d, --debug <bool>                开启调试日志输出 (默认: false)\n"
        "    -D                                启用调试\n"
        "通用选项:\n"
        "    -h, --help                        显示帮助信息\n"
        "    -v, --version                     显示版本信息\n"
        "\n")

# The built-in password salt; stored digests depend on it, so it is pinned here.
SALT = ("\n"
        "tarq/salt#1:梅花落尽东风起茶烟轻扬竹影斜小院无人闻鸟语一窗明月照书家山高水长云自在夜静灯清客未眠春来江水绿如蓝谁家玉笛暗"
        "\n"
        "plum&tea=v2;细雨湿衣看不见闲花落地听无声江流天地外山色有无中行到水穷处坐看云起时人闲桂花落夜静春山空月出惊山鸟时鸣春涧中"
        "\n")

TABLES = {
    # the credential version is added to the table after its creation
    "user": "create table if not exists user(id integer primary key autoincrement,username text not null unique,password text, credver integer not null default 0)",
    "topic": "create table if not exists topic(id integer primary key autoincrement, name text not null unique, username text,description text)",
    "message": "create table if not exists message(id integer primary key autoincrement, username text,device_id text,topic_name text,content text,timestamp integer)",
    "project": "create table if not exists project(id integer primary key autoincrement,name text,username text,description text,cover text,content text,updated integer,deployment text)",
}


def pwd(password, salt=SALT):
    """The digest older versions stored (still accepted, and replaced at the next login)."""
    return hashlib.md5((password + salt).encode()).hexdigest()


class Hashed:
    """Equal to a stored argon2id hash of password (checked with an independent library)."""

    def __init__(self, password):
        self.password = password

    def __eq__(self, stored):
        try:
            return stored.startswith("$argon2id$") and PasswordHasher().verify(stored, self.password)
        except argon2.exceptions.VerificationError:
            return False

    def __repr__(self):
        return f"<argon2id of {self.password!r}>"


def run(workdir, args, env=None, data_dir=True, timeout=20, prefix=()):
    """Runs tarq to its end; returns (exit status, stdout, stderr, log entries)."""
    workdir.mkdir(parents=True, exist_ok=True)
    if data_dir:
        (workdir / "data").mkdir(exist_ok=True)
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run(list(prefix) + [str(BINARY)] + list(args), cwd=workdir, env=e,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    out = p.stdout.decode("utf-8", "replace")
    err = p.stderr.decode("utf-8", "replace")
    return p.returncode, out, err, entries(err)


def run_to_settings(workdir, env=None, prefix=()):
    """Runs tarq through the banner, the address and the database preparation: it stops at the
    settings, which name a configuration file it cannot decode (Fatal, status 1)."""
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "stop.json").write_text('{"port": 1}')
    return run(workdir, ["-c", "stop.json"], env=env, prefix=prefix)


def entries(stderr):
    out = []
    for line in stderr.splitlines():
        if line.startswith("{"):
            out.append(json.loads(line))
    return out


def host_ipv4s():
    """IPv4 addresses of up, non-loopback interfaces, as `ip` lists them."""
    try:
        text = subprocess.run(["ip", "-4", "-o", "addr", "show", "up"], capture_output=True,
                              text=True, timeout=5).stdout
    except FileNotFoundError:
        return None
    return {m.group(2) for m in re.finditer(r"^\d+: (\S+)\s+inet (\d+\.\d+\.\d+\.\d+)/", text, re.M)
            if not m.group(2).startswith("127.")}


def address_block(ip):
    return SEPARATOR + f"本机IP： {ip}\n" + SEPARATOR + "\n"


def split_start(stdout):
    """Checks the banner and address block; returns (ip, rest of stdout)."""
    assert stdout.startswith(BANNER), stdout
    m = re.match(re.escape(SEPARATOR) + r"本机IP： (\d+\.\d+\.\d+\.\d+)\n" + re.escape(SEPARATOR) + "\n",
                 stdout[len(BANNER):])
    assert m, stdout
    return m.group(1), stdout[len(BANNER) + m.end():]


def one_fatal(logs, msg):
    fatals = [e for e in logs if e["level"] == "fatal"]
    assert len(fatals) == 1, logs
    assert fatals[0]["msg"] == msg, logs
    assert fatals[0]["caller"].count("/") == 1 and re.search(r"\.cpp:\d+$", fatals[0]["caller"])
    return fatals[0]


# ---------------------------------------------------------------------------------------
# Console output


def test_start_banner_address_nil_and_workers_line(tmp_path):
    b = Tarq(tmp_path, config={"workerNum": 7})
    with b:
        b.wait_stdout("工作线程数: AUTO\n")
        ip, rest = split_start(b.stdout())
        assert rest.startswith("<nil>\n工作线程数: AUTO\n"), rest
        known = host_ipv4s()
        if known is not None:
            assert ip in known, (ip, known)
    assert b.proc.returncode == 0


@pytest.mark.parametrize("flag", ["-h", "--help", "-help=true"])
def test_help_text_alone_touches_no_file(tmp_path, flag):
    code, out, err, logs = run(tmp_path, [flag, "-p", "1"])
    assert (code, out, err) == (0, HELP, "")
    assert list((tmp_path / "data").iterdir()) == [], "no database for the help text"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data"]


@pytest.mark.parametrize("flag", ["-v", "--version", "-version=1"])
def test_version(tmp_path, flag):
    code, out, err, logs = run(tmp_path, [flag])
    assert (code, out, err) == (0, "tarq 2.0\n", "")
    assert list((tmp_path / "data").iterdir()) == []


@pytest.mark.parametrize("args,message", [
    (["-w", "AUTO"], 'invalid value "AUTO" for flag -w'),
    (["--nope"], "flag provided but not defined: -nope"),
    (["-p"], "flag needs an argument: -p"),
    (["-d=maybe"], 'invalid boolean value "maybe" for -d'),
    (["-h", "--nope"], "flag provided but not defined: -nope"),
])
def test_option_errors_print_error_then_help_and_fail(tmp_path, args, message):
    code, out, err, logs = run(tmp_path, args)
    assert code == 2
    assert out == ""
    first, rest = err.split("\n", 1)
    assert message in first
    assert rest == HELP
    assert list((tmp_path / "data").iterdir()) == []


@pytest.mark.parametrize("args,code", [
    (["-h"], 0), (["--version"], 0), (["--unknown"], 2), (["-w", "x"], 2),
    (["-c", "missing.json"], 1), (["-c", "missing.json", "-h"], 1),
])
def test_exit_statuses(tmp_path, args, code):
    assert run(tmp_path, args)[0] == code


# ---------------------------------------------------------------------------------------
# Fatal paths


def test_missing_data_directory(tmp_path):
    code, out, err, logs = run(tmp_path, [], data_dir=False)
    assert code == 1
    _, rest = split_start(out)
    # The outcome of preparing the first statement is the line after the address block.
    assert rest == "unable to open database file\n", rest
    f = one_fatal(logs, "user表初始化错误")
    assert f["error"] == "unable to open database file"
    assert not (tmp_path / "data").exists()


def test_bad_configuration_file(tmp_path):
    (tmp_path / "bad.json").write_text('{"port": 1883}')
    code, out, err, logs = run(tmp_path, ["-c", "bad.json"])
    assert code == 1
    assert [e["msg"] for e in logs] == ["解析配置文件错误: ", "配置服务器错误"]
    assert logs[0]["level"] == "error" and logs[0]["error"] == logs[1]["error"]
    one_fatal(logs, "配置服务器错误")
    _, rest = split_start(out)
    assert rest == "<nil>\n"


def test_unreadable_configuration_file_wins_over_help(tmp_path):
    code, out, err, logs = run(tmp_path, ["-h", "-c", "missing.json"])
    assert code == 1
    assert [e["msg"] for e in logs] == ["读取配置文件错误: ", "配置服务器错误"]
    assert "missing.json" in logs[1]["error"]
    assert "使用: tarq" not in out


def test_tls_port_without_key(tmp_path):
    (tmp_path / "tls.json").write_text(json.dumps({"tlsPort": str(free_port()),
                                                  "tlsInfo": {"certFile": "cert.pem"}}))
    code, out, err, logs = run(tmp_path, ["-c", "tls.json"])
    assert code == 1
    assert [e["msg"] for e in logs] == ["tls配置错误，没有证书或密钥文件", "配置服务器错误"]
    assert logs[1]["error"] == "tls配置错误，没有证书或密钥文件"


def test_tls_material_that_cannot_be_loaded(tmp_path):
    (tmp_path / "tls.json").write_text(json.dumps({
        "host": "127.0.0.1", "port": str(free_port()), "tlsPort": str(free_port()),
        "tlsInfo": {"certFile": "cert.pem", "keyFile": "key.pem"}}))
    code, out, err, logs = run(tmp_path, ["-c", "tls.json"])
    assert code == 1
    f = one_fatal(logs, "新建代理错误")
    assert f["error"].startswith("解析X509证书/密钥对时出错: "), f
    assert "工作线程数" not in out


# ---------------------------------------------------------------------------------------
# Network interfaces, in a network namespace of our own


def unshare_ok():
    if shutil.which("unshare") is None:
        return False
    try:
        return subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=5).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


needs_netns = pytest.mark.skipif(not unshare_ok(), reason="unshare -n not permitted here")


def netns_run(tmp_path, setup):
    """Runs tarq up to its settings in a new network namespace after the shell commands in setup."""
    script = "set -e\n" + setup + "\nexec \"$@\"\n"
    return run_to_settings(tmp_path, prefix=["unshare", "-n", "sh", "-c", script, "sh"])


@needs_netns
@pytest.mark.parametrize("setup", ["true", "ip link set lo up"], ids=["lo-down", "lo-up"])
def test_loopback_only_is_a_network_error(tmp_path, setup):
    code, out, err, logs = netns_run(tmp_path, setup)
    assert code == 1
    assert out == BANNER, "nothing after the banner"
    f = one_fatal(logs, "网络错误")
    assert f["error"] == "connected to the network"
    assert not (tmp_path / "data" / "tarq.db").exists()


@needs_netns
def test_ipv6_only_interfaces_are_passed_over(tmp_path):
    if shutil.which("ip") is None:
        pytest.skip("no ip command")
    # The first pair has only IPv6 addresses (and the lower interface indexes).
    setup = """
ip link set lo up
ip link add v6a type veth peer name v6b
ip link set v6a up; ip link set v6b up
ip -6 addr add fd00:1::1/64 dev v6a nodad; ip -6 addr add fd00:1::2/64 dev v6b nodad
ip link add v4a type veth peer name v4b
ip link set v4a up; ip link set v4b up
ip addr add 10.9.8.7/24 dev v4a
"""
    code, out, err, logs = netns_run(tmp_path, setup)
    if "veth" in err:
        pytest.skip("veth interfaces not available")
    one_fatal(logs, "配置服务器错误")
    assert out.startswith(BANNER + address_block("10.9.8.7") + "<nil>\n"), out


# ---------------------------------------------------------------------------------------
# The local database


def db_state(path):
    con = sqlite3.connect(path)
    try:
        tables = dict(con.execute("select name, sql from sqlite_master where type = 'table'").fetchall())
        users = con.execute("select id, username, password from user order by id").fetchall()
    finally:
        con.close()
    return tables, users


def test_first_start_creates_tables_and_administrator(tmp_path):
    code, out, err, logs = run_to_settings(tmp_path)
    one_fatal(logs, "配置服务器错误")
    tables, users = db_state(tmp_path / "data" / "tarq.db")
    # message_count: the per-user counts behind the message listing's total, kept by triggers
    assert set(tables) == set(TABLES) | {"sqlite_sequence", "message_count"}
    for name, sql in TABLES.items():
        # SQLite keeps the statement without its "if not exists".
        assert tables[name] == sql.replace("create table if not exists", "CREATE TABLE"), name
    assert users == [(1, "tarq", Hashed("plumtea"))]
    assert users[0][2].startswith("$argon2id$")


def test_administrator_password_and_salt_from_environment(tmp_path):
    run_to_settings(tmp_path / "a", env={"TARQ_ADMIN_PASSWORD": "s3cret"})
    _, users = db_state(tmp_path / "a" / "data" / "tarq.db")
    assert users == [(1, "tarq", Hashed("s3cret"))]

    run_to_settings(tmp_path / "b", env={"TARQ_PASSWORD_SALT": "pepper"})
    _, users = db_state(tmp_path / "b" / "data" / "tarq.db")
    assert users == [(1, "tarq", Hashed("plumtea"))]


def test_later_starts_keep_rows_and_recreate_a_deleted_administrator_only_when_asked(tmp_path):
    run_to_settings(tmp_path)
    db = tmp_path / "data" / "tarq.db"
    con = sqlite3.connect(db)
    con.execute("update user set password = ? where username = 'tarq'", (pwd("changed"),))
    con.execute("insert into user (username, password) values ('u1', 'x')")
    con.execute("insert into topic (name, username, description) values ('u1/lamp', 'u1', '')")
    con.commit()
    con.close()

    code, out, err, logs = run_to_settings(tmp_path)
    one_fatal(logs, "配置服务器错误")
    tables, users = db_state(db)
    assert users == [(1, "tarq", pwd("changed")), (2, "u1", "x")]

    con = sqlite3.connect(db)
    con.execute("delete from user where username = 'tarq'")
    con.commit()
    con.close()
    # deleted on purpose: not brought back with a known password
    code, out, err, logs = run_to_settings(tmp_path, env={"TARQ_ADMIN_PASSWORD": ""})
    one_fatal(logs, "配置服务器错误")
    _, users = db_state(db)
    assert users == [(2, "u1", "x")]
    assert [e for e in logs if e["msg"] == "管理员账户不存在,未自动重新创建" and e["level"] == "error"]
    # TARQ_ADMIN_PASSWORD asks for it
    code, out, err, logs = run_to_settings(tmp_path, env={"TARQ_ADMIN_PASSWORD": "again"})
    _, users = db_state(db)
    assert users == [(2, "u1", "x"), (3, "tarq", Hashed("again"))]
    assert [e for e in logs if e["msg"] == "管理员账户已重新创建" and e["level"] == "warn"]
    con = sqlite3.connect(db)
    assert con.execute("select name from topic").fetchall() == [("u1/lamp",)]
    con.close()


def test_reset_admin_recreates_or_resets_the_administrator_and_ends(tmp_path):
    run_to_settings(tmp_path)
    db = tmp_path / "data" / "tarq.db"
    con = sqlite3.connect(db)
    con.execute("update user set password = ? where username = 'tarq'", (pwd("forgotten"),))
    con.commit()
    con.close()
    # an existing administrator gets its initial password back; nothing listens, status 0
    code, out, err, logs = run(tmp_path, ["--reset-admin"], env={"TARQ_ADMIN_PASSWORD": ""})
    assert code == 0, err
    assert [e for e in logs if e["msg"] == "管理员密码已重置为初始密码"]
    _, users = db_state(db)
    assert users == [(1, "tarq", Hashed("plumtea"))]

    # a deleted one is made again, with TARQ_ADMIN_PASSWORD when it is set
    con = sqlite3.connect(db)
    con.execute("delete from user where username = 'tarq'")
    con.commit()
    con.close()
    run_to_settings(tmp_path, env={"TARQ_ADMIN_PASSWORD": ""})
    assert db_state(db)[1] == []
    code, out, err, logs = run(tmp_path, ["--reset-admin"], env={"TARQ_ADMIN_PASSWORD": "back"})
    assert code == 0, err
    assert db_state(db)[1] == [(2, "tarq", Hashed("back"))]


def test_database_that_is_not_sqlite(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "tarq.db").write_bytes(b"this is not a database file" * 100)
    code, out, err, logs = run_to_settings(tmp_path)
    assert code == 1
    _, rest = split_start(out)
    f = one_fatal(logs, "user表初始化错误")
    assert rest == f["error"] + "\n"


# ---------------------------------------------------------------------------------------
# Signals


@pytest.mark.parametrize("sig,name", [(signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")])
def test_signal_ends_the_process_with_one_entry(tmp_path, sig, name):
    b = Tarq(tmp_path, config={})
    b.start()
    b.wait_stdout("工作线程数: AUTO\n")
    assert b.stop(sig) == 0
    got = b.logs("收到信号，服务关闭.")
    assert len(got) == 1, b.stderr()
    assert got[0]["level"] == "info" and got[0]["signal"] == name
    assert not b.logs(level="fatal")



def test_open_file_limit_is_raised_to_the_hard_limit(tmp_path):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    low = 256 if hard == resource.RLIM_INFINITY else min(256, hard)
    if hard != resource.RLIM_INFINITY and hard <= low:
        pytest.skip("the hard limit leaves nothing to raise")
    resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard))  # inherited by the broker
    try:
        with Tarq(tmp_path, config={}) as b:  # listening: past its start
            line = next(l for l in open(f"/proc/{b.proc.pid}/limits") if l.startswith("Max open files"))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    got_soft, got_hard = line.split()[3:5]
    assert got_soft == got_hard, line
