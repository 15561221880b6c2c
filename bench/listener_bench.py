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

4. Password checks: against a server opened to the LAN (HTTPS, Basic, a $y$
   hash), the peak resident size after one wrong credential, then while 64
   clients from 64 addresses send wrong credentials at once (each checked:
   every address has its own failure budget) beside 64 from one address
   (mostly refused by its budget) (target: under 64 MiB above idle).
5. Silent connections: an authenticated valid request's answer time alone,
   then while 200 connections from one other LAN address sit silent
   (reopened as they are closed; target: median under 1 s).
6. A slow reader: a valid request's answer time alone, then while one client
   reads a 500 KB page at 2 KiB per 8 s (target: under 1 s, every request).

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/listener_bench.py [requests]   (default 20)
"""
import base64
import crypt
import os
import re
import socket
import ssl
import subprocess
import statistics
import sys
import threading
import time

import benchlib as B
import lab as L  # noqa: E402
from soap import envelope, post, read_answer  # noqa: E402

REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
ATTACKERS = 50
MAX_REQUEST_BYTES = 8 << 20
BIG_BODY = 128 << 20
USER = "<nUserID>0</nUserID><strUserName>admin</strUserName>"


def exchange(ns, raw, timeout=60, cafile=None, source=None, addr="127.0.0.1"):
    """Seconds until the answer is read whole, its status and its body; over
    TLS when cafile is given, from source (an address of ns) when given."""
    start = time.monotonic()
    s = L.ns_socket(ns)
    s.settimeout(timeout)
    try:
        if source:
            s.bind((source, 0))
        s.connect((addr, L.SOAP_PORT))
        if cafile:
            s = ssl.create_default_context(cafile=cafile).wrap_socket(s, server_hostname="localhost")
        s.sendall(raw)
        status, _, body = read_answer(s, timeout)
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


class Attackers(B.ClientThreads):
    """Clients that hold connections: idle after a request line, or trickling
    a header line a second; each reconnects when the server cuts it off."""

    def __init__(self, ns, count):
        self.ns, self.count = ns, count
        self.reconnects = 0
        super().__init__(count, lambda i: (i % 2 == 1,))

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


PASSWORD = "bench pass word"
LAN_ADDR, OTHER_LAN_ADDR = L.LAN1_ADDRS
PC_ADDR = L.PC0_ADDRS[0]


def authorized(password, host="localhost"):
    token = base64.b64encode(f"admin:{password}".encode()).decode()
    body = envelope("GetRefreshTime", USER)
    return (f"POST / HTTP/1.1\r\nHost: {host}\r\nContent-Type: text/xml\r\nAuthorization: Basic {token}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def exposed_env(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", f"subjectAltName=DNS:localhost,IP:127.0.0.1,IP:{PC_ADDR}", "-keyout", key,
                    "-out", cert], check=True, capture_output=True)
    hashed = crypt.crypt(PASSWORD, "$y$j9T$" + base64.b64encode(os.urandom(12), b"./").decode())
    return cert, {"VANTA_LISTEN": "0.0.0.0", "VANTA_TLS_CERT": cert, "VANTA_TLS_KEY": key,
                  "VANTA_AUTH_USER": "admin", "VANTA_AUTH_HASH": hashed, "VANTA_ALLOWED_HOSTS": PC_ADDR}


class SilentClients(B.ClientThreads):
    """count connections from one address that send nothing; each is
    reopened when the server closes it."""

    def __init__(self, ns, source, count):
        self.ns, self.source, self.count = ns, source, count
        super().__init__(count)

    def run(self):
        while not self.stop.is_set():
            s = L.ns_socket(self.ns)
            try:
                s.settimeout(1)
                s.bind((self.source, 0))
                s.connect((PC_ADDR, L.SOAP_PORT))
                while not self.stop.is_set():
                    try:
                        if s.recv(1) == b"":
                            break
                    except socket.timeout:
                        continue
            except OSError:
                self.stop.wait(0.05)
            finally:
                s.close()


def abuse_figures(bench):
    """Figures 4 to 6; True when every target is met."""
    lab = bench.lab
    cafile, env = exposed_env(bench.work)
    ok = True
    # Time and room enough for every check to be made: two at a time, 64 take
    # seconds, and a connection waiting for its check is not yet allowed (with
    # every slot taken a newcomer would push it out).
    with bench.server(folder="c", env=dict(env, VANTA_REQUEST_TIMEOUT="60", VANTA_MAX_CONNECTIONS="256")) as srv:
        pid = srv.proc.pid
        good = authorized(PASSWORD)
        # Without a credential: a 401 that checks nothing.
        exchange(lab.pc, post(envelope("GetRefreshTime", USER)), cafile=cafile)
        idle = B.memory_kib(pid)["VmHWM"]
        exchange(lab.pc, authorized("wrong"), cafile=cafile)
        one = B.memory_kib(pid)["VmHWM"]
        # 64 wrong passwords from 64 addresses (each with a budget of its
        # own, so each is checked) beside 64 from one address (most refused
        # by its budget before any check).
        checked, refused = [], []
        threads = [threading.Thread(target=lambda i=i: checked.append(
            exchange(lab.pc, authorized(f"wrong{i}"), cafile=cafile, source=f"127.0.0.{2 + i}")[1]))
            for i in range(64)]
        threads += [threading.Thread(target=lambda i=i: refused.append(
            exchange(lab.pc, authorized(f"again{i}"), cafile=cafile)[1])) for i in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = B.memory_kib(pid)["VmHWM"]
        met = peak - idle < 64 * 1024
        ok = ok and met

        def counted(statuses):
            return (f"{statuses.count(401)} x 401, {statuses.count(429)} x 429, {statuses.count(503)} x 503,"
                    f" {statuses.count(0)} closed")
        print(f"  $y$ checks: idle {idle / 1024:.1f} MiB; after one check +{(one - idle) / 1024:.1f} MiB;"
              f" after 64 checked at once beside 64 refused +{(peak - idle) / 1024:.1f} MiB")
        print(f"    64 addresses (checked): {counted(checked)}; one address: {counted(refused)}")
        print(f"    target under 64 MiB above idle: {'met' if met else 'MISSED'}")

    with bench.server(folder="d", env=env) as srv:
        good = authorized(PASSWORD, host=PC_ADDR)

        def timed(count):
            times = []
            for _ in range(count):
                time.sleep(0.25)
                t, status, _ = exchange(lab.lan1, good, cafile=cafile, source=OTHER_LAN_ADDR, addr=PC_ADDR)
                times.append(t if status == 200 else float("inf"))
            return times
        alone = timed(REQUESTS)
        with SilentClients(lab.lan1, LAN_ADDR, 200):
            held = timed(REQUESTS)
        m0, m1 = statistics.median(alone), statistics.median(held)
        met = m1 < 1
        ok = ok and met
        print(f"  authenticated request alone {m0 * 1000:.1f} ms median; with 200 silent connections from"
              f" {LAN_ADDR}: {m1 * 1000:.1f} ms median, max {max(held) * 1000:.1f} ms (ratio {m1 / m0:.2f})")
        print(f"    target median under 1 s: {'met' if met else 'MISSED'}")

    with bench.server(folder="e") as srv:
        page = os.path.join(srv.folder, "tools", "js_client", "index.html")
        os.makedirs(os.path.dirname(page), exist_ok=True)
        with open(page, "wb") as f:
            f.write(b"<html>" + b"<p>switch list</p>" * 28000 + b"</html>")
        raw = post(envelope("GetRefreshTime", USER))
        alone = [exchange(lab.pc, raw)[0] for _ in range(REQUESTS)]
        slow = L.ns_socket(lab.pc)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", L.SOAP_PORT))
        slow.sendall(b"GET /tools/js_client/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
        stop = threading.Event()

        def read_slowly():
            while not stop.wait(8):
                try:
                    slow.settimeout(1)
                    if not slow.recv(2048):
                        return
                except OSError:
                    pass
        reader = threading.Thread(target=read_slowly)
        reader.start()
        held = []
        for _ in range(REQUESTS):
            time.sleep(0.5)
            t, status, _ = exchange(lab.pc, raw)
            held.append(t if status == 200 else float("inf"))
        stop.set()
        reader.join()
        slow.close()
        met = max(held) < 1
        ok = ok and met
        print(f"  request alone {statistics.median(alone) * 1000:.1f} ms median; while a client reads a 500 KB"
              f" page at 2 KiB per 8 s: {statistics.median(held) * 1000:.1f} ms median, max {max(held) * 1000:.1f} ms")
        print(f"    target under 1 s: {'met' if met else 'MISSED'}")
    return ok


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
            idle = B.memory_kib(pid)["VmHWM"]
            print(f"  peak memory idle                 {idle / 1024:8.1f} MiB")
            for chunked in (True, False):
                took = send_big(lab.pc, chunked)
                hwm = B.memory_kib(pid)["VmHWM"]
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
            hwm = B.memory_kib(pid)["VmHWM"]
            print(f"  AddUpgradeAgent: {one} bytes a switch ({len(fields)} fields); {count} switches"
                  f" = {len(post(body))} bytes fit in max_request_bytes {MAX_REQUEST_BYTES}")
            print(f"    answered {'errorcode 0' if answered else 'NOT as expected'} in {t:.2f} s;"
                  f" peak memory {hwm / 1024:.1f} MiB (+{(hwm - idle) / 1024:.1f} MiB)")
            _, status, _ = exchange(lab.pc, post(body + b" " * (MAX_REQUEST_BYTES - len(post(body)) + 1)))
            print(f"    one byte more: HTTP {status}")
        ok = m1 < 1 and hwm_big - idle < 64 * 1024 and answered
        ok = abuse_figures(bench) and ok
        print(f"result: {'targets met' if ok else 'TARGET MISSED'}")
        return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
