#!/usr/bin/python3
"""State database benchmark, in the lab, against the real server.

1. AddMonitorAgent: 1,000 adds (addresses no switch holds), timed one by one
   from the client, with state_dir empty (the baseline: nothing kept) and
   with the database (every add committed, synchronous=FULL, before its
   answer), in four rounds that take turns between the two servers. Prints
   median and p99 of both and their ratio, and what a small write and fsync
   costs in the same folder (what each commit waits for). Target: stored p99
   under 5 ms.
2. LoadFile of a 10,000-record list by a server just started, stored in one
   transaction, timed from the request to the answer's last byte; the median
   of three servers, each started afresh. Target: under 1 s.
3. Restart: 10,000 simulated switches watched (the list above) at a polling
   interval of 1 s; the server is killed (SIGKILL) and started again with
   autostart, and the time from its start until every one of the 10,000 has
   answered a poll again (/metrics shows an answer age for each) is measured.
   Target: under 3 s.

The servers run as shipped (autostart, log level info). The PC namespace gets
a permanent neighbour entry for each switch (benchlib's Bench.neighbours: the
kernel's table of learnt ones holds 1,024 for the whole machine). Prints the
load average before and after: the figures are only as quiet as the machine.
Exits 1 when a target is missed. Needs root and a build (VANTA_BUILD_DIR,
default <repo>/build). The lab is wide (pc0 10.77.1.1/16) so the switches fit
from 10.77.100.1 up; VLAB_PREFIX (default vbstate-) names it.
Usage: bench/state_bench.py [adds]   (default 1000)
"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

import benchlib as B
import lab as L
import monitor_helpers as M
import soap

COOKIE = 0x5EED0122
SWITCHES = 10000
FIRST_IP = "10.77.100.1"
MASK = "255.255.0.0"
RECORD, IP_AT = 1976, 304
TARGET_ADD_P99_MS = 5.0
TARGET_LOAD_S = 1.0
TARGET_RESTART_S = 3.0
LOADS = 3
# As shipped: the engine started by the server, the log at info (the lab's
# Server turns autostart off and logs at debug for the tests).
SHIPPED = {"VANTA_AUTOSTART": "yes", "VANTA_LOG_LEVEL": "info"}


def write_settings(folder, state_dir):
    os.makedirs(os.path.join(folder, "cfg"), exist_ok=True)
    with open(os.path.join(folder, "cfg", "server.conf"), "w") as f:
        f.write(f"state_dir = {state_dir}\nautostart = yes\n")


def list_bytes(count):
    out = bytearray(RECORD * count)
    for i in range(count):
        out[i * RECORD + IP_AT:i * RECORD + IP_AT + 4] = socket.inet_aton(B.ip_plus(FIRST_IP, i))
    return bytes(out)


def time_adds(server, count, first="10.77.200.1"):
    times = []
    for i in range(count):
        ip = B.ip_plus(first, i)
        began = time.perf_counter()
        code = M.add_monitor(server, ip)
        times.append((time.perf_counter() - began) * 1000)
        if code != 0:
            raise RuntimeError(f"AddMonitorAgent {ip} answered {code}")
    return times


def percentile(values, p):
    """The value at rank ceil(p% of n) of the sorted values."""
    ordered = sorted(values)
    return ordered[max(0, -(-len(ordered) * p // 100) - 1)]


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


def engine_up(server):
    return re.search(r"^vanta_engine_up 1$", metrics(server), re.M) is not None


def fsync_ms(folder, count=50):
    """Median time of a small write and fsync in folder: what one commit waits for."""
    path = os.path.join(folder, "fsync-probe")
    times = []
    with open(path, "wb") as f:
        for _ in range(count):
            f.write(b"x" * 4096)
            began = time.perf_counter()
            f.flush()
            os.fsync(f.fileno())
            times.append((time.perf_counter() - began) * 1000)
    os.unlink(path)
    return statistics.median(times)


def add_costs(bench, adds, rounds=4):
    """Median and p99 of AddMonitorAgent for both servers, in rounds that take
    turns (unset, stored; stored, unset; ...), so that a change of the
    machine's load during the run falls on both alike."""
    times = {"state_dir unset": [], "stored": []}
    dirs = {"state_dir unset": "", "stored": "state"}
    for r in range(rounds):
        order = list(times) if r % 2 == 0 else list(reversed(times))
        for label in order:
            folder = label.replace(" ", "-")
            write_settings(os.path.join(bench.work, folder), dirs[label])
            # Each round from an empty list, as the server that keeps nothing
            # starts each round: both poll the same switches while timed.
            shutil.rmtree(os.path.join(bench.work, folder, "state"), ignore_errors=True)
            server = bench.server(cookie=COOKIE, folder=folder, poll=1, env=SHIPPED)
            wait("engine started", lambda: engine_up(server), 20)
            time_adds(server, 10, B.ip_plus("10.77.199.1", 10 * r))   # warm-up: first pages, connections
            times[label] += time_adds(server, adds // rounds, B.ip_plus("10.77.200.1", adds // rounds * r))
            server.stop()
    return {label: (statistics.median(t), percentile(t, 99)) for label, t in times.items()}


def main():
    adds = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    missed = []
    print(f"load average at the start: {' '.join('%.2f' % v for v in os.getloadavg())} (2 cores)")
    with B.Bench("vbstate-", wide=True) as bench:
        fs = subprocess.run(["stat", "-f", "-c", "%T", bench.work], capture_output=True, text=True).stdout.strip()
        print(f"state folders on {fs}; write+fsync of 4 KiB there: median {fsync_ms(bench.work):.2f} ms")

        # 1. The cost of storing an add, against no state at all.
        costs = add_costs(bench, adds)
        base, stored = costs["state_dir unset"], costs["stored"]
        print(f"AddMonitorAgent x{adds} each: state_dir unset median {base[0]:.2f} ms p99 {base[1]:.2f} ms; "
              f"stored median {stored[0]:.2f} ms p99 {stored[1]:.2f} ms "
              f"(ratio median {stored[0] / base[0]:.2f}, p99 {stored[1] / base[1]:.2f}; "
              f"target stored p99 < {TARGET_ADD_P99_MS} ms)")
        if stored[1] >= TARGET_ADD_P99_MS:
            missed.append("AddMonitorAgent p99")

        # 2. A 10,000-record list loaded and stored in one transaction, by a
        # server that has just started (as an administrator would load it);
        # the median of LOADS such servers, the last one kept for step 3.
        bench.simulator(SWITCHES, FIRST_IP, MASK, cookie=COOKIE, timeout=120)
        bench.neighbours(FIRST_IP, SWITCHES)
        # Timed from the request to the answer's last byte; the answer (22 MB
        # of XML) is read into one buffer and parsed after the clock stops.
        request = soap.http_request(soap.envelope("LoadFile", [("filepath", "all.lst")]))
        loads = []
        for n in range(LOADS):
            if n:
                server.stop()
            folder = os.path.join(bench.work, "restart")
            shutil.rmtree(os.path.join(folder, "state"), ignore_errors=True)
            write_settings(folder, "state")
            server = bench.server(cookie=COOKIE, folder="restart", poll=1, env=SHIPPED)
            wait("engine started", lambda: engine_up(server), 20)
            os.makedirs(os.path.join(server.folder, "lists"), exist_ok=True)
            with open(os.path.join(server.folder, "lists", "all.lst"), "wb") as f:
                f.write(list_bytes(SWITCHES))
            began = time.perf_counter()
            status, _, body = soap.exchange(server.ns, request, timeout=120)
            loads.append(time.perf_counter() - began)
            r = soap.parse_response(body)
            res = soap.child(r, "result")
            code = int(soap.text(res if res is not None else r, "nErrorCode"))
            if status != 200 or code != 0:
                raise RuntimeError(f"LoadFile answered {status}, nErrorCode {code}")
        load_s = statistics.median(loads)
        print(f"LoadFile of {SWITCHES} records, stored: median {load_s:.3f} s of {LOADS} "
              f"({', '.join('%.3f' % t for t in loads)}), answer {len(body) / 1e6:.1f} MB (target < {TARGET_LOAD_S} s)")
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
    print(f"load average at the end: {' '.join('%.2f' % v for v in os.getloadavg())}")
    if missed:
        print("missed: " + ", ".join(missed))
        return 1
    print("every target met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
