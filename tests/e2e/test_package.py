"""The Debian package as an administrator runs it: built with CPack,
installed with dpkg, its unit booted under systemd (the machine's own root
read-only in systemd-nspawn, in the lab's PC namespace) and, beside that, the
unit's command line run as the unit would run it; what is whose in the
installed layout; upgrades that keep settings and state; removal and purge.

Run (as root): VANTA_BUILD_DIR=$PWD/build VANTA_INSTALL_DIR=$PWD/install VLAB_PREFIX=hp- \\
    /usr/bin/python3 -m pytest -q tests/e2e/test_package.py
"""
import glob
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import time

import pytest

import lab as L
import monitor_helpers as M
import soap
from upgrade_helpers import add_agent_ex, permanent_neighbours, set_fw, start_upgrade, write_image

pytestmark = [pytest.mark.slow, pytest.mark.serial,
              pytest.mark.skipif(not shutil.which("dpkg"), reason="needs dpkg")]

REPO = L.REPO
PREFIX = "/opt/vanta"
STATE = "/var/lib/vanta"
CONF = PREFIX + "/cfg/server.conf"
ECF = STATE + "/cfg/define.ecf"
UNIT = "/lib/systemd/system/vanta.service"
BIN_VANTA = "/usr/bin/vanta"
MAN_PAGE = "/usr/share/man/man1/vanta.1"
SIM1, SIM2 = "02:00:00:00:00:01", "02:00:00:00:00:02"
IP1 = "10.77.1.100"
# The exposure systemd-analyze gives the unit may not rise above this.
MAX_EXPOSURE = 2.0


def sh(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


def as_service(*cmd):
    """A command as the service user, as a compromised service could run it."""
    return sh("setpriv", "--reuid=vanta", "--regid=vanta", "--init-groups", *cmd, check=False)


@pytest.fixture(scope="module")
def package():
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    # The package is made from the build under test.
    subprocess.run(["bash", os.path.join(REPO, "scripts", "package.sh"), L.BUILD_DIR], check=True,
                   stdout=subprocess.DEVNULL)
    debs = glob.glob(os.path.join(L.BUILD_DIR, "vanta_*.deb"))
    assert len(debs) == 1
    sh("dpkg", "--purge", "vanta", check=False)
    yield debs[0]
    sh("dpkg", "--purge", "vanta", check=False)


@pytest.fixture
def installed(package):
    sh("dpkg", "--purge", "vanta", check=False)
    sh("dpkg", "-i", package)
    yield package
    sh("dpkg", "--purge", "vanta", check=False)


def unit_values(path=UNIT):
    """Every key of the unit with its values in order (a key may repeat)."""
    values = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith(("#", "[")):
                key, _, value = line.partition("=")
                values.setdefault(key.strip(), []).append(value.strip())
    return values


def unit_value(key):
    return unit_values().get(key, [None])[-1]


def owner(path):
    """(user, group, mode) of path itself, a link not followed."""
    st = os.lstat(path)
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode)


def exposure(report):
    """The overall exposure in a report of systemd-analyze security."""
    m = re.search(r"Overall exposure level for vanta\.service: ([0-9.]+)", report)
    assert m, report
    return float(m.group(1))


# What is whose once the package is configured: the service writes only below
# STATE; what says what it may do is root's and only readable by it.
LAYOUT = [
    (PREFIX + "/cfg", ("root", "vanta", 0o750)),
    (CONF, ("root", "vanta", 0o640)),
    (STATE, ("vanta", "vanta", 0o750)),
    (STATE + "/cfg", ("vanta", "vanta", 0o750)),
    (STATE + "/lists", ("vanta", "vanta", 0o750)),
    (STATE + "/firmware", ("vanta", "vanta", 0o750)),
    (ECF, ("vanta", "vanta", 0o640)),
]


def check_layout():
    for path, want in LAYOUT:
        assert owner(path) == want, path
    assert os.readlink(STATE + "/auto") == PREFIX + "/auto"
    assert owner(STATE + "/auto")[0] == "root"


class Client:
    """The service's operations from the lab's PC namespace."""

    def __init__(self, lab):
        self.lab = lab

    def call(self, operation, params=(), timeout=30):
        return soap.call(operation, params, netns=self.lab.pc, timeout=timeout)


class UnitCommand(Client):
    """The unit's ExecStart run as the unit runs it, for where systemd cannot
    boot: its user and group, its capabilities alone (inheritable, ambient,
    bounding), its working directory and environment; in the lab's PC
    namespace."""

    def __init__(self, lab):
        super().__init__(lab)
        self.proc = None
        self.out = b""

    def start(self, wait=True):
        u = unit_values()
        caps = ",".join("+" + c.lower()[4:] for c in u["AmbientCapabilities"][-1].split())
        assert u["CapabilityBoundingSet"][-1] == u["AmbientCapabilities"][-1]
        env = dict(os.environ)
        for assignment in u.get("Environment", []):
            key, _, value = assignment.partition("=")
            env[key] = value
        user, group = u["User"][-1], u["Group"][-1]
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.pc, "setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups",
             f"--inh-caps={caps}", f"--ambient-caps={caps}", f"--bounding-set=-all,{caps}",
             *u["ExecStart"][-1].split()],
            cwd=u["WorkingDirectory"][-1], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while wait:
            try:
                return self.call("GetRefreshTime", soap.USER, timeout=2)
            except OSError:
                assert self.proc.poll() is None, self.proc.stdout.read().decode(errors="replace")
                assert time.monotonic() < deadline, "the installed server does not answer"
                time.sleep(0.2)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.out += self.proc.communicate(timeout=15)[0]
            self.proc = None
        return self.out.decode(errors="replace")


def test_install_layout_run_upgrade_and_purge(package, lab, sim_factory):
    # The package ships server.conf readable by root alone: no one else may
    # read it before the configure step gives it to the service's group.
    contents = sh("dpkg-deb", "-c", package).stdout.splitlines()
    assert [line.split()[0] for line in contents if line.endswith(" ./opt/vanta/cfg/server.conf")] == ["-rw-------"]
    sh("dpkg", "--purge", "vanta", check=False)
    sh("dpkg", "-i", package)
    # Everything lands where the unit expects it.
    for name in ("VantaServer", "Loader", "vanta-ecf", "vanta", "vanta-users", "man/man1/vanta.1", "Device.wsdl",
                 "tools/js_client/index.html", "tools/js_client/jquery.js", "auto/discover.req.xml"):
        assert os.path.isfile(os.path.join(PREFIX, name)), name
    assert not os.path.lexists(PREFIX + "/cfg/define.ecf")
    check_layout()
    u = unit_values()
    assert u["WorkingDirectory"] == [STATE]
    assert u["Environment"] == ["VANTA_CONFIG=" + CONF]
    assert u["ExecStart"] == [PREFIX + "/VantaServer"]
    assert u["StateDirectory"] == ["vanta vanta/cfg vanta/lists vanta/firmware"]
    assert u["MemoryMax"]
    assert "AF_PACKET" not in u["RestrictAddressFamilies"][-1]
    # Lists, firmware and the database live in the state directory; the
    # settings file says so and is the administrator's (a conffile).
    with open(CONF) as f:
        conf = f.read()
    for line in ("lists_dir = /var/lib/vanta/lists", "firmware_dir = /var/lib/vanta/firmware",
                 "state_dir = /var/lib/vanta", "users_file = /opt/vanta/cfg/users"):
        assert "\n" + line + "\n" in conf
    assert CONF in sh("dpkg-query", "-W", "-f=${Conffiles}", "vanta").stdout
    assert os.path.realpath("/usr/bin/vanta-ecf") == PREFIX + "/vanta-ecf"
    # The command-line client is on the PATH as a link into the folder, and
    # its manual page where man finds it.
    assert os.path.islink(BIN_VANTA) and os.readlink(BIN_VANTA) == PREFIX + "/vanta"
    with open(MAN_PAGE) as f:
        assert '\n.TH VANTA "1" ' in f.read()
    assert "magic_cookie=" in sh("vanta-ecf", "show", ECF).stdout
    r = sh("systemd-analyze", "verify", UNIT, check=False)
    assert r.returncode == 0, r.stderr
    assert "vanta.service" not in r.stderr, r.stderr
    assert exposure(sh("systemd-analyze", "security", "--no-pager", "--offline=true", UNIT,
                       check=False).stdout) <= MAX_EXPOSURE

    # The unit's command line discovers the lab's switches and writes only
    # below the state directory.
    sim_factory(args=["--count", "3"])
    server = UnitCommand(lab)
    try:
        server.start()
        soap.start_engine(server)
        soap.discover_until(server, [soap.service_mac(m) for m in (SIM1, SIM2)])
        assert M.set_refresh(server, 20) == 0
        assert "monitor_polling_interval=20" in sh("vanta-ecf", "show", ECF).stdout
        assert owner(ECF)[:2] == ("vanta", "vanta")
        r = server.call("SaveFile", [("filepath", "site.cfg")])
        assert soap.text(r, "errorcode") == "0"
        assert owner(STATE + "/lists/site.cfg")[0] == "vanta"
        for outside in (ECF, CONF):
            r = server.call("SaveFile", [("filepath", outside)])
            assert soap.text(r, "errorcode") == "1", outside
        # The templates through the state directory's link.
        r = server.call("GetReqXmlList")
        assert "discover.req.xml" in [e.text for e in r.iter() if soap.local(e.tag) == "ReqXml"]
    finally:
        log = server.stop()
    assert "error:" not in log, log
    assert os.path.isfile(STATE + "/vanta.db")

    # An upgrade (the same package again), a removal and a new installation
    # keep the engine's settings, the administrator's edit of server.conf,
    # the lists and the database, and who owns what.
    with open(CONF, "a") as f:
        f.write("# edited here\n")
    with open(ECF, "rb") as f:
        settings = f.read()
    for step in (("dpkg", "-i", package), ("dpkg", "-r", "vanta"), ("dpkg", "-i", package)):
        sh(*step)
        if step[1] == "-r":
            assert not os.path.exists(PREFIX + "/VantaServer")
            assert not os.path.lexists(BIN_VANTA) and not os.path.exists(MAN_PAGE)
            continue
        with open(ECF, "rb") as f:
            assert f.read() == settings
        with open(CONF) as f:
            assert f.read().endswith("# edited here\n")
        assert os.path.isfile(STATE + "/lists/site.cfg") and os.path.isfile(STATE + "/vanta.db")
        check_layout()
    sh("dpkg", "--purge", "vanta")
    for gone in (STATE, PREFIX + "/cfg", UNIT):
        assert not os.path.lexists(gone), gone


def test_the_service_cannot_change_what_says_what_it_may_do(installed):
    # A users file beside server.conf gets the same owner and mode.
    users = PREFIX + "/cfg/users"
    with open(users, "w") as f:
        f.write("admin:$6$x$y\n")
    r = sh("/var/lib/dpkg/info/vanta.postinst", "configure", check=False)
    assert r.returncode == 0, r.stderr
    assert owner(users) == ("root", "vanta", 0o640)

    attacks = [
        ("renamed over", 'printf "listen = 0.0.0.0\\n" > "$(dirname "$1")/.new" && mv -fT "$(dirname "$1")/.new" "$1"'),
        ("renamed over from the state folder", 'printf "listen = 0.0.0.0\\n" > /var/lib/vanta/new && mv -fT /var/lib/vanta/new "$1"'),
        ("written", 'printf "listen = 0.0.0.0\\n" >> "$1"'),
        ("made writable", 'chmod 666 "$1"'),
        ("removed", 'rm -f "$1"'),
        ("replaced by a link", 'ln -sfT /var/lib/vanta/cfg/define.ecf "$1"'),
        ("its folder moved aside", 'mv "$(dirname "$1")" "$(dirname "$1").old"'),
    ]
    for path in (CONF, users):
        with open(path, "rb") as f:
            before = f.read()
        # The service reads it...
        r = as_service("cat", path)
        assert r.returncode == 0 and r.stdout.encode() == before, r.stderr
        # ...and cannot change it in any way.
        for what, script in attacks:
            r = as_service("sh", "-c", script, "sh", path)
            assert r.returncode != 0, (path, what)
            with open(path, "rb") as f:
                assert f.read() == before, (path, what)
            assert owner(path) == ("root", "vanta", 0o640), (path, what)
    # The same rename works on what is the service's own: the attack itself is sound.
    r = as_service("sh", "-c", attacks[0][1], "sh", ECF)
    assert r.returncode == 0, r.stderr


def test_upgrade_from_a_package_that_kept_the_settings_in_cfg(installed, tmp_path):
    # The earlier layout: cfg/ the service's, define.ecf and the ARP pin
    # record in it, no cfg/ in the state folder.
    old_cfg = PREFIX + "/cfg"
    vanta = pwd.getpwnam("vanta")
    sh("vanta-ecf", "create", old_cfg + "/define.ecf", "--cookie", "5EED0099")
    with open(old_cfg + "/arp-pins", "w") as f:
        f.write("pc0 10.77.1.100\n")
    for path in (old_cfg, old_cfg + "/define.ecf", old_cfg + "/arp-pins"):
        os.chown(path, vanta.pw_uid, vanta.pw_gid)
    with open(old_cfg + "/define.ecf", "rb") as f:
        settings = f.read()
    shutil.rmtree(STATE + "/cfg")
    sh("dpkg", "-i", installed)
    with open(ECF, "rb") as f:
        assert f.read() == settings
    with open(STATE + "/cfg/arp-pins") as f:
        assert f.read() == "pc0 10.77.1.100\n"
    assert owner(STATE + "/cfg/arp-pins")[:2] == ("vanta", "vanta")
    assert sorted(os.listdir(old_cfg)) == ["server.conf"]
    check_layout()

    # A define.ecf that the older service turned into a link to a file it
    # could not read: nothing of it reaches the state folder, the link goes,
    # and a fresh settings file is made.
    secret = tmp_path / "secret"
    secret.write_text("magic_cookie=not yours\n")
    secret.chmod(0o600)
    os.chown(old_cfg, vanta.pw_uid, vanta.pw_gid)
    r = as_service("ln", "-s", str(secret), old_cfg + "/define.ecf")
    assert r.returncode == 0, r.stderr
    os.unlink(ECF)
    sh("dpkg", "-i", installed)
    assert not os.path.lexists(old_cfg + "/define.ecf")
    assert "not yours" not in open(ECF, errors="replace").read()
    assert "magic_cookie=0" in sh("vanta-ecf", "show", ECF).stdout
    assert owner(str(secret)) == ("root", "root", 0o600)
    check_layout()


def docs_block(after):
    """The first fenced block after the line containing after, in
    docs/security.md, as its lines (continuations joined)."""
    with open(os.path.join(REPO, "docs", "security.md")) as f:
        text = f.read()
    rest = text[text.index(after):]
    block = rest[rest.index("```") + 3:]
    block = block[block.index("\n") + 1:block.index("```")]
    return [line.strip() for line in block.replace("\\\n", " ").splitlines() if line.strip()]


def test_scripts_follow_no_link_and_the_exposure_steps_work_as_written(installed, lab, tmp_path):
    # The settings file decides where the service listens: the unit names it only.
    assert [v.partition("=")[0] for v in unit_values()["Environment"]] == ["VANTA_CONFIG"]
    assert unit_value("ExecStopPost") == PREFIX + "/VantaServer --remove-pins"

    # The service user owns the state folders: it can put links there. The
    # next configure, as root, must not hand their targets over nor write
    # through them.
    victims = {name: tmp_path / name for name in ("etc", "var")}
    for victim in victims.values():
        victim.mkdir(mode=0o700)
    planted = {STATE + "/lists": victims["etc"], STATE + "/cfg": victims["var"]}
    for path in planted:
        os.rename(path, path + ".real")
    try:
        for link, target in planted.items():
            r = as_service("ln", "-s", str(target), link)
            assert r.returncode == 0, r.stderr
        r = sh("/var/lib/dpkg/info/vanta.postinst", "configure", check=False)
        assert r.returncode == 0, r.stderr
        assert "left alone" in r.stderr
        for victim in victims.values():
            st = os.stat(victim)
            assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, 0o700), victim
            assert os.listdir(victim) == [], victim
    finally:
        for path in planted:
            os.unlink(path)
            os.rename(path + ".real", path)

    # Exposing the service, following docs/security.md word for word (the
    # lab's address for the example one), run as the unit runs it.
    password = "exposure pass word"
    if os.path.exists("/etc/vanta"):
        pytest.skip("/etc/vanta exists on this machine: the steps would overwrite it")
    try:
        for line in docs_block("1. Get a certificate"):
            cmd = line.split("#")[0].replace("192.0.2.10", L.PC0_ADDRS[0])
            r = subprocess.run(["sh", "-c", cmd], capture_output=True, text=True)
            assert r.returncode == 0, (cmd, r.stderr)
        # The key is root's, readable by the service and no one else.
        assert owner("/etc/vanta/key.pem") == ("root", "vanta", 0o640)
        assert as_service("sh", "-c", "cat /etc/vanta/key.pem > /dev/null").returncode == 0
        assert as_service("sh", "-c", "printf x >> /etc/vanta/key.pem").returncode != 0
        # The accounts as the steps make them; the password from a file
        # where the steps would ask on the terminal.
        pw = tmp_path / "pw"
        pw.write_text(password + "\n")
        for line in docs_block("2. Make the accounts"):
            cmd = line.split("#")[0].replace("/root/helpdesk.pw", str(pw))
            if cmd.startswith("vanta-users") and "--password-file" not in cmd:
                cmd += f" --password-file {pw}"
            r = subprocess.run(["sh", "-c", cmd], capture_output=True, text=True)
            assert r.returncode == 0, (cmd, r.stderr)
        assert owner(PREFIX + "/cfg/users") == ("root", "vanta", 0o640)
        settings = {}
        for line in docs_block("3. In `cfg/server.conf`"):
            key, _, value = line.partition("=")
            settings[key.strip()] = value.strip().replace("192.0.2.10", L.PC0_ADDRS[0])
        with open(CONF) as f:
            lines = f.read().splitlines()
        with open(CONF, "w") as f:
            for line in lines:
                key = line.partition("=")[0].strip()
                f.write(f"{key} = {settings.pop(key)}\n" if key in settings and not line.startswith("#") else line + "\n")
            for key, value in settings.items():
                f.write(f"{key} = {value}\n")
        server = UnitCommand(lab)
        try:
            server.start(wait=False)
            url = "https://vanta.example.org:64567/tools/js_client/index.html"
            curl = ["ip", "netns", "exec", lab.lan1, "curl", "-s", "--max-time", "10", "--cacert", "/etc/vanta/cert.pem",
                    "--resolve", f"vanta.example.org:64567:{L.PC0_ADDRS[0]}"]
            deadline = time.monotonic() + 15
            while True:
                r = subprocess.run(curl + ["-o", "/dev/null", "-w", "%{http_code}", url], capture_output=True, text=True)
                if r.stdout == "200":     # the page itself: its login form needs no login
                    break
                assert server.proc.poll() is None, server.stop()
                assert time.monotonic() < deadline, r
                time.sleep(0.3)
            state = "https://vanta.example.org:64567/state"
            r = subprocess.run(curl + ["-o", "/dev/null", "-w", "%{http_code}", state], capture_output=True, text=True)
            assert r.stdout == "401", r
            r = subprocess.run(curl + ["-u", f"alice:{password}", state], capture_output=True)
            assert r.returncode == 0 and b'"engine"' in r.stdout, r
        finally:
            log = server.stop()
        assert "error:" not in log, log
    finally:
        shutil.rmtree("/etc/vanta", ignore_errors=True)
        if os.path.exists(PREFIX + "/cfg/users"):
            os.unlink(PREFIX + "/cfg/users")


class Machine:
    """This machine's own root booted under systemd in systemd-nspawn: read
    only, every change kept in memory (--volatile=overlay) and gone at the
    end, in the lab's PC namespace so that the engine broadcasts only there.
    nspawn refuses to boot "/" itself, and a recursive bind would bring the
    host's /dev along, so the root is bound alone in a mount namespace of
    its own. Only basic.target is booted (no timers): the machine's other
    services stay down. nspawn keeps CAP_NET_ADMIN only for a network of the
    container's own; the lab's namespace is the test's, so it is given."""

    def __init__(self, netns, folder):
        self.netns, self.folder = netns, folder
        self.proc, self.init = None, None
        # One machine a lab: the name follows the lab's prefix.
        self.name = "vanta-" + netns

    def boot(self, timeout=120):
        root = os.path.join(self.folder, "root")
        os.makedirs(root, exist_ok=True)
        self.log_path = os.path.join(self.folder, "nspawn.log")
        script = ('mount --make-rprivate / && mount --bind / "$1" && exec systemd-nspawn -D "$1" '
                  f'--volatile=overlay --boot --machine={self.name} --network-namespace-path=/run/netns/{self.netns} '
                  '--capability=CAP_NET_ADMIN --console=pipe --register=no --link-journal=no --keep-unit --quiet '
                  '-- systemd.unit=basic.target systemd.mask=timers.target')
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script, "sh", root],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                return False
            if self.init is None:
                try:
                    with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                        self.init = int(f.read().split()[0])
                except (OSError, IndexError, ValueError):
                    pass
            if self.init is not None:
                state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.5)

    def run(self, *cmd, check=True):
        r = sh("nsenter", "-t", str(self.init), "-a", *cmd, check=False)
        assert not check or r.returncode == 0, (cmd, r.stdout, r.stderr)
        return r

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def shutdown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()      # nspawn halts the machine
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # nspawn leaves this behind when /run is not a tmpfs.
        shutil.rmtree(f"/run/systemd/nspawn/propagate/{self.name}", ignore_errors=True)


@pytest.fixture
def machine(package, lab, tmp_path):
    if not shutil.which("systemd-nspawn"):
        pytest.skip("needs systemd-nspawn (systemd-container): the unit's command line is run instead above")
    # The machine sees this root as it is: no vanta installed.
    sh("dpkg", "--purge", "vanta", check=False)
    m = Machine(lab.pc, str(tmp_path))
    try:
        if not m.boot():
            pytest.skip("systemd does not boot in a container here:\n" + m.output()[-2000:])
        yield m
    finally:
        m.shutdown()


def service_pid(machine):
    return int(machine.run("systemctl", "show", "-p", "MainPID", "--value", "vanta.service").stdout)


def test_the_package_under_systemd_keeps_watching_across_a_restart_and_an_upgrade(package, machine, lab,
                                                                                   sim_factory, tmp_path):
    m = machine
    # As an administrator installs it: dpkg enables and starts the unit.
    m.run("dpkg", "-i", package)
    assert m.run("systemctl", "is-active", "vanta.service").stdout.strip() == "active"
    assert m.run("systemctl", "is-enabled", "vanta.service").stdout.strip() == "enabled"
    assert exposure(m.run("systemd-analyze", "security", "--no-pager", "vanta.service").stdout) <= MAX_EXPOSURE

    # The service user, the two capabilities alone, no new privileges, a
    # system call filter, and other processes out of sight.
    pid = service_pid(m)
    status = dict(line.split(":\t", 1) for line in m.run("cat", f"/proc/{pid}/status").stdout.splitlines()
                  if ":\t" in line)
    uid = m.run("id", "-u", "vanta").stdout.strip()
    assert status["Uid"].split() == [uid] * 4
    wanted = (1 << 12) | (1 << 13)     # CAP_NET_ADMIN, CAP_NET_RAW
    for field in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
        assert int(status[field], 16) == wanted, (field, status[field])
    assert status["NoNewPrivs"].strip() == "1" and status["Seccomp"].strip() == "2"
    proc_mounts = [line for line in m.run("cat", f"/proc/{pid}/mountinfo").stdout.splitlines()
                   if line.split()[4] == "/proc"]
    assert proc_mounts and "hidepid=invisible" in proc_mounts[-1], proc_mounts

    # The packaged settings start the engine by itself; it discovers the
    # lab's switches, watches one, and writes its settings file.
    sims = sim_factory(args=["--count", "3"])
    server = Client(lab)
    soap.discover_until(server, [soap.service_mac(m_) for m_ in (SIM1, SIM2)])
    assert M.set_refresh(server, 1) == 0
    assert "monitor_polling_interval=1" in m.run("/opt/vanta/vanta-ecf", "show", ECF).stdout
    assert M.add_monitor(server, IP1) == 0
    M.wait_until(lambda: M.monitor_status(server, 1)[0]["isAlive"] == 1, 10, what="the switch watched")

    # A restart of the service (and an upgrade, which restarts it too): the
    # switch is watched again with nothing done, and polled.
    for step in (("systemctl", "restart", "vanta.service"), ("dpkg", "-i", package)):
        before = pid
        m.run(*step)
        pid = service_pid(m)
        assert pid and pid != before, step
        polls = M.agent_counters(sims, SIM1)["requests"]
        M.wait_until(lambda: M.agent_counters(sims, SIM1)["requests"] > polls + 1, 15,
                     what=f"the switch polled again after {step}")
        assert [s["agentIpAddr"] for s in M.monitor_status(server, 1)] == [IP1]
        assert "monitor_polling_interval=1" in m.run("/opt/vanta/vanta-ecf", "show", ECF).stdout
    assert m.run("systemctl", "is-active", "vanta.service").stdout.strip() == "active"

    # An upgrade pins the switch in ARP (CAP_NET_ADMIN, through the filter)
    # and records the pin in the state folder.
    image = write_image(str(tmp_path / "fw.bin"), 2000)
    status, _, _ = L.http_request(lab.pc, "PUT", "/files/firmware/fw.bin", body=image)
    assert status == 201
    assert set_fw(server, "fw.bin", 2000) == 0
    add_agent_ex(server, soap.service_mac(SIM1))
    start_upgrade(server)
    M.wait_until(lambda: sims.show(SIM1)["upgrade"]["imageSize"] == 2000, 20, what="the image sent")
    assert permanent_neighbours(lab.pc).get(IP1) == SIM1
    assert IP1 in m.run("cat", STATE + "/cfg/arp-pins").stdout

    # Nothing went wrong on the way: no error in the service's journal.
    journal = m.run("journalctl", "-u", "vanta.service", "--no-pager", "-o", "cat").stdout
    assert "ZEZ Edezar is starting." in journal
    errors = m.run("journalctl", "-u", "vanta.service", "--no-pager", "-o", "cat", "-p", "err").stdout
    assert errors.strip() in ("", "-- No entries --"), errors
    assert "error:" not in journal and "Operation not permitted" not in journal, journal

    # Killed mid-upgrade, the service cannot take its pin back itself: the
    # unit's ExecStopPost does, from the record, and systemd starts it again.
    before = service_pid(m)
    m.run("systemctl", "kill", "--signal=SIGKILL", "vanta.service")
    M.wait_until(lambda: IP1 not in permanent_neighbours(lab.pc), 10, what="the pin taken back")
    # Ready (Type=notify) once it serves.
    M.wait_until(lambda: service_pid(m) not in (0, before) and
                 m.run("systemctl", "is-active", "vanta.service", check=False).stdout.strip() == "active",
                 20, what="the service started again")
    M.wait_until(lambda: [s["agentIpAddr"] for s in M.monitor_status(server, 1)] == [IP1], 20,
                 what="the switch watched after the restart")

    # Purged, the service is stopped and its state gone.
    m.run("dpkg", "--purge", "vanta")
    assert m.run("systemctl", "is-active", "vanta.service", check=False).stdout.strip() != "active"
    assert m.run("test", "-e", STATE, check=False).returncode != 0
