"""Planned changes against the real server in the lab: a CSV of switches
planned and applied as a job of the server (vanta plan, apply, jobs, job,
undo), checked on the simulated switches. One server and sixteen switches
serve the whole module; the restart test restarts that same server.

Run (as root): VANTA_BUILD_DIR=$PWD/build VLAB_PREFIX=pl- /usr/bin/python3 -m pytest -q tests/e2e/test_plans.py
"""
import csv
import io
import json
import os
import signal
import subprocess
import time

import pytest

import lab as lablib
import soap
from events_helpers import EventStream, get_json, of_kind

COUNT = 16
PASSWORD = "Lab-Pw1"
MACS = [f"02-00-00-00-00-{i + 1:02X}" for i in range(COUNT)]
SIM_MACS = [m.replace("-", ":") for m in MACS]


def vanta_path():
    return lablib.build_path("tools", "vanta", "vanta")


def run(lab, *args, timeout=60):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTA_")}
    return lablib.ns_run(lab.pc, [vanta_path()] + [str(a) for a in args], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8", timeout=timeout)


def ok(r):
    assert r.returncode == 0, f"exit {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r.stdout


@pytest.fixture(scope="module")
def fleet(lab, switchsim_binary, server_binary, tmp_path_factory):
    d = tmp_path_factory.mktemp("plans")
    sim = lablib.Simulator(lab.lan1, ["--count", str(COUNT)], binary=switchsim_binary,
                           log_path=str(d / "switchsim.log")).start()
    srv = lablib.Server(lab, server_binary, str(d / "install")).start()
    try:
        sim.cmd(f"set all password {PASSWORD}")
        soap.start_engine(srv)
        soap.discover_until(srv, MACS)
        pw = d / "switch-password"
        pw.write_text(PASSWORD + "\n")
        yield {"sim": sim, "srv": srv, "dir": d, "pw": pw}
    finally:
        srv.stop()
        sim.stop()


def exported(lab):
    """vanta list --csv as a list of dicts, in the service's field names."""
    return list(csv.DictReader(io.StringIO(ok(run(lab, "list", "--csv")))))


def write_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)
    return path


def job(lab, job_id):
    return get_json(lab.pc, f"/jobs/{job_id}")


def wait_job(lab, job_id, states, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        j = job(lab, job_id)
        if j["state"] in states:
            return j
        assert time.monotonic() < deadline, f"job {job_id} still {j['state']}: {j}"
        time.sleep(0.1)


def applied(sim):
    return {m: sim.show(m)["counters"]["commandsApplied"] for m in SIM_MACS}


def job_id_of(output):
    return int(output.split("job ", 1)[1].split(":", 1)[0])


def test_sixteen_renamed_moved_four_at_a_time_then_undone(fleet, lab, tmp_path):
    sim = fleet["sim"]
    first = {r["macAddr"]: r for r in exported(lab)}
    rows = []
    for i, mac in enumerate(MACS):
        r = dict(first[mac])
        r["systemName"] = f"b2-sw{i + 1}"
        r["location"] = f"Rack {i + 1}"
        r["agentIpAddr"] = f"10.77.1.{200 + i}"
        rows.append(r)
    plan_file = write_csv(tmp_path / "plan.csv", rows)
    out = ok(run(lab, "plan", plan_file))
    assert f"systemName: {first[MACS[0]]['systemName']} -> b2-sw1" in out
    assert "agentIpAddr: 10.77.1.100 -> 10.77.1.200" in out and "48 changes on 16 switches" in out

    # Two clients follow the job on the event stream; answers come a little
    # late so that four at once can be seen.
    sim.cmd("set all delayMs 150")
    streams = [EventStream(lab.pc, client=f"watcher-{k}") for k in (1, 2)]
    try:
        r = run(lab, "apply", plan_file, "--parallel", 4, "--switch-password-file", fleet["pw"])
        out = ok(r)
        job_id = job_id_of(out)
        assert f"job {job_id} finished: 16 of 16 switches done" in out
        seen = []
        for s in streams:
            evs = s.wait_for(lambda e: any(d.get("id") == job_id and d["state"] == "finished"
                                           for _, _, d in of_kind(e, "job")))
            seen.append([(d["state"], json.dumps(d["counts"], sort_keys=True)) for _, _, d in of_kind(evs, "job")
                         if d.get("id") == job_id])
        assert seen[0] == seen[1]
        in_flight = [json.loads(c).get("sent", 0) for _, c in seen[0]]
        assert max(in_flight) == 4, in_flight
    finally:
        sim.cmd("set all delayMs 0")
        for s in streams:
            s.close()
    for i, mac in enumerate(SIM_MACS):
        d = sim.show(mac)["desc"]
        assert (d["systemName"], d["location"], d["agentIpAddr"]) == (f"b2-sw{i + 1}", f"Rack {i + 1}",
                                                                     f"10.77.1.{200 + i}")
    # Who approved, per switch, in the history.
    # (The history's writer stores its queue in batches.)
    deadline = time.monotonic() + 10
    while True:
        audit = get_json(lab.pc, "/history/audit?limit=100")
        rows_of_job = [a for a in audit if a["op"] == f"Job {job_id} configure"]
        if len(rows_of_job) == 16 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert len(rows_of_job) == 16 and all(a["result"] == "done" for a in rows_of_job)
    assert all("vanta" in a["client"] for a in rows_of_job), rows_of_job[:2]

    # The undo plan puts the first names and addresses back.
    u = run(lab, "undo", job_id)
    undo_file = tmp_path / "undo.csv"
    undo_file.write_text(ok(u))
    assert "48 changes on 16 switches" in u.stderr
    ok(run(lab, "apply", undo_file, "--parallel", 8, "--switch-password-file", fleet["pw"]))
    for mac, sim_mac in zip(MACS, SIM_MACS):
        d = sim.show(sim_mac)["desc"]
        assert (d["systemName"], d["location"], d["agentIpAddr"]) == \
            (first[mac]["systemName"], first[mac]["location"], first[mac]["agentIpAddr"])


def test_plan_refused_with_each_reason(fleet, lab, tmp_path):
    sim = fleet["sim"]
    first = {r["macAddr"]: r for r in exported(lab)}
    cases = [
        (MACS[0], {"agentIpAddr": "10.77.1.230"}, "planned for 2 switches"),
        (MACS[1], {"agentIpAddr": "10.77.1.230"}, "planned for 2 switches"),
        (MACS[2], {"agentIpAddr": first[MACS[3]]["agentIpAddr"]}, f"in use by {MACS[3]}"),
        (MACS[4], {"agentIpAddr": "10.99.0.5"}, "outside the subnet of the adapter"),
        (MACS[5], {"systemName": "x" * 40}, "too long for the wire"),
        ("02-00-00-00-99-99", {"systemName": "ghost"}, "unknown MAC"),
        (MACS[6], {"productName": "Other"}, None),   # not settable: said, not a problem
    ]
    rows = []
    for mac, fields, _ in cases:
        r = {"macAddr": mac, "systemName": first.get(mac, {}).get("systemName", ""), "agentIpAddr":
             first.get(mac, {}).get("agentIpAddr", ""), "productName": first.get(mac, {}).get("productName", "")}
        r.update(fields)
        rows.append(r)
    plan_file = write_csv(tmp_path / "bad.csv", rows)
    before = applied(sim)
    r = run(lab, "plan", plan_file)
    assert r.returncode == 1, r.stdout + r.stderr
    for mac, _, reason in cases:
        if reason:
            block = r.stdout.split(mac, 1)[1].split("\n0", 1)[0]
            assert "PROBLEM: " in block and reason in block.split("\n02-")[0], (mac, reason, r.stdout)
    assert "not set: productName" in r.stdout and "the plan cannot be applied" in r.stdout
    a = run(lab, "apply", plan_file, "--switch-password-file", fleet["pw"])
    assert a.returncode == 1 and "cannot be applied" in a.stderr
    assert applied(sim) == before


def test_wrong_password_stops_after_k_failures(fleet, lab, tmp_path):
    sim = fleet["sim"]
    rows = [{"macAddr": m, "location": f"Hall {i}"} for i, m in enumerate(MACS[:6])]
    plan_file = write_csv(tmp_path / "loc.csv", rows)
    wrong = tmp_path / "wrong"
    wrong.write_text("not-it\n")
    refused = sim.stats()["commandsRefused"]
    r = run(lab, "apply", plan_file, "--parallel", 1, "--stop-after", 2, "--switch-password-file", wrong)
    assert r.returncode == 1, r.stdout + r.stderr
    job_id = job_id_of(r.stdout)
    j = job(lab, job_id)
    assert j["state"] == "stopped" and "stopped after 2 failures" in j["reason"]
    assert j["counts"] == {"failed": 2, "not started": 4}
    assert all("wrong password" in s["result"] for s in j["switches"] if s["state"] == "failed")
    assert sim.stats()["commandsRefused"] == refused + 2


def test_restart_during_a_job_resumes_and_applies_nothing_twice(fleet, lab, tmp_path):
    sim, srv = fleet["sim"], fleet["srv"]
    macs = MACS[8:12]
    rows = [{"macAddr": m, "systemName": f"restart-{i}"} for i, m in enumerate(macs)]
    plan_file = write_csv(tmp_path / "restart.csv", rows)
    # The switch applies a command at once and answers late: the server is
    # killed between the two.
    sim.cmd("set all delayMs 3000")
    before = applied(sim)
    try:
        out = ok(run(lab, "apply", plan_file, "--no-wait", "--switch-password-file", fleet["pw"]))
        job_id = job_id_of(out)
        deadline = time.monotonic() + 10
        while sum(applied(sim).values()) == sum(before.values()):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        srv.proc.send_signal(signal.SIGKILL)
        srv.proc.wait()
        srv.stop()
    finally:
        sim.cmd("set all delayMs 0")
    srv.start()
    j = job(lab, job_id)
    assert j["state"] == "waiting for passwords" and "give them again" in j["reason"]
    assert [s["state"] for s in j["switches"]] == ["unconfirmed", "pending", "pending", "pending"]
    listed = json.loads(ok(run(lab, "jobs", "--json")))
    assert listed[0]["id"] == job_id and listed[0]["state"] == "waiting for passwords"
    soap.start_engine(srv)
    soap.discover_until(srv, MACS)
    out = ok(run(lab, "job", "resume", job_id, "--follow", "--switch-password-file", fleet["pw"]))
    assert f"job {job_id} finished: 4 of 4 switches done" in out
    after = applied(sim)
    for m in macs:
        sm = m.replace("-", ":")
        assert after[sm] == before[sm] + 1, (m, before[sm], after[sm])
        assert sim.show(sm)["desc"]["systemName"].startswith("restart-")
    assert "not sent again" in [s for s in job(lab, job_id)["switches"]][0]["result"]


def test_window_runs_at_its_start_and_leaves_what_it_did_not_start(fleet, lab, tmp_path):
    sim = fleet["sim"]
    rows = [{"macAddr": m, "location": f"Window {i}"} for i, m in enumerate(MACS[12:16])]
    plan_file = write_csv(tmp_path / "window.csv", rows)
    before = applied(sim)
    start = time.time() + 2.5
    at = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(start + 1)).rstrip()
    at_epoch = int(start + 1)   # whole seconds, local time
    until = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(at_epoch + 2))
    sim.cmd("set all delayMs 900")
    try:
        out = ok(run(lab, "apply", plan_file, "--parallel", 1, "--at", at, "--until", until,
                     "--switch-password-file", fleet["pw"]))
        job_id = job_id_of(out)
        assert "from " in out
        # Not before its start.
        while time.time() < at_epoch - 0.3:
            assert job(lab, job_id)["state"] == "scheduled"
            assert applied(sim) == before
            time.sleep(0.2)
        j = wait_job(lab, job_id, ("ended",), timeout=15)
    finally:
        sim.cmd("set all delayMs 0")
    assert j["startedMs"] >= at_epoch * 1000
    states = [s["state"] for s in j["switches"]]
    assert states[0] == "done" and "not started" in states, states
    left = [s for s in j["switches"] if s["state"] == "not started"]
    assert all("the window ended" in s["result"] for s in left)
    assert "the window ended" in j["reason"]
    st = get_json(lab.pc, "/state")
    assert any(x["id"] == job_id and x["state"] == "ended" for x in st["jobs"])


def test_a_scheduled_job_cancelled_leaves_every_switch(fleet, lab, tmp_path):
    rows = [{"macAddr": m, "location": "never"} for m in MACS[:2]]
    plan_file = write_csv(tmp_path / "later.csv", rows)
    out = ok(run(lab, "apply", plan_file, "--at", "2099-01-01T00:00:00Z", "--switch-password-file", fleet["pw"]))
    job_id = job_id_of(out)
    assert job(lab, job_id)["state"] == "scheduled"
    assert f"job {job_id} cancelled" in ok(run(lab, "job", "cancel", job_id))
    j = job(lab, job_id)
    assert [s["state"] for s in j["switches"]] == ["not started", "not started"]
    assert "cancelled by" in j["reason"]
    again = run(lab, "job", "cancel", job_id)
    assert again.returncode == 1 and "has ended" in again.stderr
    # Nothing was changed, so the undo plan puts nothing back.
    assert ok(run(lab, "undo", job_id)) == "macAddr\n"


def test_requests_with_members_of_the_wrong_type_are_refused(fleet, lab):
    for path, body in [("/jobs", {"csv": "macAddr\n", "parallel": "four", "password": "x"}),
                       ("/jobs", {"kind": "upgrade", "macs": [MACS[0]], "firmware": {"file": 7}, "password": "x"}),
                       ("/jobs", {"kind": ["upgrade"]}),
                       ("/jobs/1/passwords", {"password": 12})]:
        status, _, answer = lablib.http_request(lab.pc, "POST", path, json.dumps(body).encode(),
                                                extra="Content-Type: application/json\r\n")
        assert status in (400, 404, 409), (path, body, status, answer)
        assert "error" in json.loads(answer)
    # A pattern that is no text is said, never dropped.
    plan = lablib.http_request(lab.pc, "POST", "/plans", json.dumps({"select": [MACS[0]], "set": {"systemName": 5}})
                               .encode(), extra="Content-Type: application/json\r\n")[2]
    plan = json.loads(plan)
    assert not plan["applicable"] and "set: systemName is not a text" in plan["problems"], plan
    assert fleet["srv"].proc.poll() is None
    assert get_json(lab.pc, "/state")["engine"]["state"] == "running"


@pytest.mark.parametrize("argv, message", [
    (["apply", "x.csv", "--at", "tomorrow"], "--at: a time"),
    (["apply", "x.csv", "--parallel", "0", "--at", "12:00"], "--parallel"),
    (["job", "cancel", "seven"], "not a job's number"),
])
def test_bad_command_lines_exit_2(argv, message):
    r = subprocess.run([vanta_path()] + argv, capture_output=True, encoding="utf-8", stdin=subprocess.DEVNULL,
                       env={"VANTA_SERVER": "http://127.0.0.1:9"})
    assert r.returncode == 2 and message in r.stderr, (r.returncode, r.stderr)


@pytest.mark.parametrize("command", ["plan", "apply", "jobs", "job", "undo"])
def test_help(command):
    r = subprocess.run([vanta_path(), command, "--help"], capture_output=True, encoding="utf-8")
    assert r.returncode == 0 and r.stdout.startswith(f"Usage: vanta {command}")
    assert len(r.stdout.splitlines()) < 30, r.stdout
