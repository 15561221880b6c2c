#!/usr/bin/python3
"""History benchmark, in the lab with one simulator of 10 switches.

1. Trap intake: the switches send 1,000 traps per second for 60 s, first to a
   server that keeps no history (`state_dir =` in its server.conf: no
   database, no history thread; checked: it must answer /history/traps with
   503 "no history is kept"), then to one that does (state_dir set), and a
   client calls GetTrapList once a second. For each run prints traps sent,
   delivered, delivered twice, the CPU time per trap of the server's engine
   threads (every thread but the SOAP-serving main thread and the history's
   own writer): the intake, and beside it the whole server's CPU time. With
   history on, also the rows stored and stored twice. Targets: every trap the
   server took in (its vanta_traps_received_total) delivered once in both
   runs, every one of them stored once, intake time with history / without
   under 1.2. Datagrams the kernel dropped before the server read them (a
   loaded machine) are printed as lost on the way.
2. Query: the database is filled directly with 1,000,000 traps of 1,000
   switches over 80 days, the server restarted on it, and
   GET /history/traps?since=...&mac=... timed (median of 9). Target under 100 ms.
3. Size: the database's bytes per million traps (file and WAL after a
   checkpoint).

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/history_bench.py [seconds]   (default 60)
"""
import glob
import os
import random
import shutil
import sqlite3
import statistics
import sys
import time

import benchlib as B
import lab as L
import soap

COOKIE = 0x5EED0023
RATE = 1000
SWITCHES = 10
FILL_ROWS = 1_000_000
FILL_SWITCHES = 1000
WORST_ROWS = 200_000
CLK_TCK = os.sysconf("SC_CLK_TCK")


def thread_ticks(pid, skip_names):
    """CPU ticks of the process's threads, without the main thread and those named in skip_names."""
    total = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        tid = int(os.path.basename(task))
        try:
            with open(f"{task}/comm") as f:
                name = f.read().strip()
            with open(f"{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue   # a thread that ended meanwhile
        if tid == pid or name in skip_names:
            continue
        total += int(fields[11]) + int(fields[12])
    return total


def process_ticks(pid):
    """CPU ticks of the whole process (user and system)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def write_settings(folder, state_dir):
    """The lab's server reads cfg/server.conf: state_dir empty there is a
    server that keeps nothing (the built-in default keeps state/)."""
    os.makedirs(os.path.join(folder, "cfg"), exist_ok=True)
    with open(os.path.join(folder, "cfg", "server.conf"), "w") as f:
        f.write(f"state_dir = {state_dir}\n")


def keeps_no_history(server):
    status, _, body = L.http_request(server.lab.pc, "GET", "/history/traps")
    return status == 503 and b"no history is kept" in body


def traps_received(server):
    """vanta_traps_received_total of GET /metrics."""
    status, _, body = L.http_request(server.lab.pc, "GET", "/metrics")
    for line in body.decode().splitlines():
        if line.startswith("vanta_traps_received_total "):
            return int(float(line.split()[1]))
    raise RuntimeError("no vanta_traps_received_total in /metrics")


def trap_run(bench, sim, seconds, state_dir, folder):
    write_settings(os.path.join(bench.work, folder), state_dir or "")
    server = bench.server(cookie=COOKIE, folder=folder)
    if not state_dir and not keeps_no_history(server):
        raise RuntimeError("the baseline server keeps a history: the comparison would be history with history")
    soap.start_engine(server)
    server.call("SetTrapHwnd", soap.USER)
    pid = B.server_pid(server)
    t0, w0 = thread_ticks(pid, {"vanta-history"}), process_ticks(pid)
    sent0, sent, texts = B.collect_traps(server, sim, RATE, seconds)
    ticks = thread_ticks(pid, {"vanta-history"}) - t0
    whole = process_ticks(pid) - w0
    received = traps_received(server)
    expected = {f"auto trap {n}" for n in range(sent0 + 1, sent0 + sent + 1)}
    # Every trap the server took in reaches the front end once; a datagram the
    # kernel dropped before the server read it (a loaded machine) is counted
    # apart, as lost on the way.
    delivered_ok = len(texts) == received and len(set(texts)) == len(texts) and set(texts) <= expected
    missing = sorted(int(t.rsplit(" ", 1)[1]) for t in expected - set(texts))
    if missing:
        print(f"  not delivered: {len(missing)}, the first: {missing[:8]}")
    per_trap = ticks / CLK_TCK / max(sent, 1) * 1e6
    label = "history on " if state_dir else "history off"
    print(f"{label}: traps sent {sent}, taken in by the server {received}, lost on the way {sent - received}, "
          f"delivered {len(texts)}, delivered twice {len(texts) - len(set(texts))}; "
          f"intake CPU {per_trap:.1f} us per trap ({ticks / CLK_TCK:.2f} s); "
          f"whole server CPU {whole / CLK_TCK:.2f} s")
    stored_ok = True
    if state_dir:
        server.stop()   # the writer stores what is queued on the way out
        db = sqlite3.connect(os.path.join(state_dir, "vanta.db"))
        rows = db.execute("SELECT text FROM history_traps").fetchall()
        db.close()
        stored = [r[0] for r in rows]
        stored_ok = len(stored) == len(set(stored)) and set(stored) == set(texts)
        print(f"  stored {len(stored)}, stored twice {len(stored) - len(set(stored))}, "
              f"delivered but not stored {len(set(texts) - set(stored))}")
    else:
        server.stop()
    return per_trap, delivered_ok and stored_ok


def fill(path, rows, now_ms, text_bytes=0):
    db = sqlite3.connect(path)
    db.execute("PRAGMA synchronous=OFF")
    rnd = random.Random(23)
    span = 80 * 86400 * 1000
    batch = []
    for i in range(rows):
        n = rnd.randrange(FILL_SWITCHES)
        mac = "02:00:00:%02x:%02x:%02x" % (n >> 16, (n >> 8) & 255, n & 255)
        t = now_ms - span + i * span // rows
        form = "extended" if i % 2 else "short"
        batch.append((t, mac, f"10.78.{n >> 8}.{n & 255}", form, "Dock 4" if i % 2 else "",
                      f"port {i % 48 + 1} link {'up' if i % 3 else 'down'} (trap {i})".ljust(text_bytes, "x")))
        if len(batch) == 50000:
            db.executemany("INSERT INTO history_traps (t, mac, ip, form, location, text) VALUES (?,?,?,?,?,?)", batch)
            db.commit()
            batch = []
    if batch:
        db.executemany("INSERT INTO history_traps (t, mac, ip, form, location, text) VALUES (?,?,?,?,?,?)", batch)
        db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def query_and_size(bench):
    state_dir = os.path.join(bench.work, "state-fill")
    env = {"VANTA_STATE_DIR": state_dir}
    write_settings(os.path.join(bench.work, "fill"), state_dir)
    server = bench.server(cookie=COOKIE, folder="fill", env=env)   # makes the schema
    server.stop()
    path = os.path.join(state_dir, "vanta.db")
    base = os.path.getsize(path)
    now_ms = int(time.time() * 1000)
    print(f"filling the database with {FILL_ROWS} traps ...", flush=True)
    fill(path, FILL_ROWS, now_ms)
    size = os.path.getsize(path) + (os.path.getsize(path + "-wal") if os.path.exists(path + "-wal") else 0)
    per_million = (size - base) * 1_000_000 / FILL_ROWS
    # The worst case: every trap's text at the 255 characters a trap may carry.
    worst = os.path.join(bench.work, "worst.db")
    shutil.copy(os.path.join(state_dir, "vanta.db"), worst)   # the schema, emptied below
    db = sqlite3.connect(worst)
    db.execute("DELETE FROM history_traps")
    db.commit()
    db.execute("VACUUM")
    db.close()
    worst_base = os.path.getsize(worst)
    fill(worst, WORST_ROWS, now_ms, text_bytes=255)
    worst_per_million = (os.path.getsize(worst) - worst_base) * 1_000_000 / WORST_ROWS
    server = bench.server(cookie=COOKIE, folder="fill", env=env)
    since = (now_ms - 7 * 86400 * 1000) / 1000
    mac = "02:00:00:00:01:2c"
    times, count = [], 0
    for _ in range(9):
        t = time.monotonic()
        status, _, body = L.http_request(server.lab.pc, "GET", f"/history/traps?since={since:.3f}&mac={mac}")
        times.append((time.monotonic() - t) * 1000)
        assert status == 200, (status, body[:200])
        count = body.count(b'"mac"')
    server.stop()
    median = statistics.median(times)
    print(f"query since 7 days ago and one MAC over {FILL_ROWS} traps: {count} rows, median {median:.1f} ms, "
          f"max {max(times):.1f} ms (target < 100)")
    print(f"database bytes per million traps: {per_million / 1e6:.1f} MB ({per_million:.0f} bytes); "
          f"with 255-character texts: {worst_per_million / 1e6:.1f} MB")
    return median


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    with B.Bench("vbench-") as bench:
        sim = bench.simulator(SWITCHES, cookie=COOKIE)
        off, off_ok = trap_run(bench, sim, seconds, None, "off")
        on, on_ok = trap_run(bench, sim, seconds, os.path.join(bench.work, "state-on"), "on")
        # The baseline again after: a machine whose load changed during the
        # first run shows as two baselines that differ.
        off2, off2_ok = trap_run(bench, sim, seconds, None, "off2")
        off, off_ok = (off + off2) / 2, off_ok and off2_ok
        ratio = on / off if off else float("inf")
        print(f"intake time with history / without: {ratio:.2f} (target < 1.2)")
        median = query_and_size(bench)
        ok = off_ok and on_ok and ratio < 1.2 and median < 100
        print(f"result: delivery {'complete' if off_ok and on_ok else 'INCOMPLETE'}, ratio {ratio:.2f}, "
              f"query {median:.1f} ms -> {'targets met' if ok else 'TARGET MISSED'}")
        return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
