#!/usr/bin/python3
"""Monitoring and trap benchmark, in the lab with one simulator of 1,000
switches.

1. Polling: the 1,000 switches are watched with a polling interval of 1 s and
   answer every poll. For 60 s a client reads GetMonitorStatus(1000) once a
   second. Prints how many entries were ever reported alive 0 (target 0),
   the polls the switches received and answered, and the server's CPU time
   per poll (from /proc/<pid>/stat and /proc/<pid>/task/*/stat): once for the
   engine's threads alone (everything but the main thread, which serves the
   SOAP requests) and once for the whole process, status reads included.
2. Traps: while the polling goes on, the simulator sends 100 traps per
   second (TRAP and TRAP_EX in turn, each with its own text) for 60 s, and a
   client calls GetTrapList once a second. Prints traps sent, delivered,
   delivered twice and missing (target: sent = delivered, none twice).

The lab's two /24 subnets cannot hold 1,000 switches, so the benchmark adds
the subnet 10.78.0.0/22 to the link pc0 - lan1 for its run and removes it
afterwards.

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/monitor_bench.py [seconds]   (default 60)
"""
import os
import sys
import time

import benchlib as B
import monitor_helpers as M  # noqa: E402
import soap  # noqa: E402

SWITCHES = 1000
COOKIE = 0x5EED0042
FIRST_IP = "10.78.0.10"
TRAP_RATE = 100
CLK_TCK = os.sysconf("SC_CLK_TCK")


def switch_ip(n):
    return B.ip_plus(FIRST_IP, n)


def cpu_ticks(path):
    """utime + stime of a /proc stat file (fields 14 and 15)."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pid):
    """(whole process, every thread but the main one) in seconds."""
    total = cpu_ticks(f"/proc/{pid}/stat")
    main = cpu_ticks(f"/proc/{pid}/task/{pid}/stat")
    return total / CLK_TCK, (total - main) / CLK_TCK


def polls_seen(sim):
    st = sim.stats()
    return st["requests"].get("5", 0), st["answersSent"]


def polling_phase(server, sim, seconds, pid):
    print(f"watching {SWITCHES} switches, polling interval 1 s ...", flush=True)
    for n in range(SWITCHES):
        if M.add_monitor(server, switch_ip(n), B.switch_mac(n)) != 0:
            raise RuntimeError(f"AddMonitorAgent {switch_ip(n)} failed")
    assert M.set_refresh(server, 1) == 0
    # Every entry has answered once before the measurement starts.
    M.wait_until(lambda: all(s["macAddr"] != "00-00-00-00-00-00"
                             for s in M.monitor_status(server, SWITCHES, timeout=60)),
                 60, 1.0, "first answers")

    dead = set()
    reads = 0
    polls0, answers0 = polls_seen(sim)
    cpu0 = cpu_seconds(pid)
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        tick = time.monotonic()
        for s in M.monitor_status(server, SWITCHES, timeout=60):
            if s["isAlive"] == 0:
                dead.add(s["agentIpAddr"])
        reads += 1
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    elapsed = time.monotonic() - start
    cpu1 = cpu_seconds(pid)
    polls1, answers1 = polls_seen(sim)
    polls, answers = polls1 - polls0, answers1 - answers0

    print(f"polling: {elapsed:.1f} s, {reads} status reads of {SWITCHES} entries")
    print(f"  polls received by the switches: {polls} ({polls / elapsed / SWITCHES:.3f} per switch per second), "
          f"answered: {answers}")
    print(f"  entries ever reported alive 0: {len(dead)} (target 0)")
    if polls:
        print(f"  server CPU per poll, engine threads: {(cpu1[1] - cpu0[1]) / polls * 1e6:.1f} us "
              f"({cpu1[1] - cpu0[1]:.2f} s in all)")
        print(f"  server CPU per poll, whole process with the status reads: "
              f"{(cpu1[0] - cpu0[0]) / polls * 1e6:.1f} us ({cpu1[0] - cpu0[0]:.2f} s in all)")
    return len(dead)


def trap_phase(server, sim, seconds):
    print(f"traps: {TRAP_RATE} per second for {seconds} s, GetTrapList once a second ...", flush=True)
    sent0, sent, texts = B.collect_traps(server, sim, TRAP_RATE, seconds)
    twice = len(texts) - len(set(texts))
    expected = {f"auto trap {n}" for n in range(sent0 + 1, sent0 + sent + 1)}
    missing = len(expected - set(texts))
    print(f"  traps sent: {sent}, delivered: {len(texts)}, delivered twice: {twice}, missing: {missing}")
    return sent == len(texts) and twice == 0 and missing == 0


def main():
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    with B.Bench("vbench-", subnet=True) as bench:
        sim = bench.simulator(SWITCHES, FIRST_IP, B.SUBNET_MASK, B.switch_mac(0).replace("-", ":"),
                              gateway=B.SUBNET_GATEWAY, cookie=COOKIE)
        server = bench.server(cookie=COOKIE)
        soap.start_engine(server)
        pid = B.server_pid(server)
        dead = polling_phase(server, sim, seconds, pid)
        traps_ok = trap_phase(server, sim, seconds)
        ok = dead == 0 and traps_ok
        print(f"result: alive-0 entries {dead}, traps {'complete' if traps_ok else 'INCOMPLETE'}"
              f" -> {'targets met' if ok else 'TARGET MISSED'}")
        return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
