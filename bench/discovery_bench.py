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
4. GetSwitchInfoList with 10,000 switches listed, asked plainly and with
   "Accept-Encoding: gzip", alternating, best of several calls each: the
   bytes on the wire and the time to the last byte of each, and their
   ratios. A server that does not compress prints the ratio 1.0 and says so.

The lab is made wide (VLAB_WIDE=1: pc0 10.77.1.1/16) so that the switches fit
in its first subnet, from 10.77.100.1 up; its own prefix keeps it apart from
the test labs. The switches answer by unicast, each to every request it gets
(pc0 has two addresses and the server sends each by broadcast and by
multicast: four answers per switch, 40,000 datagrams in all).

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/discovery_bench.py [switches]   (default 10000)
"""
import gzip
import socket
import sys
import time
import xml.etree.ElementTree as ET

import benchlib as B
import lab as L  # noqa: E402
import soap  # noqa: E402

COOKIE = 0x5EED1000
FIRST_IP = "10.77.100.1"
MASK = "255.255.0.0"
FIRST_MAC = 0x020000010001
REPEATS = 5


def raw_call(lab, operation, params, timeout=300, headers=()):
    """Posts one request; returns (seconds to the last byte, response bytes)."""
    request = soap.http_request(soap.envelope(operation, params))
    if headers:
        head, _, body = request.partition(b"\r\n\r\n")
        request = head + b"".join(b"\r\n" + h.encode("ascii") for h in headers) + b"\r\n\r\n" + body
    sock = L.ns_socket(lab.pc, socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.connect((soap.SOAP_HOST, soap.SOAP_PORT))
        start = time.perf_counter()
        sock.sendall(request)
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


def dechunk(body):
    out, pos = [], 0
    while True:
        eol = body.index(b"\r\n", pos)
        size = int(body[pos:eol].split(b";")[0], 16)
        if size == 0:
            return b"".join(out)
        out.append(body[eol + 2:eol + 2 + size])
        pos = eol + 2 + size + 2


def response_body(response):
    """The body of an HTTP response, de-chunked and unzipped; and whether it came gzipped."""
    head, _, body = response.partition(b"\r\n\r\n")
    fields = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip().lower()
    if "chunked" in fields.get("transfer-encoding", ""):
        body = dechunk(body)
    zipped = "gzip" in fields.get("content-encoding", "")
    return (gzip.decompress(body) if zipped else body), zipped


def count_listed(response):
    """nSwitchNum and the distinct macAddr texts of a GetSwitchInfoList answer,
    read as a stream (10,000 switches make tens of megabytes of XML)."""
    body, _ = response_body(response)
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
    r = server.call("SetDiscoverToAgents", B.USER)
    assert int(soap.text(r, "errorcode")) == 0
    time.sleep(settle)


def switch_macs(n):
    return [B.switch_mac(i, FIRST_MAC) for i in range(n)]


def compressed_answer(lab, switches):
    """The list of every switch asked plainly and with gzip accepted, in turns."""
    plain, zipped = [], []
    for _ in range(REPEATS):
        plain.append(raw_call(lab, "GetSwitchInfoList", [("monitorNum", 0)]))
        zipped.append(raw_call(lab, "GetSwitchInfoList", [("monitorNum", 0)], headers=["Accept-Encoding: gzip"]))
    t_plain, r_plain = min(plain)
    t_zip, r_zip = min(zipped)
    body, was_zipped = response_body(r_zip)
    same = count_listed(r_zip) == count_listed(r_plain)
    print(f"GetSwitchInfoList of {switches} switches, best of {REPEATS} each:")
    print(f"  plain:                  {len(r_plain):>10} bytes, {t_plain * 1000:8.1f} ms")
    print(f"  Accept-Encoding: gzip:  {len(r_zip):>10} bytes, {t_zip * 1000:8.1f} ms"
          + ("" if was_zipped else "  (the answer was NOT compressed)"))
    print(f"  bytes ratio gzip/plain: {len(r_zip) / len(r_plain):.3f}, time ratio gzip/plain: {t_zip / t_plain:.2f}"
          f"; the same switches listed: {'yes' if same else 'NO'} ({len(body) / 1e6:.1f} MB unzipped)")


def main():
    switches = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    small = switches // 10
    with B.Bench("vbdisc-", wide=True) as bench:
        lab = bench.lab
        print(f"starting {switches} simulated switches ...", flush=True)
        t = time.monotonic()
        sim = bench.simulator(switches, FIRST_IP, MASK, B.switch_mac(0, FIRST_MAC).replace("-", ":"),
                              cookie=COOKIE, timeout=300)
        print(f"  ready in {time.monotonic() - t:.1f} s", flush=True)
        server = bench.server(cookie=COOKIE)
        soap.start_engine(server, timeout=60)
        pid = B.server_pid(server)
        time.sleep(1.0)   # the first adapter refresh

        # 1. One discovery, one burst from every switch.
        stats0 = sim.stats()
        log0 = server.log().count("ip_Addr:")
        start = time.monotonic()
        r = server.call("SetDiscoverToAgents", B.USER)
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
        mem = B.memory_kib(pid)
        sent = stats1["answersSent"] - stats0["answersSent"]
        print(f"discovery of {switches} switches: {sent} answers sent by the simulator "
              f"({stats1['sendErrors'] - stats0['sendErrors']} send errors)")
        print("  every switch reported by the server " +
              (f"{handled:.1f} s after the request" if handled else "NOT within 8 s"))
        print(f"  listed by GetSwitchInfoList: {listed} of {switches} = {100.0 * listed / switches:.2f} % "
              f"(target 100 %); nSwitchNum {num}, response {len(response) / 1e6:.1f} MB")
        print(f"  server memory with {num} switches listed: VmRSS {mem['VmRSS'] / 1024:.1f} MiB, "
              f"peak VmHWM {mem['VmHWM'] / 1024:.1f} MiB")

        # 4. The same list, compressed and not (before part 2 switches most off).
        compressed_answer(lab, num)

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
        return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
