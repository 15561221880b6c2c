#!/usr/bin/python3
"""The service beside a busy history, in the lab, against the real server.

The database is filled directly with 1,000,000 traps of 255-character texts
(the longest a trap carries), the server started on it. Then, in one run:

1. GetRefreshTime and GetMonitorStatus, one after the other, for SECONDS
   with nothing else asking (the baseline);
2. the same while 8 clients page through the whole history again and again
   (GET /history/traps?limit=100000, following X-History-Next), each in a
   process of its own in the idle scheduling class so that the timing client
   never waits for them (on a network they would be other machines).

Prints median and p99 of both phases, their p99 ratio, the pages and rows
the clients read, and the server's resident memory: at idle (after the
baseline) and its peak during the paging (sampled every 50 ms). Targets: p99
with paging / without under 2; peak memory under 128 MiB above idle.
Exits 1 when a target is missed.

Needs root and a build (VANTA_BUILD_DIR, default <repo>/build).
Usage: bench/history_load_bench.py [seconds]   (default 20)
"""
import multiprocessing
import os
import statistics
import sys
import threading
import time

import benchlib as B
import lab as L
import soap
from history_bench import fill, write_settings

COOKIE = 0x5EED0024
ROWS = 1_000_000
CLIENTS = 8
TARGET_P99_RATIO = 2.0
TARGET_MEMORY_MIB = 128


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def time_operations(server, seconds):
    times = []
    until = time.monotonic() + seconds
    ops = ["GetRefreshTime", "GetMonitorStatus"]
    while time.monotonic() < until:
        op = ops[len(times) % 2]
        params = [("monitorNum", 0)] if op == "GetMonitorStatus" else []
        began = time.monotonic()
        server.call(op, params, timeout=60)
        times.append((time.monotonic() - began) * 1000)
    return times


def walker(pc, stop, counts):
    """Pages through the whole table, again and again, until stop is set. As
    an idle-class process: on a real network the clients are other machines;
    here they share the server's processors, and reading each page's JSON
    would otherwise be counted against the server's answers."""
    os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
    pages = rows = 0
    nxt = ""
    while not stop.is_set():
        status, headers, body = L.http_request(pc, "GET", "/history/traps?limit=100000" + (f"&{nxt}" if nxt else ""),
                                               timeout=60)
        if status == 503:
            time.sleep(0.1)
            continue
        if status != 200:
            raise RuntimeError(f"GET /history/traps: {status}")
        pages += 1
        rows += body.count(b'"id":')
        nxt = headers.get("x-history-next", "")
    counts.put((pages, rows))


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    with B.Bench("vbhload-") as bench:
        state_dir = os.path.join(bench.work, "state")
        write_settings(os.path.join(bench.work, "srv"), state_dir)
        server = bench.server(cookie=COOKIE, folder="srv")     # makes the schema
        server.stop()
        print(f"filling the database with {ROWS} traps of 255 characters ...", flush=True)
        fill(os.path.join(state_dir, "vanta.db"), ROWS, int(time.time() * 1000), text_bytes=255)
        server = bench.server(cookie=COOKIE, folder="srv")
        pid = B.server_pid(server)
        time_operations(server, 1)      # warm-up
        quiet = time_operations(server, seconds)
        idle = rss_bytes(pid)

        stop = multiprocessing.Event()
        counts = multiprocessing.Queue()
        clients = [multiprocessing.Process(target=walker, args=(server.lab.pc, stop, counts))
                   for _ in range(CLIENTS)]
        for c in clients:
            c.start()
        peak = [idle]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_bytes(pid))
                time.sleep(0.05)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        time.sleep(1)                   # the clients under way
        busy = time_operations(server, seconds)
        stop.set()
        read = [counts.get(timeout=120) for _ in clients]
        for c in clients:
            c.join(30)
        sampling.set()
        sampler.join()
        alive = server.alive()
        server.stop()

    q50, q99 = statistics.median(quiet), percentile(quiet, 99)
    b50, b99 = statistics.median(busy), percentile(busy, 99)
    ratio = b99 / q99 if q99 else float("inf")
    above = (peak[0] - idle) / (1 << 20)
    print(f"SOAP operations alone: {len(quiet)} calls, median {q50:.2f} ms, p99 {q99:.2f} ms")
    print(f"beside {CLIENTS} clients paging: {len(busy)} calls, median {b50:.2f} ms, p99 {b99:.2f} ms; "
          f"p99 ratio {ratio:.2f} (target < {TARGET_P99_RATIO})")
    print(f"the clients read {sum(p for p, _ in read)} pages, {sum(r for _, r in read)} rows")
    print(f"server memory: idle {idle >> 20} MiB, peak while paging {peak[0] >> 20} MiB, "
          f"{above:.1f} MiB above idle (target < {TARGET_MEMORY_MIB})")
    ok = alive and ratio < TARGET_P99_RATIO and above < TARGET_MEMORY_MIB
    print("result: " + ("targets met" if ok else "TARGET MISSED"))
    return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
