#!/usr/bin/python3
"""State database benchmark, in the lab, against the real server.

1. AddMonitorAgent: 1,000 adds (addresses no switch holds), timed one by one
   from the client, once with state_dir empty (the baseline: nothing kept) and
   once with the database (every add committed, synchronous=FULL, before its
   answer). Prints median and p99 of both and their ratio. Target: stored
   p99 under 5 ms.
2. LoadFile of a 10,000-record list, stored (one transaction). Target: under 1 s.
3. Restart: 10,000 simulated switches watched (the list above) at a polling
   interval of 1 s; the server is killed (SIGKILL) and started again with
   autostart, and the time from its start until every one of the 10,000 has
   answered a poll again (/metrics shows an answer age for each) is measured.
   Target: under 3 s.

Exits 1 when a target is missed. Needs root and a build (VANTA_BUILD_DIR,
default <repo>/build). The lab is wide (pc0 10.77.1.1/16) so the switches fit
from 10.77.100.1 up; VLAB_PREFIX (default du2-) names it.
Usage: bench/state_bench.py [adds]   (default 1000)
"""
import os
import re
import socket
import statistics
import sys
import time

os.environ.setdefault("VLAB_PREFIX", "du2-")
import benchlib as B  # noqa: E402
import lab as L  # noqa: E402
import monitor_helpers as M  # noqa: E402
import soap  # noqa: E402

COOKIE = 0x5EED0122
SWITCHES = 10000
FIRST_IP = "10.77.100.1"
MASK = "255.255.0.0"
RECORD, IP_AT = 1976, 304
TARGET_ADD_P99_MS = 5.0
TARGET_LOAD_S = 1.0
TARGET_RESTART_S = 3.0


def write_settings(folder, state_dir):
    os.makedirs(os.path.join(folder, "cfg"), exist_ok=True)
    with open(os.path.join(folder, "cfg", "server.conf"), "w") as f:
        f.write(f"state_dir = {state_dir}\nautostart = yes\n")


def list_bytes(count):
    out = bytearray(RECORD * count)
    for i in range(count):
        out[i * RECORD + IP_AT:i * RECORD + IP_AT + 4] = socket.inet_aton(B.ip_plus(FIRST_IP, i))
    return bytes(out)


def time_adds(server, count):
    times = []
    for i in range(count):
        ip = B.ip_plus("10.77.200.1", i)
        began = time.perf_counter()
        code = M.add_monitor(server, ip)
        times.append((time.perf_counter() - began) * 1000)
        if code != 0:
            raise RuntimeError(f"AddMonitorAgent {ip} answered {code}")
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def metrics(server):
    status, _, body = L.http_request(server.lab.pc, "GET", "/metrics", timeout=30)
    if status != 200:
        raise RuntimeError(f"/metrics answered {status}")
    return body.decode()


def answered(server):
    return len(re.findall(r"^vanta_switch_last_answer_age_seconds\{", metrics(server), re.M))


def wait(what, predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out: {what}")
        time.sleep(step)


def main():
    adds = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    missed = []
    with B.Bench("du2-", wide=True) as bench:
        # 1. The cost of storing an add, against no state at all.
        results = {}
        for label, state_dir in (("state_dir unset", ""), ("stored", "state")):
            folder = os.path.join(bench.work, label.replace(" ", "-"))
            write_settings(folder, state_dir)
            server = bench.server(cookie=COOKIE, folder=os.path.basename(folder), poll=1)
            time_adds(server, 20)          # warm-up: connections, first pages
            results[label] = time_adds(server, adds)
            server.stop()
        base, stored = results["state_dir unset"], results["stored"]
        print(f"AddMonitorAgent x{adds}: state_dir unset median {base[0]:.2f} ms p99 {base[1]:.2f} ms; "
              f"stored median {stored[0]:.2f} ms p99 {stored[1]:.2f} ms "
              f"(ratio median {stored[0] / base[0]:.2f}, p99 {stored[1] / base[1]:.2f}; "
              f"target stored p99 < {TARGET_ADD_P99_MS} ms)")
        if stored[1] >= TARGET_ADD_P99_MS:
            missed.append("AddMonitorAgent p99")

        # 2. A 10,000-record list loaded and stored in one transaction.
        sim = bench.simulator(SWITCHES, FIRST_IP, MASK, cookie=COOKIE, timeout=120)
        write_settings(os.path.join(bench.work, "restart"), "state")
        server = bench.server(cookie=COOKIE, folder="restart", poll=1)
        os.makedirs(os.path.join(server.folder, "lists"), exist_ok=True)
        with open(os.path.join(server.folder, "lists", "all.lst"), "wb") as f:
            f.write(list_bytes(SWITCHES))
        began = time.perf_counter()
        r = server.call("LoadFile", [("filepath", "all.lst")], timeout=60)
        load_s = time.perf_counter() - began
        code = int(soap.text(soap.child(r, "result"), "nErrorCode"))
        if code != 0:
            raise RuntimeError(f"LoadFile answered {code}")
        print(f"LoadFile of {SWITCHES} records, stored: {load_s:.3f} s (target < {TARGET_LOAD_S} s)")
        if load_s >= TARGET_LOAD_S:
            missed.append("LoadFile")

        # 3. Killed with 10,000 watched, started again: until each answered.
        wait("every switch answered before the kill", lambda: answered(server) == SWITCHES, 60, 1)
        time.sleep(2)                       # learnt descriptions stored with the next turn
        server.proc.kill()
        server.proc.wait()
        server.stop()
        began = time.monotonic()
        server.start(timeout=30)
        wait("every switch polled and answered again", lambda: answered(server) == SWITCHES, 30, 0.2)
        restart_s = time.monotonic() - began
        print(f"Restart with {SWITCHES} watched switches until each answered a poll again: {restart_s:.2f} s "
              f"(target < {TARGET_RESTART_S} s, polling interval 1 s)")
        if restart_s >= TARGET_RESTART_S:
            missed.append("restart")
        del sim
    if missed:
        print("missed: " + ", ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
