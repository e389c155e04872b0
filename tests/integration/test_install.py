"""`cmake --install` of the build directory into a staging directory (DESTDIR): the layout the
systemd unit expects, the unit itself (systemd-analyze verify), and the shipped configuration
file, which must start a broker that relays and stores messages."""
import filecmp
import json
import os
import shutil
import subprocess
import time

import paho.mqtt.client as paho
import pytest

from httpapi import Api
from tarqtest import ADMIN_PASSWORD, BINARY, SOURCE, Tarq, free_port

BUILD = BINARY.parent
WORKDIR_FILES = {
    # name in the working directory: file of the source tree it must show
    "plugin/auth/authfile/acl.conf": "plugin/auth/authfile/acl.conf",
    "plugin/auth/authhttp/http.json": "plugin/auth/authhttp/http.json",
}


def parse_unit(text):
    """section -> key -> list of values (a key may repeat)."""
    unit, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = unit.setdefault(line.strip("[]"), {})
        else:
            k, v = line.split("=", 1)
            section.setdefault(k.strip(), []).append(v.strip())
    return unit


class Staged:
    def __init__(self, dest):
        self.dest = dest
        units = list(dest.rglob("tarq.service"))
        assert len(units) == 1, units
        self.unit_path = units[0]
        self.unit = parse_unit(self.unit_path.read_text())
        svc = self.unit["Service"]
        self.exec_start = svc["ExecStart"][0].split()
        self.workdir = svc["WorkingDirectory"][0]

    def path(self, absolute):
        """Where an absolute path of the installed system lies in the staging directory."""
        assert absolute.startswith("/"), absolute
        return self.dest / absolute.lstrip("/")

    def config_file(self):
        args = self.exec_start[1:]
        assert args[0] == "-c" and len(args) == 2, args
        return self.path(args[1])


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    dest = tmp_path_factory.mktemp("destdir")
    r = subprocess.run(["cmake", "--install", str(BUILD)], env=dict(os.environ, DESTDIR=str(dest)),
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return Staged(dest)


def test_the_unit_runs_the_installed_program_with_the_installed_configuration(staged):
    program = staged.path(staged.exec_start[0])
    assert os.access(program, os.X_OK)
    assert filecmp.cmp(program, BINARY, shallow=False)
    assert filecmp.cmp(staged.config_file(), SOURCE / "packaging" / "config.json", shallow=False)
    svc = staged.unit["Service"]
    assert staged.path(staged.workdir).is_dir()
    assert svc["User"] == ["tarq"]
    assert svc["ReadWritePaths"] == [staged.workdir]
    assert svc["Restart"] == ["on-failure"]
    assert svc["ExecReload"] == ["/bin/kill -HUP $MAINPID"]
    assert int(svc["LimitNOFILE"][0]) >= 65536
    for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"), ("PrivateTmp", "yes"),
                       ("ProtectHome", "yes")]:
        assert svc[key] == [value], key
    assert staged.unit["Install"]["WantedBy"] == ["multi-user.target"]


def test_the_working_directory_links_to_the_installed_files(staged):
    work = staged.path(staged.workdir)
    for name, source in WORKDIR_FILES.items():
        link = work / name
        assert link.is_symlink(), name
        target = os.readlink(link)
        assert target.startswith("/"), target
        assert filecmp.cmp(staged.path(target), SOURCE / source, shallow=False), name
    static = work / "httpsvr" / "static"
    assert static.is_symlink()
    installed = staged.path(os.readlink(static))
    assert installed.is_dir()
    want = sorted(str(p.relative_to(SOURCE / "httpsvr" / "static"))
                  for p in (SOURCE / "httpsvr" / "static").rglob("*") if p.is_file() and p.name != ".gitkeep")
    got = sorted(str(p.relative_to(installed)) for p in installed.rglob("*") if p.is_file())
    assert got == want
    assert not (work / "data").exists()  # made by the package's postinst, owned by the service user


def test_systemd_accepts_the_unit(staged, tmp_path):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not installed (scripts/install-deps.sh installs systemd)")
    # The unit names the program at its installed place; point it at the staged copy.
    text = staged.unit_path.read_text().replace(
        "ExecStart=" + staged.exec_start[0], "ExecStart=" + str(staged.path(staged.exec_start[0])))
    unit = tmp_path / "tarq.service"
    unit.write_text(text)
    r = subprocess.run([analyze, "verify", str(unit)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and "tarq.service" not in r.stderr, r.stderr

    bad = tmp_path / "bad" / "tarq.service"
    bad.parent.mkdir()
    bad.write_text(text.replace("Restart=on-failure", "Restart=sometimes"))
    r = subprocess.run([analyze, "verify", str(bad)], capture_output=True, text=True, timeout=60)
    assert "sometimes" in r.stderr  # the check does read the unit


def test_the_shipped_configuration_relays_and_stores_messages(staged, tmp_path):
    config = json.loads(staged.config_file().read_text())
    # Listeners as shipped, moved to free loopback ports so that tests can run side by side.
    assert (config["host"], config["port"], config["httpPort"]) == ("0.0.0.0", "1883", "8080")
    assert config["wsPort"] == "" and config["tlsPort"] == ""
    config.update(host="127.0.0.1", port=str(free_port()), httpPort=str(free_port()))
    with Tarq(tmp_path / "work", config=config) as b:
        api = Api(b.http)
        token = api.login("tarq", ADMIN_PASSWORD)
        st, code, msg, _ = api.call("PUT", "/api/v2/topics", token, {"name": "pkg", "description": "d"})
        assert (st, code) == (200, 0), msg

        got = []
        sub = paho.Client(client_id="pkg-sub", protocol=paho.MQTTv311)
        sub.on_message = lambda c, u, m: got.append((m.topic, m.payload))
        sub.connect("127.0.0.1", b.port)
        sub.loop_start()
        pub = paho.Client(client_id="pkg-pub", protocol=paho.MQTTv311)
        pub.username_pw_set("tarq")  # stored rows carry the publisher's user name
        try:
            _, mid = sub.subscribe("tarq/#", qos=1)
            deadline = time.monotonic() + 5
            while not sub.is_connected() and time.monotonic() < deadline:
                time.sleep(0.02)
            time.sleep(0.3)  # the subscription is in place
            pub.connect("127.0.0.1", b.port)
            pub.loop_start()
            info = pub.publish("tarq/pkg", b"42", qos=1)
            info.wait_for_publish(5)
            assert info.is_published()
            deadline = time.monotonic() + 5
            while not got and time.monotonic() < deadline:
                time.sleep(0.02)
            assert got == [("tarq/pkg", b"42")]
        finally:
            pub.loop_stop()
            pub.disconnect()
            sub.loop_stop()
            sub.disconnect()

        st, code, _, data = api.call("POST", "/api/v2/messages/getMsgByTopic", token, {"topic": "tarq/pkg"})
        assert (st, code) == (200, 0)
        assert [m.get("content") for m in data["messages"]] == ["42"], data
