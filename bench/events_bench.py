#!/usr/bin/python3
"""Event-stream benchmark, in the lab with one simulator of 20 switches.

1. Baseline: the switches send 100 traps per second for the run's length
   (default 60 s) with no event-stream client connected.
2. Streams: 50 clients open GET /events, then the same 100 traps per second
   for the same time.

Prints, for each phase, the trap intake time: the time the server's packet
thread spends taking one trap in (parse, store, trap feed, event words to the
push channel and the stream), which the server sums in GET /state
(counts.trapIntakeNs); the median of the per-second means is compared
between the phases (target: streams / baseline under 1.2). Prints whether
every stream client received every trap of phase 2 exactly once and in order
(target: all 50), and the server's resident memory per connected stream
client (VmRSS with 50 clients minus before, divided by 50), and the whole
server's processor time in each phase (user and system time of every thread,
from /proc/PID/stat), compared between the phases (target: streams /
baseline under 1.5): the streams' cost is paid on their own threads, which
the intake time does not see.

Exit status 0 when every target is met, 1 otherwise. Needs root (network
namespaces) and a build (VANTA_BUILD_DIR, default <repo>/build).
Usage: bench/events_bench.py [seconds [clients]]   (default 60 50)
"""
import json
import os
import select
import statistics
import sys
import time

import benchlib as B
import lab as L  # noqa: E402
import soap  # noqa: E402
from events_helpers import EventStream, get_json  # noqa: E402

COOKIE = 0x5EED0024
SWITCHES = 20
TRAP_RATE = 100
TARGET_RATIO = 1.2
TARGET_CPU_RATIO = 1.5


def cpu_seconds(pid):
    """User and system time of the whole process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def intake_phase(b, server, sim, seconds, streams=()):
    """Traps at TRAP_RATE for seconds; returns (per-second mean intake in ns
    list, traps sent, first and last trap seq of the phase)."""
    st = get_json(b.lab.pc, "/state")
    first_seq = st["feeds"]["lastTrap"] + 1
    prev = (st["counts"]["traps"], st["counts"]["trapIntakeNs"])
    sent0 = sim.stats()["trapsSent"]
    means = []
    sim.cmd(f"traprate {TRAP_RATE} trap")
    start = next_at = time.monotonic()
    while time.monotonic() - start < seconds:
        next_at += 1.0
        while True:
            left = next_at - time.monotonic()
            if left <= 0:
                break
            read_streams(streams, min(left, 0.2))
        c = get_json(b.lab.pc, "/state")["counts"]
        traps, ns = c["traps"] - prev[0], c["trapIntakeNs"] - prev[1]
        prev = (c["traps"], c["trapIntakeNs"])
        if traps:
            means.append(ns / traps)
    sim.cmd("traprate 0")
    sent = sim.stats()["trapsSent"] - sent0
    # The last ones are on their way.
    deadline = time.monotonic() + 5
    while get_json(b.lab.pc, "/state")["feeds"]["lastTrap"] < first_seq + sent - 1 and time.monotonic() < deadline:
        read_streams(streams, 0.2)
    last_seq = get_json(b.lab.pc, "/state")["feeds"]["lastTrap"]
    return means, sent, first_seq, last_seq


class Reader:
    """One stream client: the trap sequence numbers it received, in order.

    While traps are measured it only stores the bytes it receives (pump);
    they are parsed afterwards (parse): the fifty clients stand for pages on
    other computers, and parsing 5,000 events a second in this process would
    take the processor from the server on the same two cores."""

    def __init__(self, ns):
        self.stream = EventStream(ns, client="bench")
        self.raw = []
        self.seqs = []
        self.other = 0

    def pump(self):
        chunk = self.stream.sock.recv(1 << 20)
        if not chunk:
            self.stream.closed = True
            return
        self.raw.append(chunk)

    def parse(self):
        self.stream.buf += b"".join(self.raw)
        self.raw = []
        for _, kind, data in self.stream._frames():
            if kind == "trap":
                self.seqs.append(data["seq"])
            else:
                self.other += 1


# The clients read at most this often: each round takes what a socket holds
# in one recv, instead of a round for every 20 ms batch the server writes.
READ_ROUND = 0.1


def read_streams(readers, timeout):
    if not readers:
        time.sleep(timeout)
        return
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        by_sock = {r.stream.sock: r for r in readers if not r.stream.closed}
        ready, _, _ = select.select(list(by_sock), [], [], left)
        for s in ready:
            by_sock[s].pump()
        time.sleep(max(0.0, min(READ_ROUND, deadline - time.monotonic())))


def parse_all(readers):
    for r in readers:
        r.parse()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    ok = True
    with B.Bench("vbev-") as b:
        sim = b.simulator(SWITCHES, "10.77.1.100", cookie=COOKIE, args=["--manage-addrs"])
        server = b.server(cookie=COOKIE)
        soap.start_engine(server)
        pid = B.server_pid(server)

        print(f"phase 1: {TRAP_RATE} traps/s for {seconds:.0f} s, no stream client")
        cpu = cpu_seconds(pid)
        base, sent1, first1, last1 = intake_phase(b, server, sim, seconds)
        cpu1 = cpu_seconds(pid) - cpu
        base_ns = statistics.median(base)
        print(f"  traps sent {sent1}, taken in {last1 - first1 + 1}; intake per trap: median {base_ns / 1000:.1f} us "
              f"(mean {statistics.mean(base) / 1000:.1f} us)")

        time.sleep(1)
        rss0 = B.memory_kib(pid)["VmRSS"]
        readers = [Reader(b.lab.pc) for _ in range(clients)]
        # Every client has its hello before the traps start.
        deadline = time.monotonic() + 10
        while any(r.other == 0 for r in readers) and time.monotonic() < deadline:
            read_streams(readers, 0.2)
            parse_all(readers)
        time.sleep(1)
        read_streams(readers, 0.1)
        parse_all(readers)
        rss1 = B.memory_kib(pid)["VmRSS"]
        connected = len(get_json(b.lab.pc, "/state")["clients"]["streams"])
        print(f"phase 2: {clients} stream clients ({connected} connected), {TRAP_RATE} traps/s for {seconds:.0f} s")
        cpu = cpu_seconds(pid)
        with_streams, sent2, first, last = intake_phase(b, server, sim, seconds, readers)
        cpu2 = cpu_seconds(pid) - cpu
        parse_all(readers)   # seconds for 300,000 events: before the deadline is set
        deadline = time.monotonic() + 5
        while any(len(r.seqs) < last - first + 1 for r in readers) and time.monotonic() < deadline:
            read_streams(readers, 0.2)
            parse_all(readers)
        stream_ns = statistics.median(with_streams)
        ratio = stream_ns / base_ns
        print(f"  traps sent {sent2}, taken in {last - first + 1}; intake per trap: median {stream_ns / 1000:.1f} us "
              f"(mean {statistics.mean(with_streams) / 1000:.1f} us)")
        expected = list(range(first, last + 1))
        complete = sum(1 for r in readers if r.seqs == expected)
        if complete != clients:
            bad = next(r for r in readers if r.seqs != expected)
            dup = len(bad.seqs) - len(set(bad.seqs))
            missing = sorted(set(expected) - set(bad.seqs))
            print(f"  a client got {len(bad.seqs)} of {len(expected)} traps ({dup} twice, "
                  f"in order: {bad.seqs == sorted(bad.seqs)}, first missing: {missing[:10]}, "
                  f"other events: {bad.other})")
        per_client = (rss1 - rss0) / clients
        print(f"  clients that got every trap ({len(expected)}) once and in order: {complete} of {clients} "
              f"(target {clients})")
        print(f"  intake time with streams / without: {ratio:.2f} (target under {TARGET_RATIO})")
        print(f"  server memory: {rss0} KiB before the clients, {rss1} KiB with {clients}: "
              f"{per_client:.0f} KiB per stream client")
        cpu_ratio = cpu2 / cpu1 if cpu1 > 0 else float("inf")
        print(f"  whole server's processor time: {cpu1:.2f} s without clients, {cpu2:.2f} s with {clients}: "
              f"{cpu_ratio:.2f} (target under {TARGET_CPU_RATIO})")
        ok = complete == clients and ratio < TARGET_RATIO and cpu_ratio < TARGET_CPU_RATIO and sent2 > 0
        for r in readers:
            r.stream.close()
    print("events bench:", "all targets met" if ok else "TARGET MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
