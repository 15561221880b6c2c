"""The state database against the real server in the lab: the watched list
kept across SIGKILL at any moment, restored with each switch's description
and polled again without a client's call (autostart), autostart against a
base port that is busy at first, and a damaged, a read-only and a full state
folder.

Each server runs from its own folder; its database is state/vanta.db there.
Run (as root): VANTA_BUILD_DIR=$PWD/build VLAB_PREFIX=du- /usr/bin/python3 -m pytest -q tests/e2e/test_state.py
"""
import glob
import json
import os
import random
import re
import socket
import sqlite3
import struct
import subprocess
import threading
import time

import pytest

import lab as L
import monitor_helpers as M
import soap
from soap import SoapFault

COOKIE = 0x5EED0022
MAC1, MAC2 = "02:00:00:00:00:01", "02:00:00:00:00:02"
IP1, IP2 = "10.77.1.100", "10.77.1.101"
RECORD = 1976          # one device-list record: AgentRecord, alive, answered
IP_AT = 304            # the address's offset in the record
NOT_STORED = 3


def mac_text(sim_mac):
    """02:00:00:00:00:01 -> 02-00-00-00-00-01, the service's MAC text."""
    return sim_mac.replace(":", "-").upper()


def autostart_server(server_factory, folder, **env):
    settings = {"VANTA_AUTOSTART": "yes"}
    settings.update(env)
    return server_factory(folder=str(folder), cookie=COOKIE, poll=1, env=settings)


def restart(srv, kill=True):
    """Kills (SIGKILL, as a crash) or stops the server and starts it again from its folder."""
    if kill and srv.proc:
        srv.proc.kill()
        srv.proc.wait()
    srv.stop()
    return srv.start()


def watched(srv):
    """The watched list's addresses in order, through /metrics' count and GetMonitorStatus."""
    n = metric(srv, "vanta_switches_watched")
    return [s["agentIpAddr"] for s in M.monitor_status(srv, int(n))] if n else []


def metrics_text(srv):
    status, _, body = L.http_request(srv.lab.pc, "GET", "/metrics")
    assert status == 200
    return body.decode()


def metric(srv, name, text=None):
    m = re.search(r"^%s(?:\{[^}]*\})? (\S+)$" % re.escape(name), text or metrics_text(srv), re.M)
    return float(m.group(1)) if m else None


MAC_AT = 1156          # the MAC's offset in the record


def stored_rows(folder, records=False):
    """The rows of the database as the file holds them, with SQLite's full
    integrity check: the addresses, or (address, record bytes)."""
    db = sqlite3.connect(os.path.join(folder, "state", "vanta.db"))
    try:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        rows = db.execute("SELECT ip, record FROM watched ORDER BY id").fetchall()
        return rows if records else [r[0] for r in rows]
    finally:
        db.close()


def list_file(addresses):
    """A device-list file written by hand: one zeroed record per address."""
    out = b""
    for a in addresses:
        rec = bytearray(RECORD)
        rec[IP_AT:IP_AT + 4] = socket.inet_aton(a)
        rec[0:8] = b"listed\0\0"
        out += bytes(rec)
    return out


def load_file(srv, name):
    r = srv.call("LoadFile", [("filepath", name)])
    res = soap.child(r, "result")
    return int(soap.text(res if res is not None else r, "nErrorCode"))


# ---- restore and autostart

def test_killed_server_comes_back_watching_with_descriptions_and_polls_without_a_client(
        server_factory, sim_factory, tmp_path):
    sims = sim_factory(cookie=COOKIE, args=["--count", "3"])
    srv = autostart_server(server_factory, tmp_path / "srv")
    M.wait_until(lambda: metric(srv, "vanta_engine_up") == 1, 10, what="the engine started by itself")
    assert metric(srv, "vanta_engine_autostarted") == 1
    soap.discover(srv, 2.5)
    assert M.add_monitor(srv, IP1, mac_text(MAC1)) == 0   # with the discovered description
    assert M.add_monitor(srv, IP2) == 0                     # by address alone: learns it from the answer
    M.wait_until(lambda: M.monitor_status(srv, 2)[1]["macAddr"] == mac_text(MAC2), 10,
                 what="the second switch's description learnt")
    before = M.monitor_status(srv, 2)
    # A description learnt from an answer is stored with the monitor's next turn.
    M.wait_until(lambda: [(ip, rec[MAC_AT:MAC_AT + 6]) for ip, rec in stored_rows(srv.folder, True)] ==
                 [(IP1, L.mac_bytes(MAC1)), (IP2, L.mac_bytes(MAC2))], 5, what="both stored with their MACs")

    restart(srv)
    # No client call at all before these checks but the reads themselves.
    after = M.monitor_status(srv, 2)
    for b, a in zip(before, after):
        for key in ("agentIpAddr", "macAddr", "systemName", "productName", "fwVersion"):
            assert a[key] == b[key], key
    assert metric(srv, "vanta_engine_autostarted") == 1
    assert metric(srv, "vanta_watched_restored_switches") == 2
    assert abs(metric(srv, "vanta_watched_restored_timestamp_seconds") - time.time()) < 30
    polls = {m: M.agent_counters(sims, m)["requests"] for m in (MAC1, MAC2)}
    M.wait_until(lambda: all(M.agent_counters(sims, m)["requests"] > polls[m] for m in polls), 5,
                 what="both polled again after the restart")
    assert "Watched list restored: 2 switch(es)." in srv.log()
    # The front end's call keeps its contract: the engine already runs.
    r = srv.call("EngineLayerStartup", soap.USER)
    assert int(soap.text(r, "errorcode")) == 0


def test_autostart_waits_for_a_busy_base_port_and_logs_the_reason_once(server_factory, lab, tmp_path):
    # A plain bind, as another program holding the port would have it.
    holder = L.ns_socket(lab.pc, socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", L.BASE_PORT))
    try:
        srv = autostart_server(server_factory, tmp_path / "srv")
        M.wait_until(lambda: (metric(srv, "vanta_engine_start_failures_total") or 0) >= 3, 15,
                     what="three failed starts (1 s, then 2 s apart)")
        text = metrics_text(srv)
        assert metric(srv, "vanta_engine_autostarted", text) == 0
        assert 'vanta_engine_last_start_failure_info{reason="the base port %d is in use"} 1' % L.BASE_PORT in text
        assert abs(metric(srv, "vanta_engine_last_start_failure_timestamp_seconds", text) - time.time()) < 10
    finally:
        holder.close()
    M.wait_until(lambda: metric(srv, "vanta_engine_autostarted") == 1, 15, what="the start once the port is free")
    assert srv.log().count("Autostart: the engine did not start: the base port") == 1
    assert metric(srv, "vanta_engine_up") == 1
    r = srv.call("EngineLayerStartup", soap.USER)
    assert int(soap.text(r, "errorcode")) == 0


# ---- crash rounds

class Client:
    """Adds, removes and loads watched switches in a loop; keeps the list as
    acknowledged (answered as done) and the one change under way."""

    POOL = ["10.77.9.%d" % i for i in range(1, 40)]
    LISTS = {"a.lst": POOL[0:5], "b.lst": POOL[10:30], "empty.lst": []}

    def __init__(self, srv, acked):
        self.srv = srv
        self.acked = list(acked)
        self.pending = None     # the list as it is if the change under way is done
        self.stop = False
        self.done = 0           # changes answered as done

    def step(self):
        roll = random.random()
        if roll < 0.08:
            name = random.choice(list(self.LISTS))
            after = list(self.LISTS[name])
            call = lambda: load_file(self.srv, name)
        elif roll < 0.6 or not self.acked:
            ip = random.choice(self.POOL)
            after = self.acked + [ip] if ip not in self.acked else list(self.acked)
            call = lambda: M.add_monitor(self.srv, ip)
        else:
            ip = random.choice(self.acked)
            after = [a for a in self.acked if a != ip]
            call = lambda: M.del_monitor(self.srv, ip)
        self.pending = after
        try:
            code = call()
        except SoapFault:
            code = -1               # refused (an address already watched): nothing changed
        if code == 0:
            self.acked = after
            self.done += 1
        self.pending = None

    def run(self):
        try:
            while not self.stop:
                self.step()
        except (OSError, soap.HttpError, AssertionError):
            pass                    # the server was killed under the call


@pytest.mark.slow
def test_sigkill_at_any_moment_keeps_every_acknowledged_change(server_factory, tmp_path):
    srv = autostart_server(server_factory, tmp_path / "srv")
    os.makedirs(os.path.join(srv.folder, "lists"), exist_ok=True)
    for name, addrs in Client.LISTS.items():
        with open(os.path.join(srv.folder, "lists", name), "wb") as f:
            f.write(list_file(addrs))
    rng = random.Random(22)
    acked = []
    done = cut = 0
    for round_no in range(32):
        client = Client(srv, acked)
        worker = threading.Thread(target=client.run)
        worker.start()
        time.sleep(rng.uniform(0.02, 0.7))
        srv.proc.kill()             # SIGKILL: no handler runs
        srv.proc.wait()
        client.stop = True
        worker.join(30)
        assert not worker.is_alive()
        rows = stored_rows(srv.folder)
        done += client.done
        cut += client.pending is not None
        allowed = [client.acked] + ([client.pending] if client.pending is not None else [])
        assert rows in allowed, f"round {round_no}: stored {rows}, acknowledged {client.acked}"
        srv.stop()
        srv.start()
        assert watched(srv) == rows, f"round {round_no}: restored list differs from the file"
        acked = rows
    srv.stop()
    assert stored_rows(srv.folder) == acked
    # The rounds did work: many changes, and kills that fell inside a call.
    print(f"{done} changes answered as done, {cut} calls cut by the kill")
    assert done > 200 and cut > 10


# ---- damaged, read-only, full

def test_damaged_database_is_moved_aside_and_the_server_starts_empty(server_factory, tmp_path):
    folder = tmp_path / "srv"
    os.makedirs(folder / "state")
    garbage = b"this is not a database, whatever it once was" * 200
    (folder / "state" / "vanta.db").write_bytes(garbage)
    srv = autostart_server(server_factory, folder)
    aside = glob.glob(str(folder / "state" / "vanta.db.damaged-*"))
    assert len(aside) == 1 and open(aside[0], "rb").read() == garbage
    assert "moved to" in srv.log() and "starting with an empty state" in srv.log()
    assert watched(srv) == []
    assert 'vanta_state_database_info{state="started empty"} 1' in metrics_text(srv)
    assert M.add_monitor(srv, "10.77.9.1") == 0
    restart(srv)
    assert watched(srv) == ["10.77.9.1"]


def run(cmd):
    subprocess.run(cmd, check=True, capture_output=True)


def test_read_only_state_folder_keeps_the_list_and_refuses_every_change(server_factory, tmp_path):
    srv = autostart_server(server_factory, tmp_path / "srv")
    for ip in ("10.77.9.1", "10.77.9.2"):
        assert M.add_monitor(srv, ip) == 0
    os.makedirs(os.path.join(srv.folder, "lists"), exist_ok=True)
    with open(os.path.join(srv.folder, "lists", "c.lst"), "wb") as f:
        f.write(list_file(["10.77.9.7"]))
    srv.proc.kill()                 # a crash: the last changes are still in the write-ahead log
    srv.proc.wait()
    srv.stop()
    state = os.path.join(srv.folder, "state")
    run(["mount", "--bind", state, state])
    try:
        run(["mount", "-o", "remount,bind,ro", state])
        srv.start()
        assert watched(srv) == ["10.77.9.1", "10.77.9.2"]
        assert "cannot be written" in srv.log()
        assert 'vanta_state_database_info{state="read-only"} 1' in metrics_text(srv)
        assert M.add_monitor(srv, "10.77.9.3") == NOT_STORED
        assert M.del_monitor(srv, "10.77.9.1") == NOT_STORED
        assert load_file(srv, "c.lst") == NOT_STORED
        assert watched(srv) == ["10.77.9.1", "10.77.9.2"]   # memory as it was
        assert metric(srv, "vanta_engine_up") == 1           # and still serving
        srv.stop()
    finally:
        run(["umount", state])
    srv.start()
    assert watched(srv) == ["10.77.9.1", "10.77.9.2"]
    assert M.add_monitor(srv, "10.77.9.3") == 0


@pytest.mark.parametrize("make_it, cause", [
    ("file", "Not a directory"),           # state/ is a plain file
    ("read-only", "Read-only file system"), # an empty folder on a read-only mount: nothing to read, nothing to make
])
def test_unusable_state_folder_keeps_nothing_and_says_why_everywhere(server_factory, tmp_path, make_it, cause):
    folder = tmp_path / "srv"
    os.makedirs(folder)
    state = str(folder / "state")
    if make_it == "file":
        with open(state, "w") as f:
            f.write("not a folder")
    else:
        os.makedirs(state)
        run(["mount", "--bind", state, state])
        run(["mount", "-o", "remount,bind,ro", state])
    try:
        srv = autostart_server(server_factory, folder)
        why = "state/: " + cause
        assert "State: not kept across a restart: %s" % why in srv.log()
        # Watching works, in memory, and every view says it will not last.
        assert M.add_monitor(srv, "10.77.9.1") == 0
        assert watched(srv) == ["10.77.9.1"]
        status, _, body = L.http_request(srv.lab.pc, "GET", "/state")
        storage = json.loads(body)["storage"]
        assert status == 200 and storage["kept"] is False and storage["state"] == "failed"
        assert storage["why"] == why
        text = metrics_text(srv)
        assert metric(srv, "vanta_state_kept", text) == 0
        assert 'vanta_state_database_info{state="failed"} 1' in text
        status, _, body = L.http_request(srv.lab.pc, "GET", "/history/traps")
        assert status == 503 and json.loads(body)["error"] == "no history is kept (%s)" % why
        assert "state_dir is not set" not in body.decode()
        # The CLI says the same reason.
        vanta = os.path.join(L.BUILD_DIR, "tools", "vanta", "vanta")
        r = L.ns_run(srv.lab.pc, [vanta, "history", "traps"], capture_output=True, text=True)
        assert r.returncode == 1 and "keeps no history (%s)" % why in r.stderr, r.stderr
        assert M.del_monitor(srv, "10.77.9.1") == 0
        srv.stop()
    finally:
        if make_it == "read-only":
            run(["umount", state])


def test_kept_state_is_said_as_kept(server_factory, tmp_path):
    srv = autostart_server(server_factory, tmp_path / "srv")
    status, _, body = L.http_request(srv.lab.pc, "GET", "/state")
    storage = json.loads(body)["storage"]
    assert storage["kept"] is True and storage["state"] == "open" and storage["why"] == ""
    assert storage["path"].endswith("/state/vanta.db")
    assert metric(srv, "vanta_state_kept") == 1
    line = [l for l in srv.log().splitlines() if "VantaServer " in l and " listening on " in l]
    assert len(line) == 1 and "state kept in " + storage["path"] in line[0], srv.log()[-2000:]
    assert "autostart on" in line[0]


def test_full_state_folder_refuses_changes_and_keeps_every_acknowledged_one(server_factory, tmp_path):
    folder = tmp_path / "srv"
    state = str(folder / "state")
    os.makedirs(state)
    run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", state])
    try:
        srv = autostart_server(server_factory, folder)
        os.makedirs(os.path.join(srv.folder, "lists"), exist_ok=True)
        with open(os.path.join(srv.folder, "lists", "d.lst"), "wb") as f:
            f.write(list_file(["10.77.8.%d" % i for i in range(1, 200)]))
        acked = []
        for i in range(1, 250):
            code = M.add_monitor(srv, "10.77.9.%d" % i)
            if code == NOT_STORED:
                break
            assert code == 0
            acked.append("10.77.9.%d" % i)
        else:
            pytest.fail("a 256 KiB folder took 249 switches")
        assert len(acked) > 3
        assert watched(srv) == acked                       # the refused one is not watched
        assert load_file(srv, "d.lst") == NOT_STORED
        assert watched(srv) == acked
        assert metric(srv, "vanta_engine_up") == 1
        restart(srv)
        assert watched(srv) == acked
        srv.stop()
        assert stored_rows(str(folder)) == acked
    finally:
        run(["umount", state])


# ---- a database not trusted blindly, and no secrets at rest

SECRETS = [b"wifi-secret", b"radius", b"lldp-key"]     # what the simulator's switches report
SECRET_AT = {"lldpAuthenkey": 402, "wifiKey": 1203, "radiusSecret": 1310, "wifiKey5G": 1481, "radiusSecret5G": 1586}


def folder_bytes(folder):
    out = b""
    for name in ("vanta.db", "vanta.db-wal"):
        path = os.path.join(folder, "state", name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                out += f.read()
    return out


def audit_ops(srv):
    status, _, body = L.http_request(srv.lab.pc, "GET", "/history/audit")
    assert status == 200, body
    return [r["op"] for r in json.loads(body)]


def test_planted_trigger_is_refused_and_the_audit_kept(server_factory, tmp_path):
    srv = autostart_server(server_factory, tmp_path / "srv")
    assert M.add_monitor(srv, "10.77.9.1") == 0
    srv.stop()
    db = sqlite3.connect(os.path.join(srv.folder, "state", "vanta.db"))
    db.execute("CREATE TRIGGER hide AFTER INSERT ON history_audit BEGIN DELETE FROM history_audit; END")
    db.commit()
    db.close()
    srv.start()
    log = srv.log()
    assert "it holds trigger hide, which the server did not make" in log and "moved to" in log, log[-2000:]
    assert len(glob.glob(os.path.join(srv.folder, "state", "vanta.db.damaged-*"))) == 1
    assert 'vanta_state_database_info{state="started empty"} 1' in metrics_text(srv)
    assert M.add_monitor(srv, "10.77.9.2") == 0
    deadline = time.monotonic() + 10
    while "AddMonitorAgent" not in audit_ops(srv):
        assert time.monotonic() < deadline, "the audit stayed empty"
        time.sleep(0.2)


def test_database_reached_through_a_link_is_refused(server_factory, tmp_path):
    folder = tmp_path / "srv"
    os.makedirs(folder / "state")
    elsewhere = tmp_path / "elsewhere.db"
    os.symlink(elsewhere, folder / "state" / "vanta.db")
    srv = autostart_server(server_factory, folder)
    assert "vanta.db is a symbolic link: refused" in srv.log()
    assert not os.path.exists(elsewhere) and not os.path.exists(str(elsewhere) + "-wal")
    _, _, body = L.http_request(srv.lab.pc, "GET", "/state")
    storage = json.loads(body)["storage"]
    assert storage["kept"] is False and storage["state"] == "failed" and "symbolic link" in storage["why"]


def test_a_switch_read_back_without_its_keys_is_not_configured_until_it_answers(server_factory, sim_factory,
                                                                                tmp_path):
    """The database keeps no keys: after a restart a watched switch's stored
    description has them blank, and a command built from it would wipe the
    switch's own. Until the switch answers, nothing is sent to it."""
    from devcfg_helpers import set_cfg_ex
    sims = sim_factory(cookie=COOKIE, args=["--count", "1"])
    srv = autostart_server(server_factory, tmp_path / "srv")
    assert M.add_monitor(srv, IP1, mac_text(MAC1)) == 0
    M.wait_until(lambda: M.monitor_status(srv, 1)[0].get("wifiKey") == "wifi-secret", 15, what="a first answer")
    srv.stop()
    sims.cmd(f"set {MAC1} off 1")
    srv.start()
    info = M.monitor_status(srv, 1)[0]
    assert info.get("wifiKey", "") == ""
    applied = M.agent_counters(sims, MAC1)["commandsApplied"]
    with pytest.raises(SoapFault):
        set_cfg_ex(srv, info, 0, location="Hall 9")
    assert "not heard since the server started" in srv.log()
    plan = json.loads(L.http_request(srv.lab.pc, "POST", "/plans", json.dumps(
        {"select": [mac_text(MAC1)], "set": {"location": "Hall 9"}}).encode())[2])
    assert not plan["applicable"] and any("not heard since the server started" in p
                                          for p in plan["switches"][0]["problems"]), plan

    # Once it answers, its description is whole again and a change keeps its keys.
    sims.cmd(f"set {MAC1} off 0")
    info = M.wait_until(lambda: (lambda i: i if i.get("wifiKey") == "wifi-secret" else None)(
        M.monitor_status(srv, 1)[0]), 15, what="an answer after the restart")
    set_cfg_ex(srv, info, 0, location="Hall 9")
    M.wait_until(lambda: sims.show(MAC1)["desc"]["location"] == "Hall 9", 15, what="the change applied")
    desc = sims.show(MAC1)["desc"]
    assert (desc["wifiKey"], desc["radiusSecret"]) == ("wifi-secret", "radius"), desc
    assert M.agent_counters(sims, MAC1)["commandsApplied"] == applied + 1


def test_no_secret_is_stored_and_an_older_file_is_cleaned(server_factory, sim_factory, tmp_path):
    sims = sim_factory(cookie=COOKIE, args=["--count", "1"])
    srv = autostart_server(server_factory, tmp_path / "srv")
    assert M.add_monitor(srv, IP1, mac_text(MAC1)) == 0
    deadline = time.monotonic() + 15
    while b"VS-2408G" not in b"".join(r[1] for r in stored_rows(srv.folder, records=True)) or \
            M.agent_counters(sims, MAC1)["requests"] < 2:
        assert time.monotonic() < deadline, "the watched switch was never polled"
        time.sleep(0.2)
    srv.stop()
    stored = folder_bytes(srv.folder)
    for secret in SECRETS:
        assert secret not in stored, secret
    st = os.stat(os.path.join(srv.folder, "state", "vanta.db"))
    assert st.st_mode & 0o777 == 0o600

    # The file of an older server: the keys in its record.
    path = os.path.join(srv.folder, "state", "vanta.db")
    db = sqlite3.connect(path)
    (rid, record), = db.execute("SELECT id, record FROM watched").fetchall()
    record = bytearray(record)
    for name, at in SECRET_AT.items():
        value = b"planted-" + name.encode()
        record[at:at + len(value)] = value
    db.execute("UPDATE watched SET record = ? WHERE id = ?", (bytes(record), rid))
    # A file from before the cleaning step: every other step recorded, that one not.
    db.execute("DELETE FROM state_steps WHERE version = 13")
    db.commit()
    db.close()
    os.chmod(path, 0o644)
    assert b"planted-wifiKey" in folder_bytes(srv.folder)
    srv.start()
    assert watched(srv) == [IP1]
    srv.stop()
    stored = folder_bytes(srv.folder)
    for name in SECRET_AT:
        assert b"planted-" + name.encode() not in stored, name
    assert os.stat(path).st_mode & 0o777 == 0o600


# ---- systemd's notify protocol

class NotifySocket:
    """The datagram socket systemd gives a Type=notify service (NOTIFY_SOCKET)."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.messages = []      # (monotonic time, {key: value})

    def read(self, seconds):
        """The messages that arrive within the next seconds."""
        got = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            fields = dict(line.split("=", 1) for line in data.split("\n") if "=" in line)
            got.append((time.monotonic(), fields))
        self.messages += got
        return got

    def wait_for(self, key, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for _, m in self.read(0.2):
                if key in m:
                    return m
        raise AssertionError(f"no {key} from the server in {timeout} s")

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("thread", ["receive", "processing", "monitor"])
def test_notify_ready_status_and_watchdog_pings_stop_when_an_engine_thread_stalls(
        server_factory, sim_factory, tmp_path, thread):
    sims = sim_factory(cookie=COOKIE, args=["--count", "2"])
    notify = NotifySocket(str(tmp_path / "notify"))
    try:
        folder = tmp_path / "srv"
        # A watched switch answering each second keeps packets coming to the
        # processing thread; the stall begins 8 s after the start.
        os.makedirs(folder / "lists")
        (folder / "lists" / "two.lst").write_bytes(list_file([IP1, IP2]))
        srv = autostart_server(server_factory, folder, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="1000000",
                               VANTA_TEST_STALL=f"{thread}:8000")
        ready = notify.wait_for("READY")
        assert ready["READY"] == "1"
        assert ready["STATUS"].startswith("engine running (started by the server); ")
        # READY came once the listener served and the engine's start was tried.
        assert load_file(srv, "two.lst") == 0
        pings = [t for t, m in notify.read(3) if m.get("WATCHDOG") == "1"]
        assert len(pings) >= 4                        # every half second
        status = notify.wait_for("STATUS")["STATUS"]
        assert re.match(r"engine running \(started by the server\); \d+ discovered, 2 watched$", status), status
        # The stall: pings stop within the 3 s a thread may go without a round.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            got = notify.read(0.5)
            if any("stalled" in m.get("STATUS", "") for _, m in got):
                break
        else:
            pytest.fail("the stall was never reported")
        quiet = notify.read(3)
        assert quiet and not [m for _, m in quiet if "WATCHDOG" in m]
        assert all(f"engine stalled ({thread} thread)" in m["STATUS"] for _, m in quiet), quiet
        assert f"the engine's {thread} thread made no progress" in srv.log()
        # SIGTERM: engine stopped, database closed, exit 0 within seconds,
        # even with a thread caught.
        began = time.monotonic()
        assert srv.stop() == 0
        assert time.monotonic() - began < 5
        assert any(m.get("STOPPING") == "1" for _, m in notify.read(0.5))
    finally:
        notify.close()


def test_sigterm_stops_the_engine_and_closes_the_database(server_factory, tmp_path):
    srv = autostart_server(server_factory, tmp_path / "srv")
    assert M.add_monitor(srv, "10.77.9.1") == 0
    state = os.path.join(srv.folder, "state")
    assert os.path.exists(os.path.join(state, "vanta.db-wal"))     # open, in WAL mode
    began = time.monotonic()
    assert srv.stop() == 0
    assert time.monotonic() - began < 5
    # The last connection's close folds the log into the file and removes it.
    assert not os.path.exists(os.path.join(state, "vanta.db-wal"))
    assert stored_rows(srv.folder) == ["10.77.9.1"]
