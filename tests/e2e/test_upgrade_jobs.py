"""Firmware upgrades as jobs of the server (vanta upgrade --at/--until):
the window's start and end, the owner rule between a job and another
client, and a restart in the middle, against the real server and simulated
switches in the lab.

Run (as root): VANTA_BUILD_DIR=$PWD/build VLAB_PREFIX=uj- /usr/bin/python3 -m pytest -q tests/e2e/test_upgrade_jobs.py
"""
import os
import signal
import subprocess
import time

import pytest

import lab as lablib
from events_helpers import get_json
from soap import discover_until, start_engine
from upgrade_helpers import call_as, engine_env, flush_permanent_neighbours, write_image

MAC1, MAC2, MAC3 = "02-00-00-00-00-01", "02-00-00-00-00-02", "02-00-00-00-00-03"
PASSWORD = "Lab-Secret9"
IMAGE = "night.bin"


@pytest.fixture
def fleet(server_factory, sim_factory, lab, tmp_path):
    fw = tmp_path / "fw"
    fw.mkdir()
    size = len(write_image(fw / IMAGE, 20 * 1024 + 7))
    sim = sim_factory(args=["--count", "3"])
    sim.cmd(f"set all password {PASSWORD}")
    sim.cmd("set all eraseSeconds 0.1")
    srv = server_factory(env=engine_env(fw, parallel=1))
    start_engine(srv)
    discover_until(srv, [MAC1, MAC2, MAC3])
    pw = tmp_path / "pw"
    pw.write_text(PASSWORD + "\n")
    yield {"srv": srv, "sim": sim, "pw": pw, "size": size, "fw": str(fw)}
    flush_permanent_neighbours(lab.pc)


def run(lab, *args, timeout=60):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTA_")}
    return lablib.ns_run(lab.pc, [lablib.build_path("tools", "vanta", "vanta")] + [str(a) for a in args], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         encoding="utf-8", timeout=timeout)


def local(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(t))


def job_of(out):
    return int(out.split("job ", 1)[1].split(":", 1)[0])


def job(lab, job_id):
    return get_json(lab.pc, f"/jobs/{job_id}")


def wait_for(what, predicate, timeout, show=lambda: None):
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        assert time.monotonic() < deadline, f"{what}: {show()}"
        time.sleep(0.1)


def states(j):
    return {s["macAddr"]: s["state"] for s in j["switches"]}


def test_window_upgrades_what_it_starts_and_leaves_the_rest(fleet, lab):
    at = int(time.time()) + 3
    r = run(lab, "upgrade", "--file", IMAGE, "--at", local(at), "--until", local(at + 3),
            "--switch-password-file", fleet["pw"], MAC1, MAC2)
    assert r.returncode == 0, r.stdout + r.stderr
    job_id = job_of(r.stdout)
    assert "2 switches, from " in r.stdout
    j = job(lab, job_id)
    assert (j["kind"], j["state"], j["firmware"]["file"], j["firmware"]["size"]) == \
        ("upgrade", "scheduled", IMAGE, fleet["size"])
    # Not before its start: the server's upgrade list stays empty.
    while time.time() < at - 0.5:
        assert get_json(lab.pc, "/state")["upgrade"]["switches"] == []
        time.sleep(0.2)

    # From its start the list is the job's: another client's upgrade is refused and names it.
    wait_for("the first switch upgrading", lambda: states(job(lab, job_id))[MAC1] == "upgrading", 10,
             lambda: job(lab, job_id))
    other = run(lab, "upgrade", "--file", IMAGE, "--switch-password-file", fleet["pw"], MAC3)
    assert other.returncode == 1 and f"job {job_id} (set up by" in other.stderr, other.stderr

    # One switch at a time: the second had not started when the window ended.
    j = wait_for("the job's end", lambda: (lambda j: j if j["state"] == "ended" else None)(job(lab, job_id)), 60)
    s = {x["macAddr"]: x for x in j["switches"]}
    assert s[MAC1]["state"] == "done" and s[MAC1]["result"].startswith("upgraded"), s[MAC1]
    assert s[MAC2]["state"] == "not started" and "the window ended at" in s[MAC2]["result"], s[MAC2]
    assert fleet["sim"].show(MAC2.replace("-", ":")).get("upgrade", {}).get("imageSize", 0) == 0
    # The job ended its list, as a client that saw its upgrade through does.
    up = get_json(lab.pc, "/state")["upgrade"]
    assert up["switches"] == [] and f"job {job_id}" in up["lastEndedBy"], up
    assert f"Job {job_id} ended: 1 of 2 switches done" in fleet["srv"].log()


def test_job_waits_for_another_clients_list_then_survives_a_restart(fleet, lab):
    srv = fleet["srv"]
    # Another client has set up an upgrade of the third switch and not started it.
    call_as(srv, "other", "SetFwFilePath", [("strFwFilePath", IMAGE), ("strUpType", "firmware"),
                                             ("strEncryptKey", ""), ("intFileSize", fleet["size"])])
    call_as(srv, "other", "AddUpgradeAgentEx", [("macAddr", MAC3), ("password", PASSWORD), ("strUpType", ""),
                                                 ("strEncryptKey", ""), ("intFileSize", 0)])
    r = run(lab, "upgrade", "--file", IMAGE, "--at", local(time.time() + 1), "--until", local(time.time() + 120),
            "--switch-password-file", fleet["pw"], MAC1, MAC2)
    assert r.returncode == 0, r.stdout + r.stderr
    job_id = job_of(r.stdout)
    j = wait_for("the job waiting", lambda: (lambda j: j if "waiting for the upgrade list" in j["reason"] else None)(
        job(lab, job_id)), 5)
    assert "other" in j["reason"] and set(states(j).values()) == {"pending"}, j
    assert [x["macAddr"] for x in get_json(lab.pc, "/state")["upgrade"]["switches"]] == [MAC3]

    # Once the other client ends its list, the job takes it.
    call_as(srv, "other", "EndUpgrade", [("nUserID", 0), ("strUserName", "")])
    wait_for("the job's start", lambda: states(job(lab, job_id)) == {MAC1: "upgrading", MAC2: "queued"}, 10)

    # Killed while the first switch is written: after the restart that one is
    # reported, never written again; the one that only waited waits for the
    # passwords, which live in memory only.
    srv.proc.send_signal(signal.SIGKILL)
    srv.proc.wait()
    srv.stop()
    srv.start()
    j = job(lab, job_id)
    assert j["state"] == "waiting for passwords", j
    s = {x["macAddr"]: x for x in j["switches"]}
    assert s[MAC1]["state"] == "failed" and "outcome is unknown" in s[MAC1]["result"], s[MAC1]
    assert s[MAC2]["state"] == "pending", s[MAC2]
    r = run(lab, "job", "cancel", job_id)
    assert r.returncode == 0 and "cancelled" in r.stdout, r.stdout + r.stderr
    j = job(lab, job_id)
    assert states(j) == {MAC1: "failed", MAC2: "not started"}
    assert get_json(lab.pc, "/state")["upgrade"]["switches"] == []


def test_refused_upgrade_jobs_say_why(fleet, lab):
    cases = [
        (["--file", IMAGE, "--at", "23:59", MAC1, "02-00-00-00-00-99"],
         "no discovered or watched switch has MAC 02-00-00-00-00-99"),
        (["--file", IMAGE, "--at", "2099-01-01T02:00:00", "--until", "2099-01-01T01:00:00", MAC1],
         "the window ends before it starts"),
        (["--file", "/etc/hostname", "--size", "100", "--at", "23:59", MAC1], "firmware folder"),
        (["--file", IMAGE, "--at", "23:59", MAC1, MAC1], "named twice"),
    ]
    for args, message in cases:
        r = run(lab, "upgrade", *args, "--switch-password-file", fleet["pw"])
        assert r.returncode == 1 and message in r.stderr, (args, r.returncode, r.stderr)
    assert get_json(lab.pc, "/jobs")["jobs"] == []

    # The image gone by the window's start: every switch fails with the
    # reason, and the job leaves no list that another client could not take
    # (an earlier upgrade left its firmware settings behind).
    fw_params = [("strFwFilePath", IMAGE), ("strUpType", "firmware"), ("strEncryptKey", ""),
                 ("intFileSize", fleet["size"])]
    call_as(fleet["srv"], "other", "SetFwFilePath", fw_params)
    call_as(fleet["srv"], "other", "EndUpgrade", [("nUserID", 0), ("strUserName", "")])
    spare = os.path.join(fleet["fw"], "gone.bin")
    write_image(spare, 1000)
    r = run(lab, "upgrade", "--file", "gone.bin", "--at", local(time.time() + 2), "--switch-password-file",
            fleet["pw"], MAC1)
    assert r.returncode == 0, r.stdout + r.stderr
    job_id = job_of(r.stdout)
    os.unlink(spare)
    j = wait_for("the job's end", lambda: (lambda j: j if j["state"] == "finished" else None)(job(lab, job_id)), 10)
    assert "was refused" in j["switches"][0]["result"], j
    call_as(fleet["srv"], "other", "SetFwFilePath", fw_params)
    up = get_json(lab.pc, "/state")["upgrade"]
    assert up.get("owner", "").startswith("other") and not up.get("refused"), up.get("refused")
    # What only a job takes, without a window: the command line's mistake.
    r = run(lab, "upgrade", "--file", IMAGE, "--stop-after", 1, MAC1)
    assert r.returncode == 2 and "--stop-after goes with --at or --until" in r.stderr, r.stderr
