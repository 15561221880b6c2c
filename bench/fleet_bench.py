#!/usr/bin/python3
"""Fleet upgrade benchmark: 48 simulated switches upgraded with a 1 MiB image
(each erases its flash for 5 s and reboots for 20 s) one after another
(upgrade_parallel = 1) and eight at a time (upgrade_parallel = 8), in one run.

Prints the total time of each run and their ratio (target: 0.17 or less), the
server's CPU time in each run, and the transfer rate of one switch while
eight transfers run at once (the time from StartUpgrade until all eight have
their last block acknowledged, for eight switches that do not erase).

The engine clock runs TICK times faster (test-only VANTA_TICK_SPEED), so the
reboot wait of 20 s + 180 s passes in 200/TICK s; the simulated switches'
erase and reboot times are shortened by the same factor, so both sides keep
one clock. The transfers themselves are not sped up.

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/fleet_bench.py [tick speed, default 40]
"""
import os
import sys
import time

import benchlib as B
from soap import discover_until, service_mac, start_engine  # noqa: E402
from upgrade_helpers import (add_agent_ex, end_upgrade, engine_env, set_fw,  # noqa: E402
                             start_upgrade, status, write_image)

SWITCHES = 48
IMAGE_SIZE = 1024 * 1024
ERASE_S, REBOOT_S = 5, 20
PARALLEL = 8
TARGET = 0.17
FINAL = (9, 10)


def macs(count):
    return [service_mac("02:00:00:00:00:%02x" % (i + 1)) for i in range(count)]


def cpu_seconds(pid):
    """utime + stime of a process (fields 14 and 15 of /proc/<pid>/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_all(server, mac_list, states, timeout):
    """Polls until every switch is in one of states; returns their statuses."""
    deadline = time.monotonic() + timeout
    left = list(mac_list)
    done = {}
    while left:
        for mac in list(left):
            st = status(server, mac)
            if st["upgradeStatus"] in states:
                done[mac] = st
                left.remove(mac)
        if time.monotonic() > deadline:
            raise RuntimeError(f"{len(left)} switches unfinished, e.g. {left[0]}: {status(server, left[0])}")
        time.sleep(0.05)
    return done


def run(bench, fw, mac_list, parallel, tick, until=FINAL):
    """One server, every switch queued and started; returns (seconds, CPU
    seconds of the server during the upgrade, statuses)."""
    server = bench.server(folder=f"install-{parallel}-{len(mac_list)}",
                          env=dict(engine_env(os.path.dirname(fw), parallel), VANTA_TICK_SPEED=str(tick),
                                   VANTA_LOG_LEVEL="info"))
    try:
        start_engine(server)
        discover_until(server, mac_list, timeout=60)
        assert set_fw(server, fw, IMAGE_SIZE) == 0
        for mac in mac_list:
            add_agent_ex(server, mac)
        cpu0 = cpu_seconds(server.proc.pid)
        t0 = time.monotonic()
        start_upgrade(server)
        # A transfer is at least as long as the erase wait; the rest is reboot waits.
        sts = wait_all(server, mac_list, until, timeout=3600)
        seconds = time.monotonic() - t0
        cpu = cpu_seconds(server.proc.pid) - cpu0
        end_upgrade(server)
        return seconds, cpu, sts
    finally:
        server.stop()


def main():
    tick = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    if os.geteuid() != 0:
        sys.exit("fleet_bench: needs root (network namespaces)")
    with B.Bench("vfleet-") as bench:
        fw = os.path.join(bench.work, "firmware", "fw1m.bin")
        os.makedirs(os.path.dirname(fw))
        write_image(fw, IMAGE_SIZE)
        sim = bench.simulator(SWITCHES)
        sim.cmd(f"set all upgradeRebootTime {REBOOT_S}")
        sim.cmd(f"set all upgradeEreaseFlashTime {2 * ERASE_S}")
        sim.cmd(f"set all eraseSeconds {ERASE_S / tick}")
        sim.cmd(f"set all rebootSeconds {REBOOT_S / tick}")
        all_macs = macs(SWITCHES)

        results = {}
        for parallel in (1, PARALLEL):
            seconds, cpu, sts = run(bench, fw, all_macs, parallel, tick)
            failed = {m: st["failedCode"] for m, st in sts.items() if st["upgradeStatus"] != 9}
            if failed:
                raise RuntimeError(f"upgrade_parallel {parallel}: failed switches {failed}")
            results[parallel] = (seconds, cpu)

        # Eight transfers at once, without erase waits: until the last block of each is acknowledged.
        sim.cmd("set all eraseSeconds 0")
        eight = all_macs[:PARALLEL]
        eight_s, eight_cpu, sts = run(bench, fw, eight, PARALLEL, tick, until=(6, 7) + FINAL)
        if any(st["upgradeStatus"] == 10 for st in sts.values()):
            raise RuntimeError(f"eight transfers: {sts}")
        one, _, _ = run(bench, fw, eight[:1], 1, tick, until=(6, 7) + FINAL)

        mib = IMAGE_SIZE / (1024 * 1024)
        print(f"{SWITCHES} switches, {IMAGE_SIZE} byte image, erase {ERASE_S} s, reboot {REBOOT_S} s "
              f"(+180 s wait), engine clock x{tick}")
        for parallel, (seconds, cpu) in results.items():
            print(f"upgrade_parallel {parallel}: {seconds:8.1f} s total ({seconds * tick / 3600:.2f} h of engine time), "
                  f"server CPU {cpu:.2f} s")
        ratio = results[PARALLEL][0] / results[1][0]
        print(f"ratio (parallel {PARALLEL} / one after another): {ratio:.3f}  (target <= {TARGET})")
        print(f"eight transfers at once: {eight_s:.2f} s until all eight were written, "
              f"{mib / eight_s:.2f} MiB/s per switch, {PARALLEL * mib / eight_s:.2f} MiB/s together, "
              f"server CPU {eight_cpu:.2f} s")
        print(f"one transfer alone: {one:.2f} s, {mib / one:.2f} MiB/s")
        ok = ratio <= TARGET
        print(f"result: {'target met' if ok else 'TARGET MISSED'}")
        return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
