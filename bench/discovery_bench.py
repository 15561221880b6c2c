#!/usr/bin/python3
"""Discovery benchmark, in the lab with one simulator of 10,000 switches.

1. One SetDiscoverToAgents, answered at once by all 10,000 switches (one
   burst per request the server sends). Prints the share of the 10,000 that
   GetSwitchInfoList lists (target: all of them).
2. GetSwitchInfoList with 10,000 switches listed and with 1,000 (the other
   9,000 switched off in the simulator, discovered anew), each timed from the
   request to the last byte of the response, best of several calls. Prints
   the time for 10,000 divided by the time for 1,000 (target: at most 12;
   the listing must cost time linear in the number of switches).
3. The server's resident memory (VmRSS of /proc/<pid>/status) with 10,000
   switches listed, and its peak (VmHWM).

The lab is made wide (VLAB_WIDE=1: pc0 10.77.1.1/16) so that the switches fit
in its first subnet, from 10.77.100.1 up; its own prefix keeps it apart from
the test labs. The switches answer by unicast, each to every request it gets
(pc0 has two addresses and the server sends each by broadcast and by
multicast: four answers per switch, 40,000 datagrams in all).

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/discovery_bench.py [switches]   (default 10000)
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
os.environ.setdefault("VLAB_PREFIX", "vbdisc-")

import lab as L  # noqa: E402
import soap  # noqa: E402

COOKIE = 0x5EED1000
FIRST_IP = "10.77.100.1"
MASK = "255.255.0.0"
FIRST_MAC = "02:00:00:01:00:01"
USER = [("nUserID", 0), ("strUserName", "admin")]
REPEATS = 5


def server_pid(server):
    # ip netns exec replaces itself with the program: same process id.
    pid = server.proc.pid
    with open(f"/proc/{pid}/comm") as f:
        comm = f.read().strip()
    if comm != "VantaServer":
        raise RuntimeError(f"process {pid} is {comm}, not VantaServer")
    return pid


def memory_kib(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def raw_call(lab, operation, params, timeout=300):
    """Posts one request; returns (seconds to the last byte, response bytes)."""
    body = soap.envelope(operation, params)
    sock = L.ns_socket(lab.pc, socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.connect((soap.SOAP_HOST, soap.SOAP_PORT))
        start = time.perf_counter()
        sock.sendall(soap.http_request(body))
        chunks = []
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        elapsed = time.perf_counter() - start
    finally:
        sock.close()
    return elapsed, b"".join(chunks)


def count_listed(response):
    """nSwitchNum and the distinct macAddr texts of a GetSwitchInfoList answer,
    read as a stream (10,000 switches make tens of megabytes of XML)."""
    head, _, body = response.partition(b"\r\n\r\n")
    if b"chunked" in head.lower():
        raise RuntimeError("chunked answer not expected")
    macs, num = set(), None
    for _, elem in ET.iterparse(_Reader(body), events=("end",)):
        tag = soap.local(elem.tag)
        if tag == "macAddr":
            macs.add(elem.text)
        elif tag == "nSwitchNum":
            num = int(elem.text)
        elif tag == "arrList":
            elem.clear()
    return num, macs


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def read(self, n=-1):
        n = len(self.data) - self.pos if n < 0 else n
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out


def list_timed(lab, repeats=REPEATS):
    """Best time of GetSwitchInfoList(0), and the last response."""
    best, response = None, None
    for _ in range(repeats):
        t, response = raw_call(lab, "GetSwitchInfoList", [("monitorNum", 0)])
        best = t if best is None else min(best, t)
    return best, response


def discover(server, settle=4.0):
    r = server.call("SetDiscoverToAgents", USER)
    assert int(soap.text(r, "errorcode")) == 0
    time.sleep(settle)


def switch_macs(n):
    base = int(FIRST_MAC.replace(":", ""), 16)
    return ["-".join("%02X" % b for b in (base + i).to_bytes(6, "big")) for i in range(n)]


def main():
    switches = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    small = switches // 10
    lab = L.Lab(wide=True)
    lab.up()
    work = tempfile.mkdtemp(prefix="discovery-bench-")
    sim = server = None
    try:
        print(f"starting {switches} simulated switches ...", flush=True)
        t = time.monotonic()
        sim = L.Simulator(lab.lan1, ["--count", str(switches), "--ip", FIRST_IP, "--mask", MASK,
                                     "--mac", FIRST_MAC, "--quiet"],
                          cookie=COOKIE, log_path=os.path.join(work, "switchsim.log")).start(timeout=300)
        print(f"  ready in {time.monotonic() - t:.1f} s", flush=True)
        server = L.Server(lab, L.server_path(), os.path.join(work, "install"), cookie=COOKIE).start()
        r = server.call("EngineLayerStartup", USER)
        assert int(soap.text(r, "errorcode")) == 0, server.log()[-2000:]
        pid = server_pid(server)
        time.sleep(1.0)   # the first adapter refresh

        # 1. One discovery, one burst from every switch.
        stats0 = sim.stats()
        log0 = server.log().count("ip_Addr:")
        start = time.monotonic()
        r = server.call("SetDiscoverToAgents", USER)
        assert int(soap.text(r, "errorcode")) == 0
        # Each reported answer prints one line: how long the burst took to handle.
        handled = None
        while time.monotonic() - start < 8.0:
            if server.log().count("ip_Addr:") - log0 >= switches and handled is None:
                handled = time.monotonic() - start
            time.sleep(0.1)
        stats1 = sim.stats()
        t_big, response = list_timed(lab)
        num, macs = count_listed(response)
        expected = set(switch_macs(switches))
        listed = len(macs & expected)
        mem = memory_kib(pid)
        sent = stats1["answersSent"] - stats0["answersSent"]
        print(f"discovery of {switches} switches: {sent} answers sent by the simulator "
              f"({stats1['sendErrors'] - stats0['sendErrors']} send errors)")
        print("  every switch reported by the server " +
              (f"{handled:.1f} s after the request" if handled else "NOT within 8 s"))
        print(f"  listed by GetSwitchInfoList: {listed} of {switches} = {100.0 * listed / switches:.2f} % "
              f"(target 100 %); nSwitchNum {num}, response {len(response) / 1e6:.1f} MB")
        print(f"  server memory with {num} switches listed: VmRSS {mem['VmRSS'] / 1024:.1f} MiB, "
              f"peak VmHWM {mem['VmHWM'] / 1024:.1f} MiB")

        # 2. The same with a tenth of the switches answering.
        sim.cmd("off all")
        for mac in switch_macs(small):
            sim.cmd(f"on {mac.replace('-', ':')}")
        discover(server)
        t_small, response_small = list_timed(lab)
        num_small, _ = count_listed(response_small)
        ratio = t_big / t_small
        print(f"GetSwitchInfoList: {num} switches {t_big * 1000:.1f} ms, {num_small} switches "
              f"{t_small * 1000:.1f} ms (best of {REPEATS}; {len(response_small) / 1e6:.1f} MB)")
        print(f"  time ratio {num}/{num_small}: {ratio:.2f} (target at most 12)")
        ok = listed == switches and num_small == small and ratio <= 12
        print(f"result: listed {100.0 * listed / switches:.2f} %, ratio {ratio:.2f}, "
              f"VmRSS {mem['VmRSS'] / 1024:.1f} MiB -> {'targets met' if ok else 'TARGET MISSED'}")
    finally:
        if server:
            server.stop()
        if sim:
            sim.stop(timeout=60)
        lab.down()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
