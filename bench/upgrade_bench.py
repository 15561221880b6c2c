#!/usr/bin/python3
"""Firmware-write benchmark: an 8 MiB image written by VantaServer's upgrade
into Debian's tftpd-hpa, against the same file put into the same server by
Debian's tftp-hpa client (512-byte blocks, no options), in one run.

Both transfers are timed the same way, at the receiving end: from the moment
tftpd-hpa creates the file (the write request arrived) until the file holds
the whole image. Each side runs ROUNDS times, alternating; the medians are
compared. Prints our rate, the client's rate and their ratio (target: 1.0 or
more: the lock-step limit, one block in flight, is the same for both).

Needs root (network namespaces), tftpd-hpa and tftp-hpa, and a build
(VANTA_BUILD_DIR, default <repo>/build). Usage: bench/upgrade_bench.py [rounds]
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

import benchlib as B
from soap import discover_until, service_mac, start_engine  # noqa: E402
from upgrade_helpers import (Tftpd, add_agent_ex, end_upgrade, set_fw,  # noqa: E402
                             start_upgrade, wait_status, write_image)

IMAGE_SIZE = 8 * 1024 * 1024
SIM_MAC = "02:00:00:00:00:01"
AGENT_IP = "10.77.1.100"
POLL_S = 0.001
TARGET = 1.0


def timed_arrival(path, size, timeout=120):
    """Seconds from the file's creation until it holds size bytes."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} never appeared")
        time.sleep(POLL_S)
    start = time.monotonic()
    while os.path.getsize(path) < size:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} stopped at {os.path.getsize(path)} bytes")
        time.sleep(POLL_S)
    return time.monotonic() - start


def run_upgrade(server, tftpd, fw, image):
    target = tftpd.stored_path(fw)
    if os.path.exists(target):
        os.unlink(target)
    assert set_fw(server, fw, len(image)) == 0
    add_agent_ex(server, service_mac(SIM_MAC))
    start_upgrade(server)
    seconds = timed_arrival(target, len(image))
    st = wait_status(server, service_mac(SIM_MAC), (6, 9, 10), timeout=60)
    if st["upgradeStatus"] == 10 or st["transmitedSize"] != len(image):
        raise RuntimeError(f"upgrade failed: {st}")
    with open(target, "rb") as f:
        if f.read() != image:
            raise RuntimeError("the image written by the upgrade differs")
    end_upgrade(server)
    return seconds


def run_client(lab, tftpd, src, image):
    name = "/client/fw.bin"
    target = tftpd.stored_path(name)
    tftpd.prepare(name)
    if os.path.exists(target):
        os.unlink(target)
    proc = subprocess.Popen(["ip", "netns", "exec", lab.pc, "tftp", "-v", "-m", "binary", AGENT_IP,
                             "-c", "put", src, name],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seconds = timed_arrival(target, len(image))
    out, _ = proc.communicate(timeout=120)
    # The client exits 0 even when the server refused: its words tell.
    if "Error" in out or "timed out" in out or "Sent" not in out:
        raise RuntimeError(f"tftp put failed: {out}")
    with open(target, "rb") as f:
        if f.read() != image:
            raise RuntimeError("the image put by the client differs")
    return seconds


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if os.geteuid() != 0:
        sys.exit("upgrade_bench: needs root (network namespaces)")
    for tool in ("in.tftpd", "tftp"):
        if not shutil.which(tool):
            sys.exit(f"upgrade_bench: {tool} not installed (tftpd-hpa, tftp-hpa)")
    with B.Bench("vbench-") as bench:
        fw = os.path.join(bench.work, "images", "fw8m.bin")
        os.makedirs(os.path.dirname(fw))
        image = write_image(fw, IMAGE_SIZE)
        # At the shipped log level: the debug trace has a line per block.
        server = bench.server(env={"VANTA_FIRMWARE_DIR": os.path.dirname(fw), "VANTA_LOG_LEVEL": "info"})
        # The simulated switch answers the upgrade request; tftpd-hpa takes the file.
        bench.simulator(1, tftp=False)
        tftpd = bench.own(Tftpd(bench.lab.lan1, AGENT_IP, os.path.join(bench.work, "tftproot"))).start()
        tftpd.prepare(fw)
        start_engine(server)
        discover_until(server, [service_mac(SIM_MAC)])

        ours, theirs = [], []
        load_before = os.getloadavg()
        for _ in range(rounds):
            ours.append(run_upgrade(server, tftpd, fw, image))
            theirs.append(run_client(bench.lab, tftpd, fw, image))
        mib = IMAGE_SIZE / (1024 * 1024)
        our_rate = mib / statistics.median(ours)
        their_rate = mib / statistics.median(theirs)
        print(f"image: {IMAGE_SIZE} bytes, 512-byte blocks, {rounds} rounds each, into tftpd-hpa")
        # Both sides share the machine's CPUs with tftpd-hpa: other load shows in the spread.
        print("load average before/after: " + " ".join(f"{x:.2f}" for x in load_before) + " / " +
              " ".join(f"{x:.2f}" for x in os.getloadavg()) + f"  ({os.cpu_count()} CPUs)")
        print("upgrade transfer:  " + " ".join(f"{s:.3f}s" for s in ours) + f"  median {our_rate:.2f} MiB/s")
        print("tftp-hpa client:   " + " ".join(f"{s:.3f}s" for s in theirs) + f"  median {their_rate:.2f} MiB/s")
        ratio = our_rate / their_rate
        ok = ratio >= TARGET
        print(f"ratio (upgrade / client): {ratio:.3f}  (target >= {TARGET}) -> "
              f"{'target met' if ok else 'TARGET MISSED'}")
        return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
