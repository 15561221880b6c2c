"""The history on the wire, in the lab: traps, an outage of a silenced switch,
a settings change made behind the server's back, an upgrade and the audit
trail of changing requests (Basic-authenticated, and a refused credential),
each read back through GET /history/..., after a restart too, with the
filters returning exactly what they should.

Run (as root): VANTA_BUILD_DIR=$PWD/build VLAB_PREFIX=hi- /usr/bin/python3 -m pytest tests/e2e/test_history.py
"""
import datetime
import json
import os
import socket
import threading
import subprocess
import re
import time
import urllib.parse

import pytest

import lab as L
import listener_helpers as LH
import monitor_helpers as M
import soap
import upgrade_helpers as U

COOKIE = 0x5EED0023
MAC1, MAC2, MAC3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"
IP1, IP2, IP3 = "10.77.1.100", "10.77.1.101", "10.77.1.102"


def history(server, table, extra="", **query):
    """GET /history/TABLE?query: (status, decoded JSON)."""
    q = urllib.parse.urlencode(query)
    status, _, body = L.http_request(server.lab.pc, "GET", f"/history/{table}" + (f"?{q}" if q else ""),
                                     extra=extra)
    return status, json.loads(body) if status in (200, 400, 404, 503) else body


def rows(server, table, **query):
    status, data = history(server, table, **query)
    assert status == 200, (status, data)
    return data


def wait_rows(server, table, predicate, timeout=20, **query):
    """The table's rows once predicate(rows) holds (the writer stores in batches)."""
    deadline = time.monotonic() + timeout
    while True:
        got = rows(server, table, **query)
        if predicate(got):
            return got
        assert time.monotonic() < deadline, f"{table}: {got}"
        time.sleep(0.2)


def utc(text):
    assert text.endswith("Z"), text
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)


@pytest.fixture
def state_env(tmp_path):
    return {"VANTA_STATE_DIR": str(tmp_path / "state")}


@pytest.fixture
def sims(sim_factory):
    return sim_factory(cookie=COOKIE, args=["--count", "3"])


def test_traps_outage_and_settings_change_kept_across_restart(server_factory, sims, state_env, tmp_path):
    folder = str(tmp_path / "inst")
    srv = server_factory(folder=folder, cookie=COOKIE, env=state_env)
    soap.start_engine(srv)
    assert srv.call("SetTrapHwnd", soap.USER) is not None
    assert M.set_refresh(srv, 1) == 0
    sims.cmd(f"set {MAC3} location Dock 4")
    started = datetime.datetime.now(datetime.timezone.utc)

    # Traps: one of each form from the switches, and one written by hand
    # whose text would forge a second log line.
    for kind, mac, text in [("trap", MAC1, "link down"), ("trapex", MAC3, "fan failure")]:
        assert sims.cmd(f"{kind} {mac} {text}")["sent"] == 1
        time.sleep(0.05)
    sender = M.TrapSender(srv.lab.lan1)
    try:
        sender.send(M.trap_datagram(IP2, b"evil\n<0>FAKE \x1b[31m", COOKIE, mac=bytes.fromhex("020000000002")))
    finally:
        sender.close()
    traps = wait_rows(srv, "traps", lambda r: len(r) == 3)
    assert [(t["mac"], t["ip"], t["form"], t["location"], t["text"]) for t in traps] == [
        (MAC2, IP2, "short", "", "evil\n<0>FAKE \x1b[31m"),
        (MAC3, IP3, "extended", "Dock 4", "fan failure"),
        (MAC1, IP1, "short", "", "link down"),
    ]
    for t in traps:
        assert abs((utc(t["time"]) - started).total_seconds()) < 30
    # The front end still gets each trap once.
    assert len(M.collect_traps(srv, 3)) == 3
    assert M.trap_list(srv) == (0, [])
    # One log line per trap, at info; the client's text escaped.
    log = srv.log()
    assert log.count(", trap from ") == 3
    assert ", trap from 02:00:00:00:00:02 (10.77.1.101): evil\\x0a<0>FAKE \\x1b[31m\n" in log
    assert "\n<0>FAKE" not in log and "\x1b" not in log

    # An outage: watched, silenced until unreachable, then answering again.
    assert M.add_monitor(srv, IP1, soap.service_mac(MAC1)) == 0
    M.wait_until(lambda: M.monitor_status(srv, 1)[0]["recvFlag"] == 1 or
                 M.agent_counters(sims, MAC1)["requests"] >= 2, 10, what="first answer")
    sims.cmd(f"off {MAC1}")
    wait_rows(srv, "events", lambda r: [e["kind"] for e in r] == ["unreachable"], mac=MAC1)
    sims.cmd(f"on {MAC1}")
    events = wait_rows(srv, "events", lambda r: [e["kind"] for e in r] == ["reachable", "unreachable"], mac=MAC1)
    back, down = events
    # The outage runs from the last answer, the detection delay before the
    # row that declared it, to the first answer after it.
    length = (utc(back["time"]) - utc(down["time"])).total_seconds() * 1000
    assert down["detection_ms"] == back["detection_ms"] and down["detection_ms"] > 0
    assert back["outage_ms"] == pytest.approx(length + down["detection_ms"], abs=200)
    assert down["outage_ms"] is None and (down["ip"], back["ip"]) == (IP1, IP1)
    log = srv.log()
    assert f" info: {MAC1} {IP1} " in log and " unreachable (no answer since " in log
    assert f" reachable again after {(back['outage_ms'] + 500) // 1000} s\n" in log

    # A settings change behind the server's back: the switch's own name.
    before = M.monitor_status(srv, 1)[0]["systemName"]
    sims.cmd(f"set {MAC1} systemName Renamed-1")
    changes = wait_rows(srv, "changes", lambda r: any(c["field"] == "systemName" for c in r))
    assert [(c["mac"], c["field"], c["old"], c["new"], c["source"]) for c in changes] == [
        (MAC1, "systemName", before, "Renamed-1", "monitor")]

    # Everything is still there after a restart; the filters apply.
    srv.stop()
    srv = server_factory(folder=folder, cookie=COOKIE, env=state_env)
    assert rows(srv, "traps") == traps
    assert rows(srv, "events", mac=MAC1) == events
    assert rows(srv, "changes") == changes
    newest = traps[0]["time"]
    cases = [
        (dict(mac=MAC3), [traps[1]]),
        (dict(mac="02-00-00-00-00-03"), [traps[1]]),
        (dict(mac="020000000009"), []),
        (dict(limit=1), [traps[0]]),
        (dict(since=newest), [traps[0]]),
        (dict(until=traps[1]["time"]), traps[1:]),
        (dict(since=traps[2]["time"], until=traps[1]["time"]), traps[1:]),
        (dict(since="%.3f" % (utc(newest).timestamp() + 0.001)), []),
        (dict(since=str(int(started.timestamp()) - 1), mac=MAC1), [traps[2]]),
        ({"_": "1765609200123"}, traps),   # a page's cache-buster is ignored
    ]
    for query, want in cases:
        assert rows(srv, "traps", **query) == want, query
    for query, status in [(dict(since="yesterday"), 400), (dict(limit=0), 400), (dict(mac="02:00"), 400),
                          (dict(colour="red"), 400)]:
        assert history(srv, "traps", **query)[0] == status, query
    assert history(srv, "nothing")[0] == 404

    # The command line: the same rows, as CSV (UTC), JSON (as served) and a table (local time).
    def vanta(*args):
        return L.ns_run(srv.lab.pc, [L.build_path("tools", "vanta", "vanta"), "history"] + list(args),
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        encoding="utf-8", timeout=60)
    r = vanta("traps", "--mac", MAC3, "--csv")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["time,mac,ip,form,location,text",
                                     f"{traps[1]['time']},{MAC3},{IP3},extended,Dock 4,fan failure"]
    r = vanta("traps", "--since", "2h", "--json")
    assert r.returncode == 0 and json.loads(r.stdout) == traps
    r = vanta("events", "--mac", MAC1)
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and len(lines) == 3 and "reachable" in lines[1] and "unreachable" in lines[2]
    local = datetime.datetime.fromisoformat(events[0]["time"].replace("Z", "+00:00")).astimezone()
    assert lines[1].startswith(local.strftime("%Y-%m-%d %H:%M:%S"))
    assert len(vanta("traps", "--since", "2d", "--until", "1d").stdout.splitlines()) == 1   # the heading alone
    assert vanta("nothing").returncode == 2
    assert vanta("traps", "--since", "yesterday").returncode == 1


def test_settings_change_seen_by_discovery(server_factory, sims, state_env):
    srv = server_factory(cookie=COOKIE, env=state_env)
    soap.start_engine(srv)
    # The first discovery describes the switches, the second one finds MAC2 renamed.
    soap.discover_until(srv, [soap.service_mac(m) for m in (MAC1, MAC2, MAC3)])
    sims.cmd(f"set {MAC2} systemName Behind-The-Back")
    sims.cmd(f"set {MAC2} location Room 7")
    soap.discover_until(srv, [soap.service_mac(MAC2)])
    changes = wait_rows(srv, "changes", lambda r: len(r) >= 2)
    assert sorted((c["mac"], c["source"], c["field"], c["new"]) for c in changes) == [
        (MAC2, "discovery", "location", "Room 7"), (MAC2, "discovery", "systemName", "Behind-The-Back")]


def test_history_off_without_state_dir(server_factory, tmp_path):
    # An empty state_dir keeps nothing (the default keeps a state folder).
    folder = tmp_path / "stateless"
    (folder / "cfg").mkdir(parents=True)
    (folder / "cfg" / "server.conf").write_text("state_dir =\n")
    srv = server_factory(folder=str(folder))
    status, body = history(srv, "traps")
    assert status == 503 and "state_dir" in body["error"]


def test_audit_of_authenticated_commands_and_refused_credentials(server_factory, sims, state_env, tls_files):
    env = dict(state_env, VANTA_AUTH_USER="admin", VANTA_AUTH_HASH=tls_files["hash"], VANTA_AUDIT_REFUSAL_WINDOW="1")
    srv = server_factory(cookie=COOKIE, env=env)
    good = LH.basic("admin", LH.PASSWORD)

    def post(op, children, auth):
        body = soap.envelope(op, children)
        s = L.ns_socket(srv.lab.pc)
        s.connect(("127.0.0.1", L.SOAP_PORT))
        s.sendall(soap.post(body, extra=auth))
        status, _, answer = soap.read_answer(s)
        s.close()
        return status, answer

    assert post("EngineLayerStartup", soap.USER, good)[0] == 200
    assert post("AddMonitorAgent", f"<strIpAddress>{IP2}</strIpAddress><strMacAddr>02-00-00-00-00-02</strMacAddr>",
                good)[0] == 200
    # A configuration command naming one switch by its MAC.
    assert post("SetDeviceCfg", "<switchInfo><macAddr>02-00-00-00-00-03</macAddr><systemName>x</systemName>"
                "</switchInfo><operate>1</operate>", good)[0] == 200
    assert post("GetRefreshTime", soap.USER, good)[0] == 200          # reads only: not audited
    assert post("SetRefreshTime", "<monitorPollingInterval>3</monitorPollingInterval>",
                LH.basic("admin", "wrong"))[0] == 401
    # The history itself answers only with the credential.
    assert history(srv, "audit")[0] == 401
    deadline = time.monotonic() + 10
    while True:
        status, audit = history(srv, "audit", extra=good)
        assert status == 200
        if len(audit) >= 3:
            break
        assert time.monotonic() < deadline, audit
        time.sleep(0.2)
    assert [(a["op"], a["user"], a["macs"], a["result"]) for a in audit] == [
        ("SetDeviceCfg", "admin", MAC3, "ok"),
        ("AddMonitorAgent", "admin", f"{MAC2},{IP2}", "ok"),
        ("EngineLayerStartup", "admin", "", "ok"),
    ]
    assert all(a["peer"] == "127.0.0.1" for a in audit)
    # The refused credentials are counted apart, by address and window.
    deadline = time.monotonic() + 10
    while True:
        status, refused = history(srv, "refusals", extra=good)
        if status == 200 and sum(r["count"] for r in refused) >= 2:
            break
        assert time.monotonic() < deadline, refused
        time.sleep(0.5)
    assert refused[0]["peer"] == "127.0.0.1" and refused[0]["status"] == "401"
    status, only = history(srv, "audit", extra=good, mac=MAC3)
    assert [a["op"] for a in only] == ["SetDeviceCfg"]


def test_upgrade_row_with_image_and_who_started_it(server_factory, sim_factory, lab, tmp_path):
    fw_dir = tmp_path / "fw"
    fw_dir.mkdir()
    env = dict(U.engine_env(fw_dir), VANTA_STATE_DIR=str(tmp_path / "state"))
    srv = server_factory(env=env)
    soap.start_engine(srv)
    sim = sim_factory(args=["--count", "1"])
    sim.cmd("set all eraseSeconds 0.2")
    mac = soap.service_mac("02:00:00:00:00:01")
    soap.discover_until(srv, [mac])
    image = U.write_image(fw_dir / "image-v2.bin", 20 * 1024 + 7)
    assert U.set_fw(srv, fw_dir / "image-v2.bin", len(image)) == 0
    U.add_agent_ex(srv, mac)
    U.start_upgrade(srv)
    try:
        assert U.wait_status(srv, mac, (9, 10), timeout=120)["upgradeStatus"] == 9
    finally:
        srv.stop()
        U.flush_permanent_neighbours(lab.pc)
    srv = server_factory(env=env)
    up = wait_rows(srv, "upgrades", lambda r: len(r) == 1 and r[0]["end"] is not None)[0]
    assert (up["mac"], up["image"], up["size"], up["sha256"], up["result"], up["code"]) == (
        "02:00:00:00:00:01", str(fw_dir / "image-v2.bin"), len(image), U.sha256(image), "succeeded", 0)
    assert up["started_by"] == "127.0.0.1" and utc(up["end"]) >= utc(up["start"])
    audit_ops = [a["op"] for a in rows(srv, "audit")]
    assert audit_ops[:3] == ["StartUpgrade", "AddUpgradeAgentEx", "SetFwFilePath"]


# ---- a big history: pages, memory, the service beside it, the CLI's escapes

SPOOFED = "\x1b]2;pwned\x07\x1b[2J"
FORMULA = '=HYPERLINK("http://evil.example/","click")'
BIG_ROWS = 60000
MEMORY_LIMIT = 160 << 20        # the unit's MemoryMax is 512 MiB; a smaller box shows the same bound


def fill_traps(db_path, count):
    """count traps of 255 characters written straight into the file, the
    newest two carrying a terminal's escapes and a spreadsheet formula."""
    import sqlite3
    con = sqlite3.connect(db_path)
    base = int(time.time() * 1000) - count
    texts = ("%06d " % i + "x" * 248 for i in range(count - 2))
    con.executemany("INSERT INTO history_traps (t, mac, ip, form, location, text) VALUES (?, ?, ?, 'short', '', ?)",
                    ((base + i, MAC1 if i % 2 else MAC2, IP1, text) for i, text in enumerate(texts)))
    con.executemany("INSERT INTO history_traps (t, mac, ip, form, location, text) VALUES (?, ?, ?, 'extended', ?, ?)",
                    [(base + count, MAC3, IP3, "Dock " + SPOOFED, FORMULA),
                     (base + count + 1, MAC3, IP3, "", "pwned " + SPOOFED)])
    con.commit()
    con.close()


class MemoryBox:
    """A memory cgroup (v1) holding the server: a limit, and the peak it reached."""

    def __init__(self, name, limit):
        self.path = f"/sys/fs/cgroup/memory/{name}"
        os.makedirs(self.path, exist_ok=True)
        self.write("memory.limit_in_bytes", str(limit))

    def write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def read(self, name):
        with open(os.path.join(self.path, name)) as f:
            return int(f.read().split()[0])

    def hold(self, pid):
        self.write("cgroup.procs", str(pid))

    def close(self):
        try:
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                for pid in f.read().split():
                    with open("/sys/fs/cgroup/memory/cgroup.procs", "w") as top:
                        top.write(pid)
            os.rmdir(self.path)
        except OSError:
            pass


def page_through(srv, table="traps", limit=100000, **query):
    """Every row of the table, following X-History-Next: (rows, pages)."""
    got, pages, nxt = [], 0, ""
    while True:
        q = urllib.parse.urlencode(dict(query, limit=limit))
        status, headers, body = L.http_request(srv.lab.pc, "GET", f"/history/{table}?{q}" + (f"&{nxt}" if nxt else ""),
                                               timeout=30)
        if status == 503:      # busy beside held pages: the server says when to try again
            time.sleep(0.2)
            continue
        assert status == 200, (status, body[:200])
        assert len(body) <= 2 << 20
        pages += 1
        rows = json.loads(body)
        got += rows
        nxt = headers.get("x-history-next", "")
        if not nxt or not rows:
            return got, pages


@pytest.fixture
def big_history(server_factory, tmp_path, server_binary):
    """A server over a history of BIG_ROWS traps, in a memory box unless sanitized."""
    # A client that does not read holds its page for io_timeout at most: 2 s
    # here, so that the held pages come free within the test. Pages go as
    # fast as the clients read: the send rate has a test of its own.
    env = {"VANTA_STATE_DIR": str(tmp_path / "state"), "VANTA_IO_TIMEOUT": "2", "VANTA_HISTORY_SEND_RATE": "0"}
    srv = server_factory(folder=str(tmp_path / "big"), cookie=COOKIE, env=env)
    srv.stop()
    fill_traps(str(tmp_path / "state" / "vanta.db"), BIG_ROWS)
    box = None if L.sanitized(server_binary) else MemoryBox(f"{srv.lab.prefix}history", MEMORY_LIMIT)
    srv.start()
    if box:
        box.hold(srv.proc.pid)
    yield srv, box
    srv.stop()
    if box:
        box.close()


def test_held_big_queries_stay_within_memory_and_others_are_served(big_history):
    """16 clients ask for 100,000 rows and never read; the server stays within
    its memory, pages the whole table to another client and answers SOAP."""
    srv, box = big_history
    held = []
    try:
        for _ in range(16):
            s = L.ns_socket(srv.lab.pc)
            s.connect((soap.SOAP_HOST, soap.SOAP_PORT))
            s.sendall(b"GET /history/traps?limit=100000 HTTP/1.1\r\nHost: localhost:64567\r\n\r\n")
            held.append(s)
        started = time.monotonic()
        got, pages = page_through(srv)
        assert [r["id"] for r in got] == sorted((r["id"] for r in got), reverse=True)
        assert len(got) == BIG_ROWS and len({r["id"] for r in got}) == BIG_ROWS and pages > 5
        assert got[0]["text"] == "pwned " + SPOOFED and got[-1]["text"].startswith("000000 ")
        assert srv.call("GetRefreshTime") is not None
        print(f"paged {len(got)} rows in {pages} pages in {time.monotonic() - started:.1f} s")
    finally:
        for s in held:
            s.close()
    assert srv.alive()
    if box:
        peak = box.read("memory.max_usage_in_bytes")
        print(f"peak {peak >> 20} MiB of {MEMORY_LIMIT >> 20} MiB")
        assert peak < MEMORY_LIMIT


def test_an_export_is_sent_at_the_history_send_rate(server_factory, tmp_path):
    """history_send_rate (MiB/s, all pages together): the first page goes at
    once, a walk through 11 MB at 2 MiB/s takes about 4.5 s more."""
    env = {"VANTA_STATE_DIR": str(tmp_path / "state"), "VANTA_HISTORY_SEND_RATE": "2"}
    srv = server_factory(folder=str(tmp_path / "paced"), cookie=COOKIE, env=env)
    srv.stop()
    fill_traps(str(tmp_path / "state" / "vanta.db"), 30000)
    srv.start()
    began = time.monotonic()
    status, _, body = L.http_request(srv.lab.pc, "GET", "/history/traps?limit=100000", timeout=30)
    first = time.monotonic() - began
    assert status == 200 and len(body) > 1 << 20
    got, pages = page_through(srv)
    walked = time.monotonic() - began
    sent = len(body) + sum(len(json.dumps(r)) for r in got)
    print(f"first page {first:.2f} s, {sent >> 20} MiB in {walked:.1f} s")
    assert len(got) == 30000 and first < 1.5
    # All but the first page's worth at 2 MiB/s (less a little for rounding).
    assert walked > 0.8 * (sent - (2 << 20)) / (2 << 20), (walked, sent)


def test_soap_answers_while_clients_page(big_history):
    """GetRefreshTime beside 8 clients walking the history: each answer
    comes, none waits behind a page."""
    srv, _ = big_history
    stop = threading.Event()
    walked = []

    def walker(mac):
        """Walks the table page by page until told to stop; each whole walk's rows counted."""
        got, nxt = 0, ""
        while not stop.is_set():
            q = "limit=5000" + (f"&mac={mac}" if mac else "") + (f"&{nxt}" if nxt else "")
            status, headers, body = L.http_request(srv.lab.pc, "GET", f"/history/traps?{q}", timeout=30)
            if status == 503:
                time.sleep(0.1)
                continue
            assert status == 200, status
            got += len(json.loads(body))
            nxt = headers.get("x-history-next", "")
            if not nxt:
                walked.append(got)
                got = 0

    threads = [threading.Thread(target=walker, args=(m,), daemon=True) for m in [MAC1, MAC2, ""] * 2 + [MAC1, ""]]
    for t in threads:
        t.start()
    slowest, asked = 0, 0
    deadline = time.monotonic() + 120
    try:
        # At least 30 answers, and on until a walk has gone through the whole
        # table (a loaded machine walks slower, not differently).
        while asked < 30 or not walked:
            assert time.monotonic() < deadline, f"no walk ended within 120 s ({asked} answers)"
            asked += 1
            began = time.monotonic()
            assert srv.call("GetRefreshTime", timeout=10) is not None
            slowest = max(slowest, time.monotonic() - began)
            time.sleep(0.05)
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    print(f"slowest GetRefreshTime {slowest * 1000:.0f} ms beside {len(walked)} walks")
    assert walked and set(walked) <= {BIG_ROWS, (BIG_ROWS - 2) // 2}
    # A page's query runs beside the service, not on its thread (the median
    # was 9 s when it did); the bound is loose for a loaded, sanitized run.
    assert slowest < 5


def test_cli_shows_switch_text_without_sending_its_controls(big_history):
    srv, _ = big_history
    vanta = os.path.join(L.BUILD_DIR, "tools", "vanta", "vanta")

    def run(*args):
        r = L.ns_run(srv.lab.pc, [vanta, "history", "traps", "--mac", MAC3] + list(args), capture_output=True)
        assert r.returncode == 0, r.stderr
        return r.stdout

    for form in ([], ["--csv"], ["--json"]):
        out = run(*form)
        assert b"\x1b" not in out and b"\x07" not in out, (form, out)
        if form != ["--json"]:
            assert b"pwned \\x1b]2;pwned\\x07\\x1b[2J" in out, out
    rows = json.loads(run("--json"))
    assert [r["text"] for r in rows] == ["pwned " + SPOOFED, FORMULA]
    csv_lines = run("--csv").decode().splitlines()
    assert csv_lines[0] == "time,mac,ip,form,location,text"
    assert csv_lines[2].endswith(',"\'=HYPERLINK(""http://evil.example/"",""click"")"'), csv_lines[2]
    # --limit counts rows across pages; --all follows to the last one.
    assert len(json.loads(run("--limit", "1", "--json"))) == 1
    r = L.ns_run(srv.lab.pc, [vanta, "history", "traps", "--all", "--csv"], capture_output=True)
    assert r.returncode == 0 and len(r.stdout.splitlines()) == BIG_ROWS + 1


def fill_up(folder):
    """A file that takes every byte left on the folder's file system."""
    path = os.path.join(folder, "filler")
    with open(path, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    return path


def test_full_disk_is_seen_with_its_cause_and_counted(server_factory, tmp_path):
    folder = tmp_path / "srv"
    state = str(folder / "state")
    os.makedirs(state)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", state], check=True)
    try:
        srv = server_factory(folder=str(folder), cookie=COOKIE, env={"VANTA_STATE_DIR": state})
        soap.start_engine(srv)
        assert srv.call("SetTrapHwnd", soap.USER) is not None
        filler = fill_up(state)

        def send(count, first=0):
            sender = M.TrapSender(srv.lab.lan1)
            try:
                for i in range(first, first + count):
                    sender.send(M.trap_datagram(IP2, b"disk %05d " % i + b"y" * 200, COOKIE,
                                                mac=bytes.fromhex("020000000002")))
                    if i % 500 == 499:
                        time.sleep(0.05)
            finally:
                sender.close()

        def counts():
            _, _, body = L.http_request(srv.lab.pc, "GET", "/metrics")
            text = body.decode()
            got = {k: int(float(v)) for k, v in re.findall(
                r'^vanta_history_rows_total\{outcome="(\w+)"\} (\S+)$', text, re.M)}
            got["received"] = int(float(re.search(r"^vanta_traps_received_total (\S+)$", text, re.M).group(1)))
            return got, text

        def settled(predicate):
            # The receive thread may still be working through the burst: a
            # count is only final once it holds on two reads apart.
            deadline = time.monotonic() + 15
            before = None
            while True:
                got, text = counts()
                if predicate(got, text) and got == before:
                    return got, text
                before = got if predicate(got, text) else None
                assert time.monotonic() < deadline, got
                time.sleep(0.3)

        send(4000)
        # Every trap is a row that failed; the audit's rows of
        # EngineLayerStartup and SetTrapHwnd, stored or failed, are the two more.
        got, text = settled(lambda g, t: g["received"] > 1000 and
                            0 <= g["failed"] + g["stored"] - g["received"] <= 2 and g["failed"] >= g["received"] - 2)
        assert got["dropped"] == 0 and got["stored"] <= 2
        assert "vanta_state_writable 0" in text
        assert 'vanta_state_database_info{state="failing"} 1' in text
        log = srv.log()
        failed = [line for line in log.splitlines() if "state database: a write failed: " in line]
        assert len(failed) == 1 and "database or disk is full" in failed[0], log[-3000:]   # once, not per batch
        assert "cannot rollback" not in log
        _, _, body = L.http_request(srv.lab.pc, "GET", "/state")
        storage = json.loads(body)["storage"]
        assert storage["kept"] is False and storage["state"] == "failing" and "full" in storage["why"]
        vanta = os.path.join(L.BUILD_DIR, "tools", "vanta", "vanta")
        r = L.ns_run(srv.lab.pc, [vanta, "status"], capture_output=True, text=True)
        assert "NOT kept across a restart: writes to " in r.stdout and "full" in r.stdout, r.stdout

        # Room again: the next batch is stored and the log says how many failed.
        os.unlink(filler)
        send(100, 10000)
        got, text = settled(lambda g, t: g["stored"] >= 100 and "vanta_state_writable 1" in t and
                            0 <= g["failed"] + g["stored"] - g["received"] <= 2)
        assert " failed since the last line (database or disk is full)" in srv.log()
        srv.stop()
    finally:
        subprocess.run(["umount", state], check=False)
