#!/usr/bin/python3
"""Session benchmark: what a login costs a request. One server with one
account and local_trust = yes, on loopback; the same request (GetRefreshTime,
a POST) sent REQUESTS times each way, in interleaved rounds:

- none: no credential (the local administrator of a trusted loopback);
- Basic: the account's Basic credential (checked once, then remembered as
  a keyed hash for a minute, as a busy page's would be);
- session: the cookie of a login, with the session's CSRF token.

Prints each way's median per request and its ratio to none (target: under
1.2 for both).

Then the audit under a flood: with history_max_rows = 1000, a few changes
(SetRefreshTime by the account), then FLOOD requests without a credential
(8 clients at once) and 1,000 wrong passwords from another server without
local trust; prints the rate, that every change row is still there
(target) and the refusals counted (target: all of them, in few rows).

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/session_bench.py [requests [flood]]
(default 500 and 100000)
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import time

import benchlib as B
import lab as L  # noqa: E402
from soap import USER, envelope, post, read_answer  # noqa: E402

REQUESTS = int(sys.argv[1]) if len(sys.argv) > 1 else 500
FLOOD = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
WRONG = 1000
ROUNDS = 10
PASSWORD = "bench pass word"


def exchange(ns, raw):
    start = time.monotonic()
    s = L.ns_socket(ns)
    s.settimeout(30)
    try:
        s.connect(("127.0.0.1", L.SOAP_PORT))
        s.sendall(raw)
        status, headers, body = read_answer(s, 30)
    finally:
        s.close()
    return time.monotonic() - start, status, headers, body


def history(ns, table, extra):
    _, status, _, body = exchange(ns, f"GET /history/{table}?limit=100000 HTTP/1.1\r\nHost: localhost\r\n"
                                      f"{extra}\r\n".encode())
    assert status == 200, (status, body)
    return json.loads(body)


def flood(bench, users, basic):
    """The audit under a flood of refusals; True when both targets are met."""
    import threading
    env = {"VANTA_USERS_FILE": users, "VANTA_LOCAL_TRUST": "no", "VANTA_LOG_LEVEL": "error",
           "VANTA_HISTORY_MAX_ROWS": "1000", "VANTA_STATE_DIR": os.path.join(bench.work, "state")}
    ns = bench.lab.pc
    with bench.server(folder="f", env=env):
        _, _, headers, _ = exchange(ns, b"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n" +
                                    basic.encode() + b"\r\n")
        reader = "Cookie: " + headers["set-cookie"].split(";")[0] + "\r\n"
        for i in range(5):
            body = envelope("SetRefreshTime", [("monitorPollingInterval", 15 + i)])
            assert exchange(ns, post(body, extra=basic + "X-Vanta-Client: bench\r\n"))[1] == 200
        deadline = time.monotonic() + 10
        while len(history(ns, "audit", reader)) < 5:
            assert time.monotonic() < deadline
            time.sleep(0.2)
        before = history(ns, "audit", reader)
        raw = b"GET /state HTTP/1.1\r\nHost: localhost\r\n\r\n"
        start = time.monotonic()

        def send(n):
            for _ in range(n):
                exchange(ns, raw)

        threads = [threading.Thread(target=send, args=(FLOOD // 8,)) for _ in range(8)]
        for t in threads:
            t.start()
        wrong = "Authorization: Basic " + base64.b64encode(b"ada:wrong").decode() + "\r\n"
        for _ in range(WRONG):
            exchange(ns, f"GET /state HTTP/1.1\r\nHost: localhost\r\n{wrong}\r\n".encode())
        for t in threads:
            t.join()
        took = time.monotonic() - start
        sent = FLOOD // 8 * 8 + WRONG
        deadline = time.monotonic() + 90
        while True:
            refusals = history(ns, "refusals", reader)
            counted = sum(r["count"] for r in refusals)
            if counted >= sent or time.monotonic() > deadline:
                break
            time.sleep(1)
        after = history(ns, "audit", reader)
    kept = all(row in after for row in before)
    print(f"flood: {sent} refused requests in {took:.1f} s ({sent / took:.0f}/s), history_max_rows 1000")
    print(f"  change rows kept: {sum(row in after for row in before)} of {len(before)}"
          f" (target all: {'met' if kept else 'MISSED'})")
    print(f"  refusals counted: {counted} of {sent} in {len(refusals)} rows"
          f" (target all: {'met' if counted == sent else 'MISSED'})")
    return kept and counted == sent


def main():
    basic = "Authorization: Basic " + base64.b64encode(f"ada:{PASSWORD}".encode()).decode() + "\r\n"
    with B.Bench("vbench-") as bench:
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD, check=True,
                                capture_output=True, text=True).stdout.strip()
        users = os.path.join(bench.work, "users")
        with open(users, "w") as f:
            f.write(f"ada:admin:{hashed}\n")
        os.chmod(users, 0o600)
        env = {"VANTA_USERS_FILE": users, "VANTA_LOCAL_TRUST": "yes", "VANTA_LOG_LEVEL": "warning"}
        with bench.server(folder="s", env=env):
            raw = f"POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n{basic}\r\n".encode()
            _, status, headers, body = exchange(bench.lab.pc, raw)
            assert status == 200, (status, body)
            cookie = "Cookie: " + headers["set-cookie"].split(";")[0] + "\r\n"
            session = cookie + f"X-Vanta-CSRF: {json.loads(body)['csrf']}\r\n"
            ways = {"none": "", "Basic": basic, "session": session}
            times = {w: [] for w in ways}
            request = envelope("GetRefreshTime", USER)
            for _ in range(ROUNDS):
                for way, extra in ways.items():
                    for _ in range(REQUESTS // ROUNDS):
                        t, status, _, _ = exchange(bench.lab.pc, post(request, extra=extra))
                        assert status == 200, (way, status)
                        times[way].append(t)
        ok = flood(bench, users, basic)
    none = statistics.median(times["none"])
    print(f"session bench: {REQUESTS} requests each way, GetRefreshTime on loopback")
    for way in ways:
        m = statistics.median(times[way])
        ratio = m / none
        line = f"  {way:8s} median {m * 1e3:7.3f} ms  ratio to none {ratio:.2f}"
        if way != "none":
            met = ratio < 1.2
            ok = ok and met
            line += f"  (target under 1.2: {'met' if met else 'MISSED'})"
        print(line)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
