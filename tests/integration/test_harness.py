"""The process tests' own harness: ports below the ephemeral range, claimed across processes,
and a start that moves to fresh ports when a program outside the tests took one."""
import socket
import subprocess
import sys
import textwrap

import mqttraw as m
from tarqtest import PORT_HIGH, PORT_LOW, Tarq, free_port


def ephemeral_low():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        return int(f.read().split()[0])


def test_ports_are_outside_the_ephemeral_range_and_never_repeat():
    ports = [free_port() for _ in range(50)]
    assert len(set(ports)) == len(ports)
    assert all(PORT_LOW <= p < PORT_HIGH < ephemeral_low() for p in ports), ports


def test_a_port_claimed_by_another_process_is_not_handed_out(tmp_path):
    # Another test process claims ports and holds them while this one picks its own.
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        from tarqtest import free_port
        print(" ".join(str(free_port()) for _ in range(200)), flush=True)
        sys.stdin.read()
        """ % str(__import__("pathlib").Path(__file__).parent))],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        theirs = set(map(int, child.stdout.readline().split()))
        assert len(theirs) == 200
        mine = {free_port() for _ in range(400)}
        assert not (mine & theirs)
    finally:
        child.stdin.close()
        child.wait(10)


def test_start_moves_to_fresh_ports_when_one_was_taken(tmp_path):
    b = Tarq(tmp_path, config={})
    taken = int(b.config["port"])
    # What happened once: another program's socket holds the port (an outgoing connection's
    # local port, bound and not listening) when the broker binds it.
    squatter = socket.socket()
    squatter.bind(("127.0.0.1", taken))
    try:
        with b:
            assert b.port != taken
            s = m.open_session(b, "moved")
            s.close()
    finally:
        squatter.close()
