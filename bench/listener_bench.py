#!/usr/bin/python3
"""Listener benchmark: the SOAP port under clients that hold connections, and
the server's memory while an oversized body arrives. The server runs in the
lab's PC namespace, as the end-to-end tests run it.

1. Answer time: a valid request (GetRefreshTime) is sent REQUESTS times with
   no other client, then REQUESTS times while 50 clients hold connections
   (25 send a request line and nothing more, 25 send one header line a
   second; each reconnects at once when the server cuts it off), one request
   every 0.5 s. Prints both medians and their ratio (target: under 1 s at the
   median under attack).
2. Memory: the server's peak resident size (VmHWM) at idle, then after a
   128 MiB body sent with chunks, then after one announced by Content-Length
   (target: under 64 MiB above idle).
3. The largest legitimate request: AddUpgradeAgent naming as many switches,
   every field of each filled, as fit in max_request_bytes; prints the bytes
   per switch, the switches that fit, the answer time and the peak memory.

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/listener_bench.py [requests]   (default 20)
"""
import os
import re
import socket
import statistics
import sys
import threading
import time

import benchlib as B
import lab as L  # noqa: E402
from server import envelope, post_bytes as post, read_response  # noqa: E402

REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
ATTACKERS = 50
MAX_REQUEST_BYTES = 8 << 20
BIG_BODY = 128 << 20
USER = "<nUserID>0</nUserID><strUserName>admin</strUserName>"


def exchange(ns, raw, timeout=60):
    """Seconds until the answer is read whole, its status and its body."""
    start = time.monotonic()
    s = L.ns_socket(ns)
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", L.SOAP_PORT))
        s.sendall(raw)
        status, _, body = read_response(s, timeout)
    except OSError:
        status, body = 0, b""
    finally:
        s.close()
    return time.monotonic() - start, status, body


def answer_times(ns, count, pace=0.5):
    """Answer times of count requests, one every pace seconds: spread over
    long enough for the attackers to be cut off and come back."""
    raw = post(envelope("GetRefreshTime", USER))
    times = []
    for _ in range(count):
        time.sleep(pace)
        t, status, body = exchange(ns, raw)
        if status != 200 or b"GetRefreshTimeResponse" not in body:
            t = float("inf")
        times.append(t)
    return times


class Attackers:
    """Clients that hold connections: idle after a request line, or trickling
    a header line a second; each reconnects when the server cuts it off."""

    def __init__(self, ns, count):
        self.ns, self.count = ns, count
        self.stop = threading.Event()
        self.reconnects = 0
        self.threads = [threading.Thread(target=self.run, args=(i % 2 == 1,)) for i in range(count)]

    def run(self, trickle):
        while not self.stop.is_set():
            s = L.ns_socket(self.ns)
            try:
                s.settimeout(5)
                s.connect(("127.0.0.1", L.SOAP_PORT))
                s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\n")
                n = 0
                while not self.stop.wait(1):
                    if trickle:
                        s.sendall(b"X-Slow-%d: x\r\n" % n)
                        n += 1
                    s.setblocking(False)
                    try:
                        if s.recv(1, socket.MSG_PEEK) == b"":
                            self.reconnects += 1
                            break          # cut off by the server
                    except BlockingIOError:
                        pass
                    finally:
                        s.setblocking(True)
            except OSError:
                pass
            finally:
                s.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(2)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(10)


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def send_big(ns, chunked):
    """Sends up to BIG_BODY bytes of body; returns the bytes the server took."""
    s = L.ns_socket(ns)
    s.settimeout(30)
    sent = 0
    try:
        s.connect(("127.0.0.1", L.SOAP_PORT))
        if chunked:
            s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
            piece = b"100000\r\n" + b"<" * 0x100000 + b"\r\n"
        else:
            s.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % BIG_BODY)
            piece = b"<" * 0x100000
        while sent < BIG_BODY:
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    finally:
        s.close()
    return sent


def switch_fields():
    """The SwitchInfo members, in order, from the service declaration."""
    with open(os.path.join(B.REPO, "server", "service", "Device.h")) as f:
        text = f.read()
    body = text[text.index("class ns__SwitchInfo\n"):]
    body = body[body.index("{"):body.index("};")]
    return re.findall(r"^\s*(std::w?string|unsigned (?:short|int)|int)\s+(\w+);", body, re.M)


def switch_xml(n, fields):
    parts = []
    for kind, name in fields:
        if name == "macAddr":
            value = "02-00-%02X-%02X-%02X-%02X" % ((n >> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255)
        elif name == "agentIpAddr":
            value = "10.%d.%d.%d" % ((n >> 16) & 255, (n >> 8) & 255, n & 255)
        elif name in ("agentNetmask",):
            value = "255.0.0.0"
        elif "string" in kind:
            value = "x" * 32     # names, versions, keys: as long as the switch shows them
        else:
            value = "65535"
        parts.append(f"<{name}>{value}</{name}>")
    return "<vecSwitchInfo>" + "".join(parts) + "</vecSwitchInfo>"


def main():
    with B.Bench("vbench-") as bench:
        lab = bench.lab
        env = {"VANTA_MAX_REQUEST_BYTES": str(MAX_REQUEST_BYTES)}
        print(f"listener bench: {REQUESTS} requests each, {ATTACKERS} clients holding connections")
        with bench.server(folder="a", env=env):
            alone = answer_times(lab.pc, REQUESTS)
            with Attackers(lab.pc, ATTACKERS) as attack:
                held = answer_times(lab.pc, REQUESTS)
            m0, m1 = statistics.median(alone), statistics.median(held)
            print(f"  answer alone         median {m0 * 1000:8.1f} ms  max {max(alone) * 1000:8.1f} ms")
            print(f"  answer under attack  median {m1 * 1000:8.1f} ms  max {max(held) * 1000:8.1f} ms"
                  f"  ({attack.reconnects} attacker reconnects)")
            print(f"  ratio {m1 / m0:.2f}; target under 1 s at the median: {'met' if m1 < 1 else 'MISSED'}")

        with bench.server(folder="b", env=env) as srv:
            pid = srv.proc.pid
            answer_times(lab.pc, 3, 0)
            idle = vm_hwm_kib(pid)
            print(f"  peak memory idle                 {idle / 1024:8.1f} MiB")
            for chunked in (True, False):
                took = send_big(lab.pc, chunked)
                hwm = vm_hwm_kib(pid)
                label = "chunked" if chunked else "Content-Length"
                print(f"  peak after 128 MiB by {label:14s} {hwm / 1024:8.1f} MiB  (+{(hwm - idle) / 1024:.1f} MiB;"
                      f" client got {took >> 20} MiB out before the refusal)")
            hwm_big = hwm
            print(f"  target under 64 MiB above idle: {'met' if hwm - idle < 64 * 1024 else 'MISSED'}")

            fields = switch_fields()
            one = len(switch_xml(0, fields))
            overhead = len(post(envelope("AddUpgradeAgent", "")))
            count = (MAX_REQUEST_BYTES - overhead) // one
            body = envelope("AddUpgradeAgent", "".join(switch_xml(i, fields) for i in range(count)))
            t, _, answer = exchange(lab.pc, post(body), timeout=120)
            answered = b"<errorcode>0</errorcode>" in answer
            hwm = vm_hwm_kib(pid)
            print(f"  AddUpgradeAgent: {one} bytes a switch ({len(fields)} fields); {count} switches"
                  f" = {len(post(body))} bytes fit in max_request_bytes {MAX_REQUEST_BYTES}")
            print(f"    answered {'errorcode 0' if answered else 'NOT as expected'} in {t:.2f} s;"
                  f" peak memory {hwm / 1024:.1f} MiB (+{(hwm - idle) / 1024:.1f} MiB)")
            _, status, _ = exchange(lab.pc, post(body + b" " * (MAX_REQUEST_BYTES - len(post(body)) + 1)))
            print(f"    one byte more: HTTP {status}")
        ok = m1 < 1 and hwm_big - idle < 64 * 1024 and answered
        print(f"result: {'targets met' if ok else 'TARGET MISSED'}")
        return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
