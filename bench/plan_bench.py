#!/usr/bin/python3
"""Planned changes benchmark, in one run:

1. a plan for 1,000 simulated switches (a new name, location and address
   each) computed by the server: the time of POST /plans, from the request
   to the whole answer (target: under 1 s);
2. applying a plan of 96 switches (a new name and location each) one after
   another (parallel 1) and eight at a time (parallel 8): the job's own time, from its start to its end as the
   server reports them (target: ratio under 0.2).

Each simulated switch answers a configuration command after ANSWER_MS, as a
real switch takes a moment to apply it; without that the runner's own turn
would be all that is measured.

Needs root (network namespaces) and a build (VANTA_BUILD_DIR, default
<repo>/build). Usage: bench/plan_bench.py
"""
import csv
import io
import json
import os
import sys
import time

import benchlib as B
import lab as L  # noqa: E402
from soap import discover_until, service_mac, start_engine  # noqa: E402

PLANNED = 1000
APPLIED = 96
PARALLEL = 8
ANSWER_MS = 150
PLAN_TARGET_S = 1.0
RATIO_TARGET = 0.2
PASSWORD = "Bench-Pw1"
FIRST_HOST = 10   # 10.78.0.10 in the bench's /22


def macs(count):
    return [service_mac("02:00:00:00:%02x:%02x" % ((i + 1) >> 8, (i + 1) & 0xFF)) for i in range(count)]


def post(server, path, body, timeout=60):
    status, _, answer = L.http_request(server.ns, "POST", path, json.dumps(body).encode(),
                                       extra="Content-Type: application/json\r\n", timeout=timeout)
    return status, json.loads(answer)


def get(server, path):
    status, _, answer = L.http_request(server.ns, "GET", path)
    assert status == 200, (path, status)
    return json.loads(answer)


def address(host):
    return f"10.78.{host >> 8}.{host & 0xFF}"


def plan_csv(mac_list, tag, move):
    """New names and locations; with move, every switch takes the address of
    the one 500 places on (all move, so none is left in use)."""
    out = io.StringIO()
    w = csv.writer(out)
    w.writerow(["macAddr", "systemName", "location"] + (["agentIpAddr"] if move else []))
    for i, mac in enumerate(mac_list):
        row = [mac, f"{tag}-{i + 1}", f"Rack {i // 40 + 1}"]
        w.writerow(row + ([address(FIRST_HOST + (i + 500) % len(mac_list))] if move else []))
    return out.getvalue()


def apply(server, mac_list, parallel, tag):
    status, answer = post(server, "/jobs", {"csv": plan_csv(mac_list, tag, False), "parallel": parallel,
                                            "password": PASSWORD})
    assert status == 201, answer
    job_id = answer["id"]
    deadline = time.monotonic() + 600
    while True:
        job = get(server, f"/jobs/{job_id}")
        if job["state"] in ("finished", "stopped", "ended", "cancelled"):
            break
        assert time.monotonic() < deadline, job["counts"]
        time.sleep(0.2)
    assert job["state"] == "finished" and job["counts"] == {"done": len(mac_list)}, job["counts"]
    return (job["endedMs"] - job["startedMs"]) / 1000.0


def main():
    if os.geteuid() != 0:
        sys.exit("plan_bench: needs root (network namespaces)")
    with B.Bench("vplan-", wide=True, subnet=True) as bench:
        sim = bench.simulator(PLANNED, address(FIRST_HOST), B.SUBNET_MASK, gateway=B.SUBNET_GATEWAY, timeout=120)
        sim.cmd(f"set all password {PASSWORD}")
        server = bench.server(env={"VANTA_LOG_LEVEL": "info"})
        start_engine(server)
        all_macs = macs(PLANNED)
        discover_until(server, all_macs, timeout=120)

        text = plan_csv(all_macs, "site", True)
        best = None
        for _ in range(3):
            t0 = time.monotonic()
            status, plan = post(server, "/plans", {"csv": text})
            seconds = time.monotonic() - t0
            assert status == 200 and plan["applicable"], plan.get("problems")
            assert plan["changes"] == 3 * PLANNED, plan["changes"]
            best = seconds if best is None else min(best, seconds)

        sim.cmd(f"set all delayMs {ANSWER_MS}")
        chosen = all_macs[:APPLIED]
        one = apply(server, chosen, 1, "one")
        eight = apply(server, chosen, PARALLEL, "eight")
        ratio = eight / one

        print(f"plan of {PLANNED} switches ({3 * PLANNED} changes): {best * 1000:.0f} ms "
              f"(best of 3; target under {PLAN_TARGET_S:.0f} s)")
        print(f"{APPLIED} switches, each answering after {ANSWER_MS} ms: one after another {one:.2f} s, "
              f"{PARALLEL} at a time {eight:.2f} s")
        print(f"ratio ({PARALLEL} at a time / one after another): {ratio:.3f}  (target under {RATIO_TARGET})")
        ok = best < PLAN_TARGET_S and ratio < RATIO_TARGET
        print(f"result: {'targets met' if ok else 'TARGET MISSED'}")
        return ok


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
