"""The switch simulator's own checks, with packets written out by hand from
the PC namespace: discovery in each answer mode, monitor polls, a command,
an upgrade request, a TFTP write by Debian's tftp client, traps.

Run: VANTA_BUILD_DIR=/work/main/build /usr/bin/python3 -m pytest tests/e2e/test_switchsim.py
"""
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import time

import pytest

import lab as L

COOKIE = 0x1A2B3C4D
MAC1, MAC2, MAC3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"


@pytest.fixture
def pc(lab):
    """A socket on pc0 like the engine's receive side: port base, every
    address, broadcast and the group; requests leave from 10.77.1.1."""
    s = L.udp_socket(lab.pc, "0.0.0.0", L.BASE_PORT, device="pc0", group=L.GROUP, group_if=L.PC0_ADDRS[0])
    yield s
    s.close()


def receive(sock, wait=1.0):
    """Every datagram that arrives within wait seconds: (bytes, sender address)."""
    got = []
    sock.settimeout(0.2)
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        try:
            data, addr = sock.recvfrom(2048)
        except socket.timeout:
            continue
        got.append((data, addr[0]))
    return got


def by_sender(packets):
    return {src: data for data, src in packets}


def test_discovery_answers_in_each_mode(sim_factory, pc):
    sim_factory(cookie=COOKIE, args=[
                      "--agent", "count=1 ip=10.77.1.100 mac=%s mode=unicast" % MAC1,
                      "--agent", "count=1 ip=10.77.1.101 mac=%s mode=broadcast loader=1" % MAC2,
                      "--agent", "count=1 ip=10.77.3.102 mac=%s mode=multicast name=Zürich utf8=0" % MAC3])
    pc.sendto(L.agent_header(1, 0x1234, COOKIE), ("255.255.255.255", L.BASE_PORT + 2))
    pc.sendto(L.agent_header(1, 0x1235, COOKIE ^ 1), (L.GROUP, L.BASE_PORT + 2))  # wrong cookie
    got = receive(pc)
    # One answer per switch and request, whatever the answer mode.
    assert sorted(src for _, src in got) == ["10.77.1.100", "10.77.1.101", "10.77.3.102"]
    answers = by_sender(got)
    for src, ptype, mac in (("10.77.1.100", 2, MAC1), ("10.77.1.101", 12, MAC2), ("10.77.3.102", 2, MAC3)):
        h = L.parse_header(answers[src])
        assert (h["type"], h["seq"], h["cookie"], h["mac"]) == (ptype, 0x1234, COOKIE, L.mac_bytes(mac))
        assert L.item(answers[src], 4) == socket.inet_aton(src)
    # Bit 29 of funBitmap0 clear: the name travels in Windows-1252.
    fun0 = struct.unpack(">I", L.item(answers["10.77.3.102"], 129)[:4])[0]
    assert fun0 & 0x20000000 == 0
    assert L.item(answers["10.77.3.102"], 2) == "Zürich".encode("cp1252")
    # Every agent-info item is there, Wi-Fi and 5 GHz included.
    types = {t for t, _ in L.parse_items(answers["10.77.1.100"])}
    assert {1, 2, 3, 4, 5, 6, 10, 11, 12, 22, 27, 28, 29, 43, 54, 100, 129, 130, 149, 161, 163, 164} <= types


def test_faults_from_a_config_file(sim_factory, pc, tmp_path):
    config = tmp_path / "agents.cfg"
    config.write_text("# three switches, one fault each\n"
                      "count=1 ip=10.77.1.100 mac=02:00:00:00:00:01 off=1\n"
                      "count=1 ip=10.77.1.101 mac=02:00:00:00:00:02 wrongCookie=1\n"
                      "count=2 ip=10.77.1.102 mac=02:00:00:00:00:03 dropShare=1 location=\"far away\"\n")
    sim = sim_factory(cookie=COOKIE, args=["--config", str(config)])
    pc.sendto(L.agent_header(1, 1, COOKIE), ("255.255.255.255", L.BASE_PORT + 2))
    got = receive(pc, 0.5)
    assert [(src, L.parse_header(d)["cookie"]) for d, src in got] == [("10.77.1.101", COOKIE ^ 0xFFFFFFFF)]
    assert sim.show("02:00:00:00:00:04")["desc"]["location"] == "far away"

    sim.cmd("on 02:00:00:00:00:01")
    sim.cmd("set 02:00:00:00:00:03 dropShare 0")
    sim.cmd("set 02:00:00:00:00:03 delayMs 2000")
    pc.sendto(L.agent_header(1, 2, COOKIE), ("255.255.255.255", L.BASE_PORT + 2))
    early = sorted(src for _, src in receive(pc, 1.0))
    late = sorted(src for _, src in receive(pc, 3.0))
    assert (early, late) == (["10.77.1.100", "10.77.1.101"], ["10.77.1.102"])


def test_monitor_poll_and_every_other(sim, lab):
    s = L.udp_socket(lab.pc, L.PC0_ADDRS[0], L.BASE_PORT + 1)
    try:
        sim.cmd(f"every-other {MAC2} on")
        answered = {}
        for seq in (1, 2, 3):
            for ip in ("10.77.1.100", "10.77.1.101"):
                s.sendto(L.agent_header(5, seq), (ip, L.BASE_PORT + 2))
            for data, src in receive(s, 0.5):
                assert L.parse_header(data)["type"] == 6
                answered.setdefault(src, []).append(L.parse_header(data)["seq"])
        assert answered == {"10.77.1.100": [1, 2, 3], "10.77.1.101": [1, 3]}
    finally:
        s.close()


def command(ptype, seq, mac, items):
    body = b"".join(struct.pack(">HH", t, len(v) + 4) + v for t, v in items)
    return L.agent_header(ptype, seq, 0, L.mac_bytes(mac)) + body


def test_command_checks_password_and_answers_new_description(sim, lab):
    sim.cmd(f"set {MAC1} password s3cret")
    s = L.udp_socket(lab.pc, L.PC0_ADDRS[0], L.BASE_PORT + 1)
    try:
        wrong = command(7, 10, MAC1, [(9, b"nope"), (2, b"renamed")])
        s.sendto(wrong, ("10.77.1.100", L.BASE_PORT + 2))
        (data, src), = receive(s, 0.5)
        assert (L.parse_header(data)["type"], L.parse_header(data)["status"]) == (8, 1)
        assert sim.show(MAC1)["desc"]["systemName"] == "switch-0001"

        good = command(7, 11, MAC1, [(9, b"s3cret"), (2, b"renamed"), (3, b"hall 2"),
                                     (4, socket.inet_aton("10.77.1.150")), (6, socket.inet_aton("10.77.1.254"))])
        s.sendto(good, ("10.77.1.100", L.BASE_PORT + 2))
        (data, src), = receive(s, 0.5)
        h = L.parse_header(data)
        assert (h["type"], h["status"], h["seq"], src) == (8, 0, 11, "10.77.1.150")
        assert (L.item(data, 2), L.item(data, 3)) == (b"renamed", b"hall 2")
        shown = sim.show(MAC1)
        assert (shown["ip"], shown["desc"]["systemName"]) == ("10.77.1.150", "renamed")

        # A password body changes the password, and a second copy of the
        # same request (the server sends one per address and way) is answered
        # alike. RESTORE brings the defaults back.
        for _ in range(2):
            s.sendto(command(7, 12, MAC1, [(9, b"s3cret"), (8, b"new")]), ("10.77.1.150", L.BASE_PORT + 2))
        assert [L.parse_header(d)["status"] for d, _ in receive(s, 0.5)] == [0, 0]
        assert sim.show(MAC1)["password"] == "new"
        s.sendto(command(17, 13, MAC1, [(9, b"new"), (6, b"\0" * 4)]), ("255.255.255.255", L.BASE_PORT + 2))
        (data, src), = receive(s, 0.5)
        assert (L.parse_header(data)["type"], src, L.item(data, 2)) == (18, "10.77.1.100", b"switch-0001")
    finally:
        s.close()


def test_upgrade_request_and_tftp_write(sim_factory, lab, pc, tmp_path):
    if not shutil.which("tftp"):
        pytest.skip("tftp-hpa client not installed")
    store = tmp_path / "images"
    store.mkdir()
    sim = sim_factory(args=["--count", "2"], store=store)
    sim.cmd(f"set {MAC2} upgradeAccept 10")
    sim.cmd(f"set {MAC1} rebootSeconds 0.5")
    items = [(9, b""), (32, b"firmware"), (34, b"/fw/image.bin"), (35, struct.pack(">I", 1300))]
    for mac, seq in ((MAC1, 21), (MAC2, 22)):
        pc.sendto(command(10, seq, mac, items), ("255.255.255.255", L.BASE_PORT + 2))
    status = {L.parse_header(d)["seq"]: L.parse_header(d)["status"] for d, _ in receive(pc, 0.5)}
    assert status == {21: 0, 22: 10}
    assert sim.show(MAC1)["upgrade"]["path"] == "/fw/image.bin"

    # The server pins the switch's address to its MAC during an upgrade; the
    # lab must still deliver those frames to the simulator.
    subprocess.run(["ip", "-n", lab.pc, "neigh", "replace", "10.77.1.100", "lladdr", MAC1,
                    "dev", "pc0", "nud", "permanent"], check=True)
    image = os.urandom(1300)
    src = tmp_path / "fw.bin"
    src.write_bytes(image)
    out = L.ns_run(lab.pc, ["tftp", "-m", "binary", "10.77.1.100", "-c", "put", str(src), "fw.bin"],
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
    shown = sim.show(MAC1)["upgrade"]
    assert shown["imageSha256"] == hashlib.sha256(image).hexdigest(), out.stdout
    assert (store / "02-00-00-00-00-01.bin").read_bytes() == image
    # Silent while it reboots, then it answers discovery again.
    assert shown["state"] in ("rebooting", "done")
    time.sleep(0.6)
    pc.sendto(L.agent_header(1, 3), ("255.255.255.255", L.BASE_PORT + 2))
    assert "10.77.1.100" in by_sender(receive(pc, 0.5))


def test_traps_on_demand_and_at_a_rate(sim, pc):
    sim.cmd(f"set {MAC3} location Dock 4")
    sim.cmd(f"trap {MAC1} link down")
    sim.cmd(f"trapex {MAC3} fan failure")
    got = receive(pc, 0.5)
    assert len(got) == 2
    traps = {L.parse_header(d)["type"]: d for d, _ in got}
    assert traps[9][40:44] == socket.inet_aton("10.77.1.100") and traps[9][44:] == b"link down\0"
    assert (L.item(traps[16], 31), L.item(traps[16], 3)) == (b"fan failure", b"Dock 4")

    before = sim.stats()["trapsSent"]
    sim.cmd("traprate 200 mixed")
    time.sleep(0.5)
    sim.cmd("traprate 0")
    got = receive(pc, 0.5)
    assert len(got) == sim.stats()["trapsSent"] - before > 0
    texts = [d[44:].rstrip(b"\0") if L.parse_header(d)["type"] == 9 else L.item(d, 31) for d, _ in got]
    assert len(set(texts)) == len(texts)


def test_two_lans_are_separate(sim_factory, lab):
    sim_factory(args=["--count", "2"])
    sim_factory(lab.lan2, args=["--count", "2", "--ip", "10.77.2.100", "--mac", "02:00:00:00:02:01"])
    s = L.udp_socket(lab.pc, "0.0.0.0", L.BASE_PORT, device="pc1")
    try:
        s.sendto(L.agent_header(1, 7), ("255.255.255.255", L.BASE_PORT + 2))
        assert sorted(by_sender(receive(s, 0.5))) == ["10.77.2.100", "10.77.2.101"]
    finally:
        s.close()
