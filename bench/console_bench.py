#!/usr/bin/python3
"""Console benchmark: how long a change takes to reach every open page.

In the lab: 1,000 simulated switches, all watched; 100 changes a second
(POST /watched taking one watched switch out or putting it back, each
answered before the next is due) for the run's length (default 30 s):

1. with one event-stream client,
2. with 20 (a page's worth each: the stream and nothing else),

in the same run. For each change, the time from its answer to the last
client having its "watched" event; prints the median and the 99th
percentile of each phase, and their ratios (target: p99 under 1 s with 20
clients).

Exit status 0 when the target is met. Needs root and a build
(VANTA_BUILD_DIR, default <repo>/build).
Usage: bench/console_bench.py [seconds [clients]]   (default 30 20)
"""
import json
import select
import statistics
import sys
import threading
import time

import benchlib as B
import lab as L  # noqa: E402
import soap  # noqa: E402
from events_helpers import EventStream, get_json  # noqa: E402

COOKIE = 0x5EED0032
SWITCHES = 1000
RATE = 100
TARGET_P99_S = 1.0


def post(ns, body):
    status, _, answer = L.http_request(ns, "POST", "/watched", json.dumps(body).encode(),
                                       extra="Content-Type: application/json\r\nX-Vanta-Client: bench\r\n")
    assert status == 200, (status, answer)
    return json.loads(answer)


class Client:
    """One stream: when each (why, mac) event arrived, in order."""

    def __init__(self, ns):
        self.stream = EventStream(ns, client="console bench")
        self.seen = {}

    def take(self, now):
        chunk = self.stream.sock.recv(1 << 20)
        if not chunk:
            self.stream.closed = True
            return
        self.stream.buf += chunk
        for _, kind, data in self.stream._frames():
            if kind == "watched":
                for mac in data.get("macs", []):
                    self.seen.setdefault((data["why"], mac), []).append(now)


def read_clients(clients, stop):
    socks = {c.stream.sock: c for c in clients}
    while not stop.is_set():
        ready, _, _ = select.select(list(socks), [], [], 0.1)
        now = time.monotonic()
        for s in ready:
            socks[s].take(now)


def phase(b, ips, macs, seconds, count):
    clients = [Client(b.lab.pc) for _ in range(count)]
    stop = threading.Event()
    reader = threading.Thread(target=read_clients, args=(clients, stop))
    reader.start()
    time.sleep(1)
    changes = []   # (why, mac, answered at)
    start = next_at = time.monotonic()
    i = 0
    while time.monotonic() - start < seconds:
        n = (i // 2) % len(ips)
        if i % 2 == 0:
            post(b.lab.pc, {"remove": [ips[n]]})
            changes.append(("removed", macs[n], time.monotonic()))
        else:
            post(b.lab.pc, {"add": [{"macAddr": macs[n], "ipAddr": ips[n]}]})
            changes.append(("added", macs[n], time.monotonic()))
        i += 1
        next_at += 1.0 / RATE
        time.sleep(max(0.0, next_at - time.monotonic()))
    time.sleep(2)
    stop.set()
    reader.join()
    taken = {}
    lags, missing = [], 0
    for why, mac, at in changes:
        k = taken.get((why, mac), 0)
        taken[(why, mac)] = k + 1
        arrivals = [c.seen.get((why, mac), []) for c in clients]
        if any(len(a) <= k for a in arrivals):
            missing += 1
            continue
        lags.append(max(0.0, max(a[k] for a in arrivals) - at))
    for c in clients:
        c.stream.close()
    lags.sort()
    return statistics.median(lags), lags[int(len(lags) * 0.99) - 1], len(changes), missing


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with B.Bench("vbcon-", wide=True) as b:
        b.simulator(SWITCHES, "10.77.100.1", "255.255.0.0", cookie=COOKIE)
        server = b.server(cookie=COOKIE)
        soap.start_engine(server)
        found = soap.discover_until(server, [B.switch_mac(n) for n in range(SWITCHES)], timeout=60)
        macs = sorted(found)
        ips = [found[m]["agentIpAddr"] for m in macs]
        got = post(b.lab.pc, {"add": [{"macAddr": m, "ipAddr": ip} for m, ip in zip(macs, ips)]})
        print(f"watched: {got['count']} switches; {RATE} changes a second for {seconds:.0f} s a phase")
        results = {}
        for n in (1, count):
            med, p99, made, missing = phase(b, ips[:50], macs[:50], seconds, n)
            results[n] = (med, p99)
            print(f"  {n:3d} client{'s' if n > 1 else ' '}: {made} changes, median {med * 1000:.0f} ms, "
                  f"p99 {p99 * 1000:.0f} ms from the answer to the last client{'' if not missing else f' ({missing} never arrived)'}")
        (m1, p1), (mn, pn) = results[1], results[count]
        print(f"  {count} clients / 1: median {mn / m1 if m1 else float('inf'):.2f}, "
              f"p99 {pn / p1 if p1 else float('inf'):.2f}")
        ok = pn < TARGET_P99_S
        print(f"  p99 with {count} clients: {pn:.3f} s (target under {TARGET_P99_S} s)")
    print("console bench:", "all targets met" if ok else "TARGET MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
