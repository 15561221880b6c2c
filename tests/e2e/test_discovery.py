"""Discovery through the service, in the lab: every switch once in each answer
mode over both adapters and both addresses, the answers that are not listed,
monitored switches first, new sockets for a changed address, empty datagrams,
the IGMP report, the engine start and close, and names in both character sets.

Run (as root): VANTA_BUILD_DIR=/work/main/build /usr/bin/python3 -m pytest tests/e2e/test_discovery.py
"""
import os
import socket
import struct
import subprocess
import time
from collections import Counter

import pytest

import lab as L
import soap
from soap import DISCOVERY_WAIT, discover, engine_startup, send_discovery, switch_elements, switch_list

COOKIE = 0x5EED0404
FUN_UTF8_NAMES = 1 << 29


def macs_from(first_mac, count):
    base = int(first_mac.replace(":", ""), 16)
    return ["-".join("%02X" % b for b in (base + i).to_bytes(6, "big")) for i in range(count)]


def listed_macs(server, monitor_num=0):
    return [s["macAddr"] for s in switch_list(server, monitor_num)]


def udp_sockets(lab):
    """Local address:port of every UDP socket in the PC namespace."""
    out = L.ns_run(lab.pc, ["ss", "-uanH"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return {line.split()[3] for line in out.splitlines() if line.strip()}


# ---- every switch once, in each answer mode

LAN1_GROUPS = (("10.77.1.100", "02:00:00:00:01:01", 3),   # first address of pc0
               ("10.77.3.100", "02:00:00:00:03:01", 2),   # second address of pc0
               ("10.99.0.5", "02:00:00:00:09:01", 1))     # on none of the PC's subnets
LAN2_GROUPS = (("10.77.2.100", "02:00:00:00:02:01", 3),)  # pc1


def agent_args(groups, extra):
    args = []
    for ip, mac, count in groups:
        args += ["--agent", f"count={count} ip={ip} mac={mac} {extra}"]
    return args


@pytest.mark.parametrize("mode", ["unicast", "broadcast", "multicast"])
def test_every_switch_listed_once_per_mode(lab, sim_factory, server_factory, mode):
    lan1 = sim_factory(lab.lan1, agent_args(LAN1_GROUPS, f"mode={mode}"), cookie=COOKIE)
    lan2 = sim_factory(lab.lan2, agent_args(LAN2_GROUPS, f"mode={mode}"), cookie=COOKIE)
    server = server_factory(cookie=COOKIE)
    assert engine_startup(server) == 0
    discover(server)
    macs = listed_macs(server)
    # Each lan1 switch answered four requests (two addresses, broadcast and
    # multicast) and each lan2 switch two; each is listed once.
    assert Counter(macs) == Counter(m for _, first, n in LAN1_GROUPS + LAN2_GROUPS for m in macs_from(first, n))
    for sim, groups, requests in ((lan1, LAN1_GROUPS, 4), (lan2, LAN2_GROUPS, 2)):
        for _, first, n in groups:
            for mac in macs_from(first, n):
                assert sim.show(mac)["counters"]["requests"] == requests, mac


# ---- answers that are listed differently or not at all

ANSWER_CASES = [
    # name, agent fields, listed, isLoaderMode
    ("plain", "", True, 0),
    ("loader mode", "loader=1", True, 1),
    ("wrong cookie", "wrongCookie=1", False, None),
    ("in time", "delayMs=2000", True, 0),
    ("late", "delayMs=3400", False, None),
    ("later", "delayMs=4500", False, None),
]


def test_answer_kinds(sim_factory, server_factory):
    args = []
    for i, (_, fields, _, _) in enumerate(ANSWER_CASES):
        args += ["--agent", f"count=1 ip=10.77.1.{100 + i} mac=02:00:00:00:00:{i + 1:02x} {fields}"]
    sim_factory(args=args, cookie=COOKIE)
    server = server_factory(cookie=COOKIE)
    assert engine_startup(server) == 0
    send_discovery(server)
    time.sleep(5.5)   # past the latest answer
    listed = {s["macAddr"]: s for s in switch_list(server)}
    for i, (name, _, want_listed, loader) in enumerate(ANSWER_CASES):
        mac = "02-00-00-00-00-%02X" % (i + 1)
        assert (mac in listed) == want_listed, name
        if want_listed:
            assert int(listed[mac]["isLoaderMode"]) == loader, name
            assert listed[mac]["agentIpAddr"] == f"10.77.1.{100 + i}", name
    assert len(listed) == sum(1 for c in ANSWER_CASES if c[2])


# ---- monitored switches first, each switch once

def test_monitored_first_and_listed_once(sim_factory, server_factory):
    sim_factory(args=["--count", "3"], cookie=COOKIE)
    server = server_factory(cookie=COOKIE)
    assert engine_startup(server) == 0
    discover(server)
    one, two, three = macs_from("02:00:00:00:00:01", 3)
    assert sorted(listed_macs(server)) == [one, two, three]
    r = server.call("AddMonitorAgent", [("strIpAddress", "10.77.1.102"), ("strMacAddr", three)])
    assert int(soap.text(r, "errorcode")) == 0
    # Moved out of the discovered table: listed once, first.
    assert listed_macs(server, 1) == [three] + listed_macs(server, 0)
    assert sorted(listed_macs(server, 1)) == [one, two, three]
    # Discovered again while monitored: still listed once, with the monitored first.
    discover(server)
    got = listed_macs(server, 1)
    assert got[0] == three and sorted(got) == [one, two, three]
    assert sorted(listed_macs(server, 0)) == [one, two, three]
    with pytest.raises(soap.SoapFault):
        server.call("GetSwitchInfoList", [("monitorNum", 2)])


# ---- sockets

@pytest.mark.slow
def test_changed_address_gets_new_sockets(lab, sim_factory, server_factory):
    sim_factory(lab.lan2, ["--count", "1", "--ip", "10.77.2.100", "--mac", "02:00:00:00:02:01",
                           "--set", "mode=unicast"], cookie=COOKIE)
    server = server_factory(cookie=COOKIE)
    assert engine_startup(server) == 0
    discover(server)
    assert listed_macs(server) == ["02-00-00-00-02-01"]
    old, new = L.PC1_ADDR, "10.77.2.9"
    ports = (L.BASE_PORT, L.BASE_PORT + 1, L.BASE_PORT + 6, 64517)
    try:
        # Deleted first: removing a primary address takes its secondaries along.
        subprocess.run(["ip", "-n", lab.pc, "addr", "del", old + "/24", "dev", "pc1"], check=True)
        subprocess.run(["ip", "-n", lab.pc, "addr", "add", new + "/24", "dev", "pc1"], check=True)
        changed = time.monotonic()
        want_new = {f"{new}:{p}" for p in ports}
        want_gone = {f"{old}:{p}" for p in ports}
        while True:
            socks = udp_sockets(lab)
            if want_new <= socks and not (want_gone & socks):
                break
            assert time.monotonic() - changed < 13, f"sockets after the change: {sorted(socks)}"
            time.sleep(0.25)
        # The switch answers by unicast to the new address.
        discover(server)
        assert listed_macs(server) == ["02-00-00-00-02-01"]
    finally:
        subprocess.run(["ip", "-n", lab.pc, "addr", "flush", "dev", "pc1"])
        subprocess.run(["ip", "-n", lab.pc, "addr", "add", old + "/24", "dev", "pc1"])


def test_empty_datagram_leaves_sockets_working(lab, sim_factory, server_factory):
    sim_factory(args=["--agent", "count=1 ip=10.77.1.100 mac=02:00:00:00:00:01 mode=unicast",
                      "--agent", "count=1 ip=10.77.1.101 mac=02:00:00:00:00:02 mode=broadcast",
                      "--agent", "count=1 ip=10.77.1.102 mac=02:00:00:00:00:03 mode=multicast"],
                cookie=COOKIE)
    server = server_factory(cookie=COOKIE)
    assert engine_startup(server) == 0
    send_discovery(server)      # also waits for the sockets
    time.sleep(DISCOVERY_WAIT)
    # One empty datagram to every port of the engine: by unicast to each
    # address of pc0, by broadcast and to the group on its link.
    s = L.udp_socket(lab.lan1, "10.77.1.254", 0, device="lan1")
    try:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.1.254"))
        for port in (L.BASE_PORT, L.BASE_PORT + 1, L.BASE_PORT + 6, 64517):
            for dst in L.PC0_ADDRS + ("255.255.255.255", "10.77.1.255", L.GROUP):
                s.sendto(b"", (dst, port))
    finally:
        s.close()
    time.sleep(0.5)
    discover(server)
    assert sorted(listed_macs(server)) == macs_from("02:00:00:00:00:01", 3)
    assert server.alive()


# ---- IGMP report

def read_pcap(path):
    """Ethernet frames of a classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    endian = "<" if data[:4] == b"\xd4\xc3\xb2\xa1" else ">"
    frames, pos = [], 24
    while pos + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        frames.append(data[pos + 16:pos + 16 + incl])
        pos += 16 + incl
    return frames


def igmp_v1_reports(frames):
    """(source address, IGMP bytes) of each IGMP version 1 membership report."""
    out = []
    for fr in frames:
        if len(fr) < 14 + 20 or fr[12:14] != b"\x08\x00":
            continue
        ip = fr[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 2 or len(ip) < ihl + 8:
            continue
        igmp = ip[ihl:ihl + 8]
        if igmp[0] == 0x12:
            out.append((socket.inet_ntoa(ip[12:16]), igmp))
    return out


def ones_complement_sum(data):
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def start_capture(ns, iface, path):
    proc = subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-i", iface, "-U", "-n", "-w", path, "igmp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # tcpdump says so on standard error once it listens.
    line = proc.stderr.readline()
    assert b"listening" in line, line
    return proc


def test_igmp_report_leaves_at_start(lab, server_factory, tmp_path):
    if not subprocess.run(["which", "tcpdump"], stdout=subprocess.DEVNULL).returncode == 0:
        pytest.skip("tcpdump not installed")
    captures = {}
    try:
        for ns, iface in ((lab.lan1, "lan1-port"), (lab.lan2, "lan2-port")):
            path = str(tmp_path / f"{iface}.pcap")
            captures[iface] = (start_capture(ns, iface, path), path)
        server = server_factory(cookie=COOKIE, igmp=120)
        assert engine_startup(server) == 0
        time.sleep(3)
    finally:
        for proc, _ in captures.values():
            proc.terminate()
            proc.wait(10)
    group = socket.inet_aton(L.GROUP)
    for iface, sources in (("lan1-port", set(L.PC0_ADDRS)), ("lan2-port", {L.PC1_ADDR})):
        reports = igmp_v1_reports(read_pcap(captures[iface][1]))
        # One report per adapter at start; the next one is 120 s away.
        assert len(reports) == 1, (iface, reports)
        src, igmp = reports[0]
        assert src in sources and igmp[1] == 0 and igmp[4:8] == group, (iface, reports)
        assert ones_complement_sum(igmp) == 0xFFFF, igmp.hex()


# ---- engine start and close

def thread_count(server):
    # ip netns exec replaces itself with the program: same process id. The
    # listener's readers ("vanta-reader") come and go with the clients and
    # are not counted; a history page's thread ends just after its answer:
    # the fewest seen over a short while is the count of the lasting threads.
    seen = []
    for _ in range(10):
        task = f"/proc/{server.proc.pid}/task"
        names = []
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        seen.append(sum(1 for n in names if n != "vanta-reader"))
        time.sleep(0.05)
    return min(seen)


def damaged_ecf(good):
    """The settings file with one byte of its text changed: the checksum fails."""
    b = bytearray(good)
    b[5] = b[5] + 1 if b[5] < 0x7E else b[5] - 1
    return bytes(b)


@pytest.mark.parametrize("fault, code", [("edited byte", 1), ("no checksum", 1), ("base port taken", 2)])
def test_startup_errorcode_then_start_after_fix(lab, sim_factory, server_factory, tmp_path, fault, code):
    good_path = str(tmp_path / "good" / "define.ecf")
    L.make_define_ecf(good_path, cookie=COOKIE, tool=L.ecftool_path())
    good = open(good_path, "rb").read()
    settings = {"edited byte": damaged_ecf(good), "no checksum": good[:-2]}.get(fault, True)
    holder = None
    if fault == "base port taken":
        holder = L.ns_socket(lab.pc, socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", L.BASE_PORT))   # no address reuse
    sim_factory(args=["--count", "2"], cookie=COOKIE)
    server = server_factory(cookie=COOKIE, define_ecf=settings)
    try:
        # Before a successful start the tables are empty.
        assert switch_list(server) == []
        assert engine_startup(server) == code
        assert switch_list(server) == []
        assert "EngineLayerStartup begin.\n" in server.log()
        # The user fixes the settings and tries again: the engine restarts on them.
        if holder:
            holder.close()
            holder = None
        else:
            with open(os.path.join(server.folder, "cfg", "define.ecf"), "wb") as f:
                f.write(good)
        assert engine_startup(server) == 0
        discover(server)
        assert sorted(listed_macs(server)) == macs_from("02:00:00:00:00:01", 2)
        # Once started, a further call answers 0 and changes nothing.
        threads = thread_count(server)
        assert engine_startup(server) == 0
        assert sorted(listed_macs(server)) == macs_from("02:00:00:00:00:01", 2)
        assert thread_count(server) == threads
    finally:
        if holder:
            holder.close()
    # The restarted server runs as many threads as one that started at once:
    # none of the failed start's threads is left over.
    server.stop()
    clean = server_factory(cookie=COOKIE)
    assert engine_startup(clean) == 0
    discover(clean, wait=1.0)
    assert thread_count(clean) == threads


def test_gsoapclose_pushes_app_exit_and_exits_0(sim_factory, server_factory):
    sim_factory(args=["--count", "2"], cookie=COOKIE)
    server = server_factory(cookie=COOKIE)
    assert engine_startup(server) == 0
    discover(server, wait=1.0)
    push = server.push_client()
    try:
        with pytest.raises((soap.HttpError, ConnectionError, socket.timeout)):
            server.call("GSoapClose", [("nUserID", 0), ("username", "admin")], timeout=15)
        assert "app_exit" in push.wait_for("app_exit", timeout=5)
    finally:
        push.close()
    assert server.proc.wait(10) == 0
    assert "GSoapClose begin.\n" in server.log()


# ---- names in both character sets

NAME_CASES = [
    # sim's utf8 flag, name at start, name sent back, the bytes the switch gets
    (1, "Grüße 東京", "日本語のスイッチ名前です", "日本語のスイ".encode("utf-8")),   # cut at 20 bytes, between characters
    (0, "Zürich €", "Köln–Süd © ÄÖÜäöüßÿ", "Köln–Süd © ÄÖÜäöüßÿ".encode("cp1252")),
    (0, "Zürich €", "Grenzstraße Süd-Ost 12", "Grenzstraße Süd-Ost ".encode("cp1252")),
]


@pytest.mark.parametrize("utf8, name, new_name, new_bytes", NAME_CASES)
def test_switchinfo_round_trip_of_names(sim_factory, server_factory, utf8, name, new_name, new_bytes):
    mac = "02:00:00:00:00:01"
    sim = sim_factory(args=["--agent", f"count=1 ip=10.77.1.100 mac={mac} utf8={utf8} "
                                       f"name=\"{name}\" location=\"Büro {name[:4]}\""], cookie=COOKIE)
    encoding = "utf-8" if utf8 else "cp1252"
    assert bytes.fromhex(sim.show(mac)["desc"]["systemNameHex"]) == name.encode(encoding)
    server = server_factory(cookie=COOKIE)
    assert engine_startup(server) == 0
    discover(server)
    (elem,) = switch_elements(server)
    info = soap.children(elem)
    assert (info["systemName"], info["location"]) == (name, f"Büro {name[:4]}")
    assert bool(int(info["funBitmap0"]) & FUN_UTF8_NAMES) == bool(utf8)

    # The SwitchInfo as the service returned it, with new names, goes back.
    fields = [(soap.local(c.tag), c.text or "") for c in elem]
    fields = [(k, new_name if k == "systemName" else "Halle " + new_name[:3] if k == "location" else v)
              for k, v in fields]
    r = server.call("SetDeviceCfg", [("switchInfo", fields), ("operate", 0)])
    assert int(soap.text(r, "errorcode")) == 0
    deadline = time.monotonic() + 5
    while bytes.fromhex(sim.show(mac)["desc"]["systemNameHex"]) != new_bytes:
        assert time.monotonic() < deadline, sim.show(mac)["desc"]
        time.sleep(0.1)
    assert bytes.fromhex(sim.show(mac)["desc"]["locationHex"]) == ("Halle " + new_name[:3]).encode(encoding)
    # The switch's answer replaces its entry; the service decodes the bytes again.
    deadline = time.monotonic() + 5
    while switch_list(server)[0]["systemName"] != new_bytes.decode(encoding):
        assert time.monotonic() < deadline, switch_list(server)[0]["systemName"]
        time.sleep(0.2)
    discover(server)
    (info,) = switch_list(server)
    assert (info["systemName"], info["location"]) == (new_bytes.decode(encoding), "Halle " + new_name[:3])
