"""What vanta's exit status and standard error say, against the real server
and simulated switches in the lab: every refusal and every result short of
what was asked is status 1 with its reason, a server that cannot be reached
is 3, a bad command line 2; a note when the server keeps no state; and
traps --follow going on through the server's restarts, each trap printed
once."""
import json
import os
import select
import signal
import socket
import subprocess
import threading
import time

import pytest

import lab as lablib
import soap
from test_cli import IP1, IP2, MAC1, MAC2, NAMES, SIM1, SIM2, ok, read_lines, run, vanta_path
from upgrade_helpers import flush_permanent_neighbours

RECORD = 1976          # one device-list record
IP_AT = 304            # the address's offset in it
NO_LOCATION = 0x2020019A   # the simulator's settings bits without the location's


@pytest.fixture
def srv(server_factory, lab):
    s = server_factory()
    yield s
    s.stop()
    flush_permanent_neighbours(lab.pc)


@pytest.fixture
def switches(sim_factory):
    s = sim_factory(args=["--count", "3"])
    s.cmd("set all password Lab-Secret9")
    for mac, name in NAMES.items():
        s.cmd(f"set {mac} systemName {name}")
    return s


def watched(lab):
    return [s["monitorInfo"]["agentIpAddr"] for s in json.loads(ok(run(lab, "watch", "status", "--json")))]


def list_file(addresses):
    """A device-list file written by hand: one zeroed record per address."""
    out = b""
    for a in addresses:
        rec = bytearray(RECORD)
        rec[IP_AT:IP_AT + 4] = socket.inet_aton(a)
        out += bytes(rec)
    return out


# ---- refusals and results short of what was asked: status 1, the reason said

def watch_first(lab, srv, switches, tmp):
    ok(run(lab, "discover"))
    ok(run(lab, "watch", "add", SIM1))


def discover(lab, srv, switches, tmp):
    ok(run(lab, "discover"))


def start(lab, srv, switches, tmp):
    ok(run(lab, "start"))


def list_of_one(lab, srv, switches, tmp):
    srv.stop()
    srv.env = {"VANTA_MAX_LIST_RECORDS": "1"}
    srv.start()
    watch_first(lab, srv, switches, tmp)


def list_twice(lab, srv, switches, tmp):
    watch_first(lab, srv, switches, tmp)
    os.makedirs(os.path.join(srv.folder, "lists"), exist_ok=True)
    with open(os.path.join(srv.folder, "lists", "twice.lst"), "wb") as f:
        f.write(list_file([IP2, "10.77.1.150", IP2]))


def wrong_password(lab, srv, switches, tmp):
    discover(lab, srv, switches, tmp)
    (tmp / "pw").write_text("not-the-password\n")


def no_location(lab, srv, switches, tmp):
    switches.cmd(f"set {SIM2} funBitmap0 {NO_LOCATION}")
    discover(lab, srv, switches, tmp)
    (tmp / "pw").write_text(switches.show(SIM2)["password"] + "\n")


def templates(lab, srv, switches, tmp):
    os.makedirs(os.path.join(srv.folder, "auto"), exist_ok=True)
    with open(os.path.join(srv.folder, "auto", "lab.req.xml"), "w") as f:
        f.write("<x/>\n")


def unchanged_watch(lab, srv, switches):
    assert watched(lab) == [IP1]


def name_taken_location_kept(lab, srv, switches):
    desc = switches.show(SIM2)["desc"]
    assert (desc["systemName"], desc["location"]) == ("took-this", "lab rack 1")


def interval_unchanged(lab, srv, switches):
    assert ok(run(lab, "interval")) == "120\n"


REFUSALS = [
    # name, setup, argv, status, said on stderr, checked afterwards
    ("watch add of a watched switch", watch_first, ["watch", "add", IP1], 1,
     "refused watching 10.77.1.100: 10.77.1.100 is already watched (02-00-00-00-00-01)", unchanged_watch),
    ("watch add to a full list", list_of_one, ["watch", "add", "10.77.1.150"], 1,
     "refused watching 10.77.1.150: the watched list is full (max_list_records", unchanged_watch),
    ("watch del of an unwatched MAC", watch_first, ["watch", "del", SIM2], 1,
     "02-00-00-00-00-02 is not watched", unchanged_watch),
    ("watch del of an unwatched address", watch_first, ["watch", "del", "10.77.1.250"], 1,
     "10.77.1.250 is not watched", unchanged_watch),
    ("load of a missing list", watch_first, ["load", "no-such.lst"], 1,
     "no-such.lst could not be opened, is too large or is cut short; the watched list is unchanged",
     unchanged_watch),
    ("load of a list naming one address twice", list_twice, ["load", "twice.lst"], 1,
     "refused loading twice.lst: it lists one address twice", unchanged_watch),
    ("interval out of range", start, ["interval", "10000"], 2, "from 0 to 9999", interval_unchanged),
    ("interval before the engine starts", None, ["interval"], 1, "the engine is not started", None),
    ("interval set before the engine starts", None, ["interval", "300"], 1,
     "is read from cfg/define.ecf when it starts", None),
    ("set with a wrong switch password", wrong_password,
     ["set", SIM2, "--name", "never", "--switch-password-file", "{tmp}/pw"], 1,
     "02-00-00-00-00-02 refused the change with status", None),
    ("set of a setting the switch does not take", no_location,
     ["set", SIM2, "--name", "took-this", "--location", "never", "--switch-password-file", "{tmp}/pw"], 1,
     'kept its location "lab rack 1" (asked for "never"): the switch does not take that setting',
     name_taken_location_kept),
    ("set of a name longer than the switch keeps", no_location,
     ["set", SIM2, "--name", "Zürich-Süd-Gebäude-Ost", "--switch-password-file", "{tmp}/pw"], 1,
     'kept only 20 bytes of its name "Zürich-Süd-Gebäud" (asked for "Zürich-Süd-Gebäude-Ost"): the switch '
     'keeps no more', None),
    ("a template that is not there", templates, ["templates", "other.req.xml"], 1,
     "refused the template other.req.xml: no such template", None),
    ("no templates at all", None, ["templates"], 1, "the server has no request templates", None),
    ("upgrade of a switch never seen", discover,
     ["upgrade", "--file", "x.bin", "--size", "10", "02:00:00:00:00:99"], 1,
     "no such switch: 02-00-00-00-00-99", None),
]


@pytest.mark.parametrize("name, setup, argv, status, said, after", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_exit_1_with_the_reason(srv, switches, lab, tmp_path, name, setup, argv, status, said, after):
    if setup:
        setup(lab, srv, switches, tmp_path)
    r = run(lab, *[a.format(tmp=tmp_path) for a in argv])
    assert r.returncode == status, (r.stdout, r.stderr)
    assert said in r.stderr, r.stderr
    assert len(r.stderr.splitlines()) <= 2, r.stderr
    if after:
        after(lab, srv, switches)


def test_changes_the_server_cannot_store_exit_1(server_factory, switches, lab, tmp_path):
    """A read-only state folder: the server refuses every change of the
    watched list (errorcode 3); vanta says so, and the list is as it was."""
    srv = server_factory()
    ok(run(lab, "discover"))
    ok(run(lab, "watch", "add", SIM1))
    ok(run(lab, "save", "one.lst"))
    srv.stop()
    state = os.path.join(srv.folder, "state")
    subprocess.run(["mount", "--bind", state, state], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", state], check=True)
        srv.start()
        ok(run(lab, "discover"))
        for argv in (["watch", "add", SIM2], ["watch", "del", SIM1], ["load", "one.lst"]):
            r = run(lab, *argv)
            assert r.returncode == 1, (argv, r.stdout, r.stderr)
            assert "could not store" in r.stderr and "(errorcode 3)" in r.stderr, (argv, r.stderr)
            # The server's own cause, not a guess.
            assert "Read-only file system" in r.stderr, (argv, r.stderr)
            assert r.stdout == "", (argv, r.stdout)
            assert watched(lab) == [IP1], argv
        srv.stop()
    finally:
        subprocess.run(["umount", state], check=True)


UNREACHABLE = [["list"], ["discover"], ["status"], ["watch", "status"], ["watch", "add", IP1],
               ["watch", "del", IP1], ["traps"], ["history", "traps"], ["interval"], ["interval", "5"],
               ["templates"], ["save", "x.lst"], ["load", "x.lst"], ["start"], ["upgrade", "--end"],
               ["set", SIM1, "--name", "x"]]


def test_a_server_not_there_is_status_3(lab):
    for argv in UNREACHABLE:
        r = run(lab, *argv, timeout=30)
        assert r.returncode == 3, (argv, r.stdout, r.stderr)
        assert "cannot connect" in r.stderr and r.stdout == "", (argv, r.stderr)


# ---- the server that keeps no state

class StateRewriter:
    """Between vanta and the real server, in the PC namespace: passes every
    request through, and answers GET /state with the server's page whose
    member storage is replaced (None: taken out)."""

    def __init__(self, lab, storage):
        self.lab, self.storage = lab, storage
        self.sock = lablib.ns_socket(lab.pc)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        up = lablib.ns_socket(self.lab.pc)
        try:
            up.connect(("127.0.0.1", 64567))
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                head += chunk
            head = head.replace(f"127.0.0.1:{self.port}".encode(), b"127.0.0.1:64567", 1)
            if not head.startswith(b"GET /state "):
                up.sendall(head)
                self._pipe(conn, up)
                return
            # The page in plain text, to be rewritten.
            up.sendall(b"\r\n".join(l for l in head.split(b"\r\n") if not l.lower().startswith(b"accept-encoding:")))
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += up.recv(65536)
            top, body = answer.split(b"\r\n\r\n", 1)
            length = next(int(l.split(b":")[1]) for l in top.split(b"\r\n") if l.lower().startswith(b"content-length:"))
            while len(body) < length:
                body += up.recv(65536)
            page = json.loads(body)
            page.pop("storage", None)
            if self.storage is not None:
                page["storage"] = self.storage
            body = json.dumps(page).encode()
            lines = [l for l in top.split(b"\r\n") if not l.lower().startswith(b"content-length:")]
            conn.sendall(b"\r\n".join(lines) + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        finally:
            up.close()
            conn.close()

    @staticmethod
    def _pipe(a, b):
        socks = [a, b]
        while True:
            r, _, _ = select.select(socks, [], [], 30)
            if not r:
                return
            for s in r:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


NOT_KEPT = {"kept": False, "state": "off", "path": "", "why": "state_dir is not set"}
KEPT = {"kept": True, "state": "open", "path": "/var/lib/vanta/vanta.db", "why": ""}
STORAGE = [
    # the member storage of /state, the line of vanta status
    (NOT_KEPT, "State:     NOT kept across a restart: state_dir is not set"),
    (KEPT, "State:     kept in /var/lib/vanta/vanta.db"),
    (dict(KEPT, state="started empty"), "State:     kept in /var/lib/vanta/vanta.db (started empty)"),
    (None, None),
]


@pytest.mark.parametrize("storage, line", STORAGE, ids=["not kept", "kept", "kept, started empty", "not said"])
def test_changes_say_when_the_server_keeps_no_state(srv, switches, lab, tmp_path, storage, line):
    ok(run(lab, "discover"))
    proxy = StateRewriter(lab, storage)
    try:
        env = {"VANTA_SERVER": proxy.url}
        note = ("vanta: note: the server keeps no state (state_dir is not set): this change will not survive "
                "a restart of the server.\n")
        for argv in (["watch", "add", SIM1], ["save", "one.lst"], ["watch", "del", SIM1], ["load", "one.lst"]):
            r = run(lab, *argv, env=env)
            assert r.returncode == 0, (argv, r.stdout, r.stderr)
            # Saving writes a file, not the server's state.
            assert r.stderr == (note if storage is NOT_KEPT and argv[0] != "save" else ""), (argv, r.stderr)
        status = run(lab, "status", env=env).stdout
        lines = [l for l in status.splitlines() if l.startswith("State:")]
        assert lines == ([line] if line else []), status
        as_json = json.loads(ok(run(lab, "status", "--json", env=env)))
        assert as_json.get("storage") == storage
    finally:
        proxy.close()


def test_status_names_the_login_user(server_factory, tls_files, lab, tmp_path):
    from listener_helpers import PASSWORD, PC_ADDR, exposed
    env = {"VANTA_" + k.upper(): v for k, v in exposed(tls_files, allowed_hosts=PC_ADDR).items()}
    server_factory(env=env)
    pw = tmp_path / "pw"
    pw.write_text(PASSWORD + "\n")
    common = ["--server", f"https://{PC_ADDR}:64567", "--cacert", tls_files["cert"], "--password-file", pw]
    out = ok(run(lab, "status", *common, env={"VANTA_USER": "admin"}))
    assert "Login:     admin, admin (this client)" in out.splitlines()   # the user, its role


# ---- traps --follow across restarts of the server

def wait_for_stderr(proc, text, said, timeout=20):
    """Reads proc's standard error into said (a list of lines) until a line holds text."""
    deadline = time.monotonic() + timeout
    while not any(text in line for line in said):
        assert proc.poll() is None, f"the follower ended ({proc.returncode}): {said}"
        left = deadline - time.monotonic()
        assert left > 0, f"the follower never said {text!r}: {said}"
        r, _, _ = select.select([proc.stderr], [], [], min(left, 0.5))
        if r:
            chunk = os.read(proc.stderr.fileno(), 4096)
            said += chunk.decode().splitlines()


def feed_strings(srv):
    status, _, body = lablib.http_request(srv.ns, "GET", "/traps")
    assert status == 200
    return [t["string"] for t in json.loads(body)["traps"]]


def last_event(lab):
    return json.loads(lablib.http_request(lab.pc, "GET", "/state")[2])["feeds"]["lastEvent"]


def until(what, check, timeout=15):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


@pytest.mark.parametrize("ending, events", [("SIGTERM", "fewer"), ("GSoapClose", "more")])
def test_traps_follow_goes_on_across_a_restart(server_factory, switches, lab, ending, events):
    """The follower starts before any server, follows one, waits while it is
    restarted on the same folder, and prints every trap exactly once: those
    before, those the new server took in before the follower was back, and
    those after. With "more" the new server has given more event ids than
    the follower had seen, so that its resume point is honoured and only
    the trap feed tells the new server from the old."""
    env = dict(os.environ)
    env.pop("VANTA_SERVER", None)
    proc = subprocess.Popen(["ip", "netns", "exec", lab.pc, vanta_path(), "traps", "--follow"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    said = []
    try:
        wait_for_stderr(proc, "vanta: server not there, waiting for it...", said)
        first = server_factory(env={"VANTA_AUTOSTART": "yes"})
        wait_for_stderr(proc, "vanta: connected", said)
        wait_for_stderr(proc, "following traps through the event stream", said)
        # A switch answering a discovery: the engine's sockets are open, traps are taken in.
        soap.discover_until(first, [MAC1, MAC2])
        switches.cmd(f"trap {SIM1} before one")
        switches.cmd(f"trap {SIM2} before two")
        printed = read_lines(proc, 2)
        seen_events = last_event(lab)

        if ending == "SIGTERM":
            first.stop()
        else:
            with pytest.raises((soap.HttpError, ConnectionError, socket.timeout)):
                first.call("GSoapClose", [("nUserID", 0), ("username", "admin")], timeout=15)
            assert first.proc.wait(10) == 0
            first.stop()
        wait_for_stderr(proc, "vanta: server gone, waiting for it...", said)
        # The follower held still while the new server starts and takes in traps.
        os.kill(proc.pid, signal.SIGSTOP)
        try:
            second = server_factory(folder=first.folder, env={"VANTA_AUTOSTART": "yes"})
            soap.discover_until(second, [MAC1, MAC2])
            if events == "more":
                # Each change of the watched list is an event.
                while last_event(lab) <= seen_events:
                    second.call("AddMonitorAgent", [("strIpAddress", "10.77.1.200"), ("strMacAddr", "")])
                    second.call("DelMonitorAgent", [("strIpAddress", "10.77.1.200")])
            else:
                assert last_event(lab) < seen_events
            switches.cmd(f"trap {SIM1} while away one")
            switches.cmd(f"trap {SIM2} while away two")
            until("the new server kept both", lambda: feed_strings(second)[-2:] == ["while away one",
                                                                                      "while away two"])
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        wait_for_stderr(proc, "vanta: reconnected", said)
        printed += read_lines(proc, 2)
        switches.cmd(f"trap {SIM1} after")
        printed += read_lines(proc, 1)
        printed += read_lines(proc, 1, timeout=2)    # nothing more: no trap twice
        assert proc.poll() is None, "the follower never ended"
    finally:
        proc.terminate()
        proc.wait(10)
        said += proc.stderr.read().decode().splitlines()
    assert [line.split("  ")[2] for line in printed] == ["before one", "before two", "while away one",
                                                         "while away two", "after"], printed
    assert [line.split("  ")[1] for line in printed] == [IP1, IP2, IP1, IP2, IP1]
    assert said.count("vanta: server gone, waiting for it...") == 1, said
    assert said.count("vanta: reconnected") == 1, said
