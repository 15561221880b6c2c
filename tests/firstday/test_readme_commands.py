"""The README's first command as a new user runs it: `bash scripts/run.sh --lab`
as root from the checkout, with no setting of ours in the environment (no
state folder, no log level, no prefix), the server running as the service
user. The installed `vanta` watches a lab switch; the run is stopped with
SIGTERM and started again, and the switch is watched and polled again with
nothing done; the audit holds the watch; the log has no error line.

It binds 127.0.0.1:64567 on this machine (the lab's forward) and uses the
lab's default names: it runs alone, after the end-to-end tests.
Run (as root): /usr/bin/python3 -m pytest -q tests/firstday
"""
import json
import os
import signal
import subprocess
import time
import urllib.error
import urllib.request

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VANTA = os.path.join(REPO, "install", "vanta")
MAC = "02-00-00-01-00-01"   # lan1-switch-1 of the lab
PAGE = "http://127.0.0.1:64567"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the README's commands run as root")


def get(path, timeout=5):
    with urllib.request.urlopen(PAGE + path, timeout=timeout) as r:
        return json.loads(r.read())


def user_env():
    """The environment a user has: none of the settings' overrides."""
    return {k: v for k, v in os.environ.items() if not k.startswith(("VANTA_", "VLAB_"))}


def vanta(*args, check=True):
    r = subprocess.run([VANTA] + list(args), env=user_env(), capture_output=True, text=True, timeout=60)
    if check:
        assert r.returncode == 0, f"vanta {' '.join(args)}: {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r


class Run:
    """One `bash scripts/run.sh --lab`, its output in a file."""

    def __init__(self, log_path):
        self.log_path = log_path
        with open(log_path, "ab") as out:
            self.proc = subprocess.Popen(["bash", "scripts/run.sh", "--lab"], cwd=REPO, env=user_env(),
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_engine(self, timeout=300):
        """Until the page answers with the engine running (the first run builds)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"run.sh ended ({self.proc.returncode}):\n{self.log()[-3000:]}"
            try:
                if get("/state")["engine"]["state"] == "running":
                    return
            except (OSError, urllib.error.URLError, ValueError, KeyError):
                pass
            time.sleep(0.5)
        raise AssertionError("the server never ran its engine:\n" + self.log()[-3000:])

    def stop(self):
        """SIGTERM, as Ctrl-C or a service manager ends it; the lab goes with it."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
                raise AssertionError("run.sh did not end on SIGTERM:\n" + self.log()[-3000:])


def lab_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [l.split()[0] for l in out.splitlines() if l.startswith("vlab-")]


@pytest.fixture
def runs(tmp_path):
    started = []

    def start():
        r = Run(str(tmp_path / "run.log"))
        started.append(r)
        return r

    yield start
    for r in started:
        r.stop()


def test_the_first_command_watches_a_switch_and_keeps_it_across_a_restart(runs, tmp_path):
    assert not lab_namespaces(), "a lab is already up"
    first = runs()
    first.wait_engine()
    # An earlier run of this checkout may have left the switch watched.
    vanta("watch", "del", MAC, check=False)
    vanta("discover", "--wait", "4")
    added = vanta("watch", "add", MAC)
    assert MAC in added.stdout and "will not survive" not in added.stderr, added.stderr
    assert get("/state")["storage"]["kept"] is True, get("/state")["storage"]
    first.stop()   # ends with the signal's status, 130, as after Ctrl-C
    assert not lab_namespaces(), "the lab outlived its run"

    second = runs()
    second.wait_engine()
    # Restored and polled again with nothing done: the switch answers.
    deadline = time.monotonic() + 10
    while True:
        status = json.loads(vanta("watch", "status", "--json").stdout or "[]")
        mine = [s for s in status if s["monitorInfo"]["macAddr"] == MAC]
        if mine and mine[0]["recvFlag"]:
            break
        assert time.monotonic() < deadline, f"not polled again within 10 s: {status}"
        time.sleep(0.5)
    audit = get("/history/audit")
    rows = audit if isinstance(audit, list) else audit.get("rows", audit.get("audit", []))
    assert any("AddMonitorAgent" in json.dumps(r) for r in rows), audit
    vanta("watch", "del", MAC)   # the installation as it was found
    second.stop()

    log = second.log()
    errors = [l for l in log.splitlines() if "error:" in l.lower() or "waitpid" in l]
    assert not errors, "\n".join(errors)
    # The administrator's record: the start line (twice: two runs), the watch with who asked.
    assert log.count(" listening on 127.0.0.1:64567 ") == 2, log[-3000:]
    assert "state kept in " in log and "1 watched switches restored" in log
    assert any("Watch " in l and "added, asked by vanta" in l for l in log.splitlines()), log[-3000:]
