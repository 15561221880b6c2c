"""The command-line client vanta against the real server in the lab: run
inside the PC namespace, simulated switches on lan1, results checked on
the simulators and through the service."""
import csv
import io
import json
import os
import re
import select
import subprocess
import time
from pathlib import Path

import pytest

import lab as lablib
from upgrade_helpers import TICK_SPEED, flush_permanent_neighbours

REPO = lablib.REPO
SIM1, SIM2, SIM3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"
MAC1, MAC2, MAC3 = "02-00-00-00-00-01", "02-00-00-00-00-02", "02-00-00-00-00-03"
IP1, IP2, IP3 = "10.77.1.100", "10.77.1.101", "10.77.1.102"
# Names in UTF-8 beyond ASCII: Latin with diacritics, CJK (two columns each), a symbol.
NAMES = {SIM1: "Zürich-Süd", SIM2: "東京スイッチ", SIM3: "Ærø ✓ rack"}
COMMANDS = ("start", "discover", "list", "watch", "traps", "set", "password", "upgrade", "save", "load", "status",
            "templates", "interval", "history")


def vanta_path():
    return lablib.build_path("tools", "vanta", "vanta")


def contract_fields():
    """Member names of ns__SwitchInfo in the contract's order, read from Device.h."""
    with open(os.path.join(REPO, "server", "service", "Device.h"), encoding="utf-8") as f:
        text = f.read()
    body = text[text.index("class ns__SwitchInfo\n"):]
    body = body[:body.index("};")]
    return re.findall(r"^\s+(?:std::w?string|unsigned short|unsigned int|int) (\w+);", body, re.M)


def run(lab, *args, env=None, timeout=120):
    """vanta ARGS inside the PC namespace; returns the CompletedProcess (text)."""
    full_env = dict(os.environ, **(env or {}))
    for name in ("VANTA_SERVER", "VANTA_USER", "VANTA_PASSWORD_FILE", "VANTA_CACERT"):
        if env is None or name not in env:
            full_env.pop(name, None)
    return lablib.ns_run(lab.pc, [vanta_path()] + [str(a) for a in args], env=full_env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         encoding="utf-8", timeout=timeout)


def ok(result):
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module", autouse=True)
def built():
    if not os.access(vanta_path(), os.X_OK):
        pytest.fail(f"vanta not built: {vanta_path()} (set VANTA_BUILD_DIR)")


@pytest.fixture
def cli_server(server_factory, lab):
    srv = server_factory(env={"VANTA_TICK_SPEED": str(TICK_SPEED)})
    yield srv
    srv.stop()
    flush_permanent_neighbours(lab.pc)


@pytest.fixture
def cli_switches(sim_factory):
    s = sim_factory(args=["--count", "3"])
    s.cmd("set all password Lab-Secret9")
    for mac, name in NAMES.items():
        s.cmd(f"set {mac} systemName {name}")
    return s


@pytest.fixture
def password_file(cli_switches, tmp_path):
    path = tmp_path / "switch-password"
    path.write_text(cli_switches.show(SIM1)["password"] + "\n")
    return path


def discovered(lab):
    """discover --json as a dict mac -> object."""
    return {s["macAddr"]: s for s in json.loads(ok(run(lab, "discover", "--json")))}


# ---- command line alone (no service is asked)

@pytest.mark.parametrize("command", COMMANDS)
def test_help_of_each_command(command):
    r = subprocess.run([vanta_path(), command, "--help"], capture_output=True, encoding="utf-8")
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.startswith(f"Usage: vanta {command}")
    # Short: the common options and exit statuses are told once, in vanta --help.
    assert "Exit status:" not in r.stdout and "--server URL" not in r.stdout, r.stdout
    assert "see vanta --help" in r.stdout
    assert len(r.stdout.splitlines()) < 30, r.stdout


def test_main_help_has_common_options():
    r = subprocess.run([vanta_path(), "--help"], capture_output=True, encoding="utf-8")
    assert r.returncode == 0
    assert "Exit status:" in r.stdout and "--server URL" in r.stdout and "status" in r.stdout


def test_set_offers_each_setting_of_the_contract():
    """vanta set's options are the field table's settable rows, the ones web/contract.json lists for the page."""
    with open(os.path.join(lablib.REPO, "web", "contract.json"), encoding="utf-8") as f:
        settings = json.load(f)["settings"]
    r = subprocess.run([vanta_path(), "set", "--help"], capture_output=True, encoding="utf-8")
    offered = re.findall(r"^  --([\w-]+)", r.stdout, re.M)
    assert offered == [s["option"] for s in settings] + ["switch-password-file"], r.stdout


@pytest.mark.parametrize("argv, message", [
    (["discover", "--bogus"], "unknown option --bogus"),
    (["discover", "--wait"], "--wait needs a value"),
    (["discover", "--json", "--csv"], "exclude each other"),
    (["list", "--json=1"], "takes no value"),
    (["set"], "wrong number of arguments"),
    (["set", "02:00:00:00:00:01", "--ip", "10.1.1"], "not an IPv4 address"),
    (["set", "02:00:00:00:00:01", "--dhcp", "maybe"], "on or off"),
    (["set", "02:00:00:00:00:01"], "nothing to set"),
    (["set", "02:00:00:00:00:01", "--group-timer", "4294967296"], "a whole number from 0 to 4294967295"),
    (["set", "02:00:00:00:00:01", "--password", "secret", "--name", "x"], "unknown option --password"),
    (["upgrade", "02:00:00:00:00:01"], "--file"),
    (["bogus"], "unknown command bogus"),
    (["--bogus", "list"], "unknown option --bogus"),
    ([], "no command"),
    (["interval", "10000"], "0 to 9999"),
    (["list", "--server", "ftp://x"], "must be http"),
    (["list", "--server", "http://user:pw@10.0.0.1"], "without user or password"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_bad_command_lines_exit_2_before_asking_the_service(argv, message):
    # No service listens here: every case must be refused before a connection.
    r = subprocess.run([vanta_path()] + argv, capture_output=True, encoding="utf-8",
                       env=dict(os.environ, VANTA_SERVER="http://127.0.0.1:9"))
    assert r.returncode == 2, r
    assert message in r.stderr and r.stdout == ""


def test_login_password_never_sent_in_clear_beyond_this_machine(tmp_path):
    pw = tmp_path / "pw"
    pw.write_text("secret\n")
    r = subprocess.run([vanta_path(), "list", "--server", "http://192.0.2.1:64567", "--user", "admin",
                        "--password-file", str(pw)], capture_output=True, encoding="utf-8", timeout=10)
    assert r.returncode == 2 and "only sent over https" in r.stderr


# ---- against the server

def test_unreachable_service_exits_3(lab):
    r = run(lab, "list")
    assert r.returncode == 3 and "cannot connect" in r.stderr


def test_start_explains_a_missing_settings_file(server_factory, lab):
    server_factory(define_ecf=False)
    r = run(lab, "start")
    assert r.returncode == 1
    assert "errorcode 1" in r.stderr and "vanta-ecf create" in r.stderr


def test_discover_table_json_csv(cli_server, cli_switches, lab):
    fields = contract_fields()
    assert len(fields) == 85

    objs = discovered(lab)
    assert sorted(objs) == [MAC1, MAC2, MAC3]
    for sim_mac, name in NAMES.items():
        o = objs[sim_mac.replace(":", "-")]
        assert list(o) == fields, "every field, by its contract name, in contract order"
        assert o["systemName"] == name
        assert isinstance(o["dhcpMode"], int) and isinstance(o["agentIpAddr"], str)
        assert "oldPassword" in o and o["oldPassword"] == ""
    assert objs[MAC2]["agentIpAddr"] == IP2

    rows = list(csv.reader(io.StringIO(ok(run(lab, "list", "--csv")), newline="")))
    assert rows[0] == fields and len(rows) == 4
    by_mac = {r[fields.index("macAddr")]: r for r in rows[1:]}
    assert by_mac[MAC3][fields.index("systemName")] == NAMES[SIM3]

    table = ok(run(lab, "list")).splitlines()
    assert table[0].split() == ["MAC", "IP", "NAME", "LOCATION", "PRODUCT", "FIRMWARE", "STATE"]
    assert len(table) == 4
    # Columns line up on the screen: the location starts in the same column
    # in every row, whatever the widths of the names before it.
    def column_of(line, text):
        before = line[:line.index(text)]
        return sum(2 if ord(c) >= 0x1100 and c in "東京スイッチ" else 1 for c in before)
    starts = {column_of(line, "lab rack 1") for line in table[1:]}
    assert len(starts) == 1 and column_of(table[0], "LOCATION") in starts
    for name in NAMES.values():
        assert any(name in line for line in table)


def test_names_with_control_characters_never_reach_the_terminal(cli_server, cli_switches, lab):
    # A switch may name itself anything, escape sequences included.
    cli_switches.cmd(f"set {SIM1} systemNameHex 1b5d303b70776e6564071b5b324a")
    discovered(lab)
    for form in ((), ("--json",), ("--csv",)):
        out = ok(run(lab, "list", *form))
        assert "pwned" in out and "\x1b" not in out and "\x07" not in out, form


def test_watch_add_status_del(cli_server, cli_switches, lab):
    discovered(lab)
    assert "Watching 10.77.1.101 02-00-00-00-00-02" in ok(run(lab, "watch", "add", SIM2))
    ok(run(lab, "watch", "add", IP3))
    again = run(lab, "watch", "add", IP3)
    assert again.returncode == 1 and "10.77.1.102 is already watched" in again.stderr

    ok(run(lab, "watch", "add", SIM1))
    # Three watched: the count the service accepts is found between 2 and 4.
    status = json.loads(ok(run(lab, "watch", "status", "--json")))
    assert [(s["monitorInfo"]["macAddr"], s["isAlive"]) for s in status] == [(MAC2, 1), (MAC3, 1), (MAC1, 1)]
    assert set(status[0]) == {"isAlive", "recvFlag", "time", "monitorInfo"}
    table = ok(run(lab, "watch", "status")).splitlines()
    assert table[0].split()[:4] == ["MAC", "IP", "NAME", "REACHABLE"] and len(table) == 4
    listed = ok(run(lab, "list")).splitlines()
    assert MAC2 in listed[1] and "watched" in listed[1] and MAC3 in listed[2] and "watched" in listed[2]

    ok(run(lab, "watch", "del", MAC2))
    status = json.loads(ok(run(lab, "watch", "status", "--json")))
    assert [s["monitorInfo"]["macAddr"] for s in status] == [MAC3, MAC1]
    ok(run(lab, "watch", "del", IP1))
    gone = run(lab, "watch", "del", MAC2)
    assert gone.returncode == 1 and "not watched" in gone.stderr
    ok(run(lab, "watch", "del", IP3))
    assert json.loads(ok(run(lab, "watch", "status", "--json"))) == []


def read_lines(proc, count, timeout=15):
    """count lines of proc's stdout, waiting at most timeout seconds."""
    lines, buf = [], b""
    deadline = time.monotonic() + timeout
    while len(lines) < count and time.monotonic() < deadline:
        r, _, _ = select.select([proc.stdout], [], [], 0.2)
        if r:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            buf += chunk
            *done, buf = buf.split(b"\n")
            lines += [d.decode("utf-8") for d in done]
    return lines


@pytest.mark.parametrize("channel", ["free", "held"])
def test_traps_follow(cli_server, cli_switches, lab, channel):
    discovered(lab)     # starts the engine: traps are received from then on
    # Another front end on the push channel changes nothing for the CLI now.
    holder = cli_server.push_client() if channel == "held" else None
    env = dict(os.environ)
    env.pop("VANTA_SERVER", None)
    proc = subprocess.Popen(["ip", "netns", "exec", lab.pc, vanta_path(), "traps", "--follow"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        r, _, _ = select.select([proc.stderr], [], [], 10)
        assert r, "vanta said nothing about the event stream"
        said = os.read(proc.stderr.fileno(), 4096).decode()
        assert "following traps through the event stream" in said, said
        cli_switches.cmd(f"trap {SIM1} port 3 link down")
        cli_switches.cmd(f"trap {SIM2} Lüfter ausgefallen ✗")
        lines = read_lines(proc, 2)
        assert len(lines) == 2, lines
        assert lines[0].split("  ")[1:] == [IP1, "port 3 link down"]
        assert lines[1].split("  ")[1:] == [IP2, "Lüfter ausgefallen ✗"]
        assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  ", lines[0])
        if holder:
            assert holder.read(1.0).count("trap") == 2, "the other front end still gets the words"
    finally:
        proc.terminate()
        proc.wait(10)
        if holder:
            holder.close()
    # Following took nothing: the feed lists both, and GetTrapList still hands
    # both out (once) to the front end that takes them.
    assert len(ok(run(lab, "traps")).splitlines()) == 2
    taken = ok(run(lab, "traps", "--take")).splitlines()
    assert [t.split("  ")[2] for t in taken] == ["port 3 link down", "Lüfter ausgefallen ✗"]
    assert ok(run(lab, "traps", "--take")) == ""


def test_commands_say_when_the_engine_is_stopped(cli_server, lab):
    """Before any start an empty answer is not "no switches": said, status 1."""
    for argv in (["list"], ["list", "--json"], ["watch", "status"], ["traps"]):
        r = run(lab, *argv)
        assert r.returncode == 1, (argv, r.stdout, r.stderr)
        assert "the engine is not started" in r.stderr and "vanta start" in r.stderr, r.stderr
        assert r.stdout == "", (argv, r.stdout)


def test_status_shows_the_servers_truth(cli_server, cli_switches, lab):
    discovered(lab)
    r = ok(run(lab, "status"))
    assert "Engine:    running" in r and "3 discovered" in r, r
    assert "Upgrade:   none queued" in r
    st = json.loads(ok(run(lab, "status", "--json")))
    assert st["engine"]["state"] == "running" and st["switches"]["discovered"] == 3


def test_secrets_are_masked_unless_asked(cli_server, cli_switches, lab):
    cli_switches.cmd(f"set {SIM1} wifi 1")
    cli_switches.cmd(f"set {SIM1} wifiKey geheim-123")
    cli_switches.cmd(f"set {SIM1} radiusSecret r-secret")
    listed = discovered(lab)[MAC1]
    assert listed["wifiKey"] == "********" and listed["radiusSecret"] == "********"
    csv_text = ok(run(lab, "list", "--csv"))
    assert "geheim-123" not in csv_text and "r-secret" not in csv_text
    shown = {s["macAddr"]: s for s in json.loads(ok(run(lab, "list", "--json", "--show-secrets")))}
    assert shown[MAC1]["wifiKey"] == "geheim-123"
    assert shown[MAC1]["radiusSecret"] == "r-secret"


def test_set_name_and_wrong_password(cli_server, cli_switches, lab, tmp_path, password_file):
    discovered(lab)
    r = run(lab, "set", SIM1, "--name", "Genève-Nord", "--location", "Büro 2",
            "--switch-password-file", password_file)
    assert "02-00-00-00-00-01: done" in ok(r)
    shown = cli_switches.show(SIM1)["desc"]
    assert (shown["systemName"], shown["location"]) == ("Genève-Nord", "Büro 2")
    assert cli_switches.show(SIM1)["password"] == password_file.read_text().strip(), "password kept"
    assert discovered(lab)[MAC1]["systemName"] == "Genève-Nord"

    wrong = tmp_path / "wrong"
    wrong.write_text("not-the-password\n")
    r = run(lab, "set", SIM2, "--name", "never", "--switch-password-file", wrong)
    assert r.returncode == 1 and "refused the change with status" in r.stderr
    assert cli_switches.show(SIM2)["desc"]["systemName"] == NAMES[SIM2]


def test_password_change(cli_server, cli_switches, lab, tmp_path, password_file):
    discovered(lab)
    new = tmp_path / "new"
    new.write_text("n3w-pass\n")
    ok(run(lab, "password", SIM3, "--switch-password-file", password_file, "--new-password-file", new))
    assert cli_switches.show(SIM3)["password"] == "n3w-pass"
    long = tmp_path / "long"
    long.write_text("x" * 21 + "\n")
    r = run(lab, "password", SIM3, "--switch-password-file", new, "--new-password-file", long)
    assert r.returncode == 2 and "1 to 20 bytes" in r.stderr
    assert cli_switches.show(SIM3)["password"] == "n3w-pass"


def test_password_without_terminal_or_file_is_refused(cli_server, cli_switches, lab):
    discovered(lab)
    r = run(lab, "set", SIM1, "--name", "x")
    assert r.returncode == 2 and "no terminal" in r.stderr


def run_on_terminal(lab, *args, timeout=300):
    """vanta ARGS with its standard output on a pseudo-terminal; returns
    (exit status, everything written to the terminal, standard error)."""
    master, slave = os.openpty()
    env = dict(os.environ)
    env.pop("VANTA_SERVER", None)
    proc = subprocess.Popen(["ip", "netns", "exec", lab.pc, vanta_path()] + [str(a) for a in args],
                            stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([master], [], [], 0.5)
        try:
            chunk = os.read(master, 65536) if r else b""
        except OSError:     # the terminal closed with the program
            break
        out += chunk
        if not r and proc.poll() is not None:
            break
    os.close(master)
    proc.wait(10)
    return proc.returncode, out.decode("utf-8"), proc.stderr.read().decode("utf-8")


@pytest.mark.parametrize("output", ["pipe", "terminal"])
def test_upgrade_two_switches_one_refusing(cli_server, cli_switches, lab, password_file, output):
    cli_switches.cmd("set all rebootSeconds 0")
    cli_switches.cmd(f"set {SIM2} upgradeAccept 2")
    discovered(lab)
    # The server sends only files of its firmware folder.
    fw = Path(cli_server.folder) / "firmware" / "fw image.bin"
    fw.parent.mkdir(exist_ok=True)
    fw.write_bytes(bytes(range(256)) * 20 + b"end")
    args = ("upgrade", "--file", fw, "--switch-password-file", password_file, SIM1, SIM2)
    if output == "pipe":
        r = run(lab, *args, timeout=300)
        status, out, err = r.returncode, r.stdout, r.stderr
        # Plain lines, one whenever a switch's state changed.
        lines = out.splitlines()
        assert "\x1b" not in out
        # Each switch's last line is its outcome (a poll may or may not catch
        # the second switch's request before its refusal).
        last = {line.split("  ")[0]: line for line in lines}
        assert [last[MAC1], last[MAC2]] == [f"{MAC1}  succeeded, firmware 3.1.4",
                                            f"{MAC2}  failed: the switch refused (code 4)"]
        assert len(lines) == len(set(lines))
    else:
        status, out, err = run_on_terminal(lab, *args)
        # Two bars redrawn in place: up two lines, then each line rewritten.
        assert "\x1b[2A" in out
        final = out.rsplit("\x1b[2A", 1)[1].replace("\r\x1b[K", "").splitlines()
        assert final == [f"{MAC1}  [{'#' * 24}]  succeeded, firmware 3.1.4",
                         f"{MAC2}  [{'-' * 24}]  failed: the switch refused (code 4)"]
    # The second switch failed: bit 2 above 64.
    assert status == 64 + 2, (out, err)
    assert "upgrade failed: 02-00-00-00-00-02" in err
    assert cli_switches.show(SIM1)["upgrade"]["imageSize"] == fw.stat().st_size


def test_upgrade_by_name_and_ending_another_clients_upgrade(cli_server, cli_switches, lab, password_file):
    """--file NAME takes its size from the server; --end of an upgrade another
    client started and not finished needs --force; a refusal says who and what."""
    cli_switches.cmd("set all rebootSeconds 0")
    discovered(lab)
    fw = Path(cli_server.folder) / "firmware" / "by-name.bin"
    fw.parent.mkdir(exist_ok=True)
    fw.write_bytes(bytes(range(256)) * 10)
    r = run(lab, "upgrade", "--file", "by-name.bin", "--switch-password-file", password_file, SIM1, timeout=300)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert cli_switches.show(SIM1)["upgrade"]["declaredSize"] == 2560
    assert ok(run(lab, "upgrade", "--end")) == "No upgrade to end.\n"

    # Another client queues a switch and has not started it yet: an unfinished upgrade.
    lablib.soap.call("SetFwFilePath", [("strFwFilePath", "by-name.bin"), ("strUpType", "firmware"),
                                       ("strEncryptKey", ""), ("intFileSize", 2560)], netns=lab.pc)
    lablib.soap.call("AddUpgradeAgentEx", [("macAddr", MAC2), ("password", ""), ("strUpType", ""),
                                           ("strEncryptKey", ""), ("intFileSize", 0)], netns=lab.pc)
    refused = run(lab, "upgrade", "--file", "by-name.bin", "--switch-password-file", password_file, SIM1)
    assert refused.returncode == 1 and MAC2 in refused.stderr and "still to go" in refused.stderr, refused.stderr
    end = run(lab, "upgrade", "--end")
    assert end.returncode == 1 and "add --force" in end.stderr and MAC2 in end.stderr, end.stderr
    status = json.loads(ok(run(lab, "status", "--json")))["upgrade"]
    assert [s["macAddr"] for s in status["switches"]] == [MAC2], "nothing changed"
    assert "Ended the upgrade of 1 switch." in ok(run(lab, "upgrade", "--end", "--force"))
    assert json.loads(ok(run(lab, "status", "--json")))["upgrade"]["switches"] == []


def test_upgrade_refused_file_and_unknown_switch(cli_server, cli_switches, lab, tmp_path, password_file):
    discovered(lab)
    r = run(lab, "upgrade", "--file", tmp_path / "missing.bin", SIM1)
    assert r.returncode == 2 and "give its --size" in r.stderr
    assert "neither a file here nor a file the server lists in its firmware folder" in r.stderr
    outside = tmp_path / "fw.bin"
    outside.write_bytes(b"x" * 600)
    r = run(lab, "upgrade", "--file", outside, "--switch-password-file", password_file, SIM1)
    assert r.returncode == 1 and "firmware folder" in r.stderr
    assert "upgrade" not in cli_switches.show(SIM1) or not cli_switches.show(SIM1)["upgrade"].get("imageSize")
    r = run(lab, "upgrade", "--file", outside, "--switch-password-file", password_file, "02:00:00:00:00:99")
    assert r.returncode == 1 and "no such switch: 02-00-00-00-00-99" in r.stderr


def test_save_load_round_trip(cli_server, cli_switches, lab):
    discovered(lab)
    ok(run(lab, "watch", "add", SIM1))
    ok(run(lab, "watch", "add", SIM3))
    ok(run(lab, "save", "list.cfg"))
    ok(run(lab, "watch", "del", SIM1))
    ok(run(lab, "watch", "del", SIM3))
    loaded = json.loads(ok(run(lab, "load", "list.cfg", "--json")))
    assert [o["macAddr"] for o in loaded] == [MAC1, MAC3]
    assert [o["systemName"] for o in loaded] == [NAMES[SIM1], NAMES[SIM3]]
    status = json.loads(ok(run(lab, "watch", "status", "--json")))
    assert [s["monitorInfo"]["macAddr"] for s in status] == [MAC1, MAC3]

    missing = run(lab, "load", "no-such.cfg")
    assert missing.returncode == 1 and "watched list is unchanged" in missing.stderr
    assert len(json.loads(ok(run(lab, "watch", "status", "--json")))) == 2
    # A name that leaves the lists folder is told apart from a file that cannot be written.
    lists = json.loads(ok(run(lab, "status", "--json")))["folders"]["lists"]
    for name in ("../outside.cfg", "a/../../outside.cfg", "/tmp/outside.cfg"):
        bad = run(lab, "save", name)
        assert bad.returncode == 1 and "leaves the server's lists folder" in bad.stderr, (name, bad.stderr)
        assert lists in bad.stderr
    os.mkdir(os.path.join(lists, "a-folder.cfg"))
    bad = run(lab, "save", "a-folder.cfg")
    assert bad.returncode == 1 and "could not be written" in bad.stderr and "leaves" not in bad.stderr
    assert not os.path.exists(os.path.join(cli_server.folder, "outside.cfg"))


def test_templates(server_factory, lab, tmp_path):
    folder = tmp_path / "srv"
    (folder / "auto").mkdir(parents=True)
    (folder / "auto" / "lab.req.xml").write_bytes("<name>Zürich</name>\r\n".encode())
    server_factory(folder=str(folder))
    assert ok(run(lab, "templates")) == "lab.req.xml\n"
    assert ok(run(lab, "templates", "lab.req.xml")) == "<name>Zürich</name>\n"
    r = run(lab, "templates", "../cfg/define.ecf")
    assert r.returncode == 1 and "no such template" in r.stderr


def test_interval(cli_server, lab):
    assert ok(run(lab, "start")) == "The engine runs.\n"
    assert ok(run(lab, "interval")) == "120\n"
    ok(run(lab, "interval", "300"))
    assert ok(run(lab, "interval")) == "300\n"
    assert run(lab, "interval", "-1").returncode == 2
    assert ok(run(lab, "interval")) == "300\n"


# ---- https and the login (the server opened to the network)

from listener_helpers import PASSWORD, PC_ADDR, exposed  # noqa: E402


@pytest.fixture
def exposed_server(server_factory, tls_files, tmp_path):
    env = {"VANTA_" + k.upper(): v for k, v in exposed(tls_files, allowed_hosts=PC_ADDR).items()}
    server_factory(env=env)
    good, bad = tmp_path / "good", tmp_path / "bad"
    good.write_text(PASSWORD + "\n")
    bad.write_text("not " + PASSWORD + "\n")
    return {"cert": tls_files["cert"], "good": good, "bad": bad}


URL = f"https://{PC_ADDR}:64567"


@pytest.mark.parametrize("case, argv, env, status, message", [
    ("verified, login", ["--server", URL, "--cacert", "{cert}", "--user", "admin", "--password-file", "{good}"],
     {}, 0, ""),
    ("from the environment", [], {"VANTA_SERVER": URL, "VANTA_CACERT": "{cert}", "VANTA_USER": "admin",
                                  "VANTA_PASSWORD_FILE": "{good}"}, 0, ""),
    ("self-signed accepted on request", ["--server", URL, "--insecure", "--user", "admin", "--password-file",
                                         "{good}"], {}, 0, ""),
    ("certificate not trusted", ["--server", URL, "--user", "admin", "--password-file", "{good}"], {}, 3,
     "TLS failed"),
    ("wrong password", ["--server", URL, "--cacert", "{cert}", "--user", "admin", "--password-file", "{bad}"],
     {}, 3, "refused the login"),
    ("no login", ["--server", URL, "--cacert", "{cert}"], {}, 3, "refused the login"),
    ("plain http to the TLS port", ["--server", f"http://{PC_ADDR}:64567"], {}, 3, ""),
], ids=lambda v: v if isinstance(v, str) else None)
def test_https_and_login(exposed_server, lab, case, argv, env, status, message):
    fill = {k: str(v) for k, v in exposed_server.items()}
    argv = [a.format(**fill) for a in argv]
    env = {k: v.format(**fill) for k, v in env.items()} or None
    # A SOAP call (start) and a JSON page (status) over the same TLS and login.
    for command, first in (("start", "The engine runs."), ("status", "Engine:")):
        r = run(lab, command, *argv, env=env, timeout=60)
        assert r.returncode == status, (command, r.stdout, r.stderr)
        assert message in r.stderr
        if status == 0:
            assert r.stdout.startswith(first), (command, r.stdout)


# ---- the password asked on the terminal

@pytest.mark.parametrize("answer", ["typed", "interrupted"])
def test_password_prompt_without_echo(cli_server, cli_switches, lab, answer):
    import fcntl
    import signal
    import termios
    discovered(lab)
    password = cli_switches.show(SIM1)["password"]
    master, slave = os.openpty()
    env = dict(os.environ)
    env.pop("VANTA_SERVER", None)
    # The pseudo-terminal becomes the program's controlling terminal (/dev/tty).
    proc = subprocess.Popen(["ip", "netns", "exec", lab.pc, vanta_path(), "set", SIM1, "--name", "typed-in"],
                            stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
                            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    seen = b""
    try:
        deadline = time.monotonic() + 20
        while b"Password of switch 02-00-00-00-00-01: " not in seen:
            assert time.monotonic() < deadline, seen
            if select.select([master], [], [], 0.5)[0]:
                seen += os.read(master, 4096)
        assert not termios.tcgetattr(master)[3] & termios.ECHO, "echo is off while the password is typed"
        if answer == "typed":
            os.write(master, password.encode() + b"\n")
            assert proc.wait(90) == 0
        else:
            os.killpg(proc.pid, signal.SIGINT)
            assert proc.wait(10) == -signal.SIGINT
        while select.select([master], [], [], 0.2)[0]:
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
        assert termios.tcgetattr(master)[3] & termios.ECHO, "echo is back on"
        assert password.encode() not in seen
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    expected = "typed-in" if answer == "typed" else NAMES[SIM1]
    assert cli_switches.show(SIM1)["desc"]["systemName"] == expected
