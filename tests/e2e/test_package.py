"""The Debian package: built with CPack, installed with dpkg, the installed
server run from /opt/vanta with only the capabilities the unit grants, in the
lab with simulated switches; removed, reinstalled and purged."""
import glob
import os
import pwd
import shutil
import subprocess
import time

import pytest

import lab as L
import soap

pytestmark = [pytest.mark.slow, pytest.mark.serial,
              pytest.mark.skipif(not shutil.which("dpkg"), reason="needs dpkg")]

REPO = L.REPO
PREFIX = "/opt/vanta"
STATE = "/var/lib/vanta"
UNIT = "/lib/systemd/system/vanta.service"
BIN_VANTA = "/usr/bin/vanta"
MAN_PAGE = "/usr/share/man/man1/vanta.1"
# The capabilities the unit grants (AmbientCapabilities).
CAPS = "+net_raw,+net_admin"


def sh(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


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


def unit_value(key):
    with open(UNIT) as f:
        for line in f:
            if line.startswith(key + "="):
                return line.split("=", 1)[1].strip()
    return None


def test_install_run_upgrade_purge(package, lab, sim_factory):
    sh("dpkg", "-i", package)
    # Everything lands where the unit expects it.
    for name in ("VantaServer", "Loader", "vanta-ecf", "vanta", "man/man1/vanta.1", "Device.wsdl",
                 "tools/js_client/index.html", "tools/js_client/jquery.js", "auto/discover.req.xml",
                 "cfg/define.ecf"):
        assert os.path.isfile(os.path.join(PREFIX, name)), name
    assert unit_value("WorkingDirectory") == PREFIX
    assert unit_value("ExecStart") == PREFIX + "/VantaServer"
    # Lists and firmware images live in the state directory, apart from cfg/;
    # the settings file says so and is the administrator's (a conffile).
    for d in (STATE + "/lists", STATE + "/firmware"):
        assert os.path.isdir(d) and os.stat(d).st_uid == pwd.getpwnam("vanta").pw_uid, d
    with open(PREFIX + "/cfg/server.conf") as f:
        conf = f.read()
    assert "\nlists_dir = /var/lib/vanta/lists\n" in conf and "\nfirmware_dir = /var/lib/vanta/firmware\n" in conf
    assert PREFIX + "/cfg/server.conf" in sh("dpkg-query", "-W", "-f=${Conffiles}", "vanta").stdout
    assert unit_value("StateDirectory") == "vanta vanta/lists vanta/firmware"
    assert unit_value("MemoryMax")
    assert "AF_PACKET" not in unit_value("RestrictAddressFamilies")
    assert os.path.realpath("/usr/bin/vanta-ecf") == PREFIX + "/vanta-ecf"
    # The command-line client is on the PATH as a link into the folder, and
    # its manual page where man finds it.
    assert os.path.islink(BIN_VANTA) and os.readlink(BIN_VANTA) == PREFIX + "/vanta"
    with open(MAN_PAGE) as f:
        assert '\n.TH VANTA "1" ' in f.read()
    assert "magic_cookie=" in sh("vanta-ecf", "show", PREFIX + "/cfg/define.ecf").stdout
    if shutil.which("systemd-analyze"):
        r = sh("systemd-analyze", "verify", UNIT, check=False)
        assert r.returncode == 0, r.stderr
        assert "vanta.service" not in r.stderr, r.stderr

    # The installed server, as the service user with the unit's capabilities
    # only, from the installed folder, discovers the lab's switches.
    sim_factory(args=["--count", "3"])
    server = subprocess.Popen(
        ["ip", "netns", "exec", lab.pc, "setpriv", "--reuid=vanta", "--regid=vanta", "--init-groups",
         f"--inh-caps={CAPS}", f"--ambient-caps={CAPS}", f"--bounding-set=-all,{CAPS}",
         PREFIX + "/VantaServer"],
        cwd=PREFIX, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                soap.call("GetRefreshTime", [("nUserID", 0), ("strUserName", "")], netns=lab.pc, timeout=2)
                break
            except OSError:
                assert time.monotonic() < deadline, "the installed server does not answer"
                time.sleep(0.2)
        r = soap.call("EngineLayerStartup", [("nUserID", 0), ("strUserName", "")], netns=lab.pc)
        assert soap.text(r, "errorcode") == "0"
        soap.call("SetDiscoverToAgents", [("nUserID", 0), ("strUserName", "")], netns=lab.pc)
        time.sleep(3.5)
        r = soap.call("GetSwitchInfoList", [("monitorNum", 0)], netns=lab.pc)
        assert soap.text(r, "nSwitchNum") == "3"
        # The service user may rewrite its settings file.
        soap.call("SetRefreshTime", [("monitorPollingInterval", 20)], netns=lab.pc)
        assert "monitor_polling_interval=20" in sh("vanta-ecf", "show", PREFIX + "/cfg/define.ecf").stdout
        # Device lists go to the state directory; a name outside it is refused.
        r = soap.call("SaveFile", [("filepath", "site.cfg")], netns=lab.pc)
        assert soap.text(r, "errorcode") == "0"
        assert os.path.isfile(STATE + "/lists/site.cfg")
        r = soap.call("SaveFile", [("filepath", PREFIX + "/cfg/define.ecf")], netns=lab.pc)
        assert soap.text(r, "errorcode") == "1"
    finally:
        server.terminate()
        server.wait(10)

    # Removal keeps the settings; a new installation keeps them too, the
    # administrator's edit of server.conf included.
    with open(PREFIX + "/cfg/server.conf", "a") as f:
        f.write("# edited here\n")
    with open(PREFIX + "/cfg/define.ecf", "rb") as f:
        settings = f.read()
    sh("dpkg", "-r", "vanta")
    assert not os.path.exists(PREFIX + "/VantaServer")
    assert not os.path.lexists(BIN_VANTA) and not os.path.exists(MAN_PAGE)
    sh("dpkg", "-i", package)
    with open(PREFIX + "/cfg/define.ecf", "rb") as f:
        assert f.read() == settings
    with open(PREFIX + "/cfg/server.conf") as f:
        assert f.read().endswith("# edited here\n")
    assert os.path.isfile(STATE + "/lists/site.cfg")
    sh("dpkg", "--purge", "vanta")
    assert not os.path.exists(STATE)
    assert not os.path.exists(PREFIX + "/cfg/define.ecf")
    assert not os.path.exists(UNIT)


def docs_block(after):
    """The first fenced block after the line containing after, in
    docs/security.md, as its lines (continuations joined)."""
    with open(os.path.join(REPO, "docs", "security.md")) as f:
        text = f.read()
    rest = text[text.index(after):]
    block = rest[rest.index("```") + 3:]
    block = block[block.index("\n") + 1:block.index("```")]
    return [line.strip() for line in block.replace("\\\n", " ").splitlines() if line.strip()]


def test_scripts_follow_no_link_and_the_exposure_steps_work_as_written(package, lab, tmp_path):
    sh("dpkg", "-i", package)
    # The settings file decides where the service listens.
    assert unit_value("Environment") is None
    assert unit_value("ExecStopPost") == PREFIX + "/VantaServer --remove-pins"

    # The service user owns cfg/ and the state folders: it can put links
    # there. The next configure, as root, must not hand their targets over.
    victim_file, victim_dir = tmp_path / "shadow", tmp_path / "etc"
    victim_file.write_text("secret\n")
    victim_file.chmod(0o600)
    victim_dir.mkdir(mode=0o700)
    conf, lists = PREFIX + "/cfg/server.conf", STATE + "/lists"
    os.rename(conf, conf + ".real")
    os.rename(lists, lists + ".real")
    try:
        for link, target in ((conf, victim_file), (lists, victim_dir)):
            subprocess.run(["setpriv", "--reuid=vanta", "--regid=vanta", "--init-groups", "ln", "-s", str(target), link],
                           check=True)
        r = sh("/var/lib/dpkg/info/vanta.postinst", "configure", check=False)
        assert r.returncode == 0, r.stderr
        assert "left alone" in r.stderr
        for victim, mode in ((victim_file, 0o600), (victim_dir, 0o700)):
            st = os.stat(victim)
            assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, mode), victim
    finally:
        for path in (conf, lists):
            os.unlink(path)
            os.rename(path + ".real", path)

    # Exposing the service, following docs/security.md word for word (the
    # lab's address for the example one), run as the service user.
    password = "exposure pass word"
    if os.path.exists("/etc/vanta"):
        pytest.skip("/etc/vanta exists on this machine: the steps would overwrite it")
    try:
        for line in docs_block("1. Get a certificate"):
            cmd = line.split("#")[0].replace("192.0.2.10", L.PC0_ADDRS[0])
            r = subprocess.run(["sh", "-c", cmd], capture_output=True, text=True)
            assert r.returncode == 0, (cmd, r.stderr)
        st = os.stat("/etc/vanta/key.pem")
        assert (st.st_uid, st.st_mode & 0o777) == (pwd.getpwnam("vanta").pw_uid, 0o400)
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, check=True,
                                capture_output=True, text=True).stdout.strip()
        settings = {}
        for line in docs_block("3. In `cfg/server.conf`"):
            key, _, value = line.partition("=")
            settings[key.strip()] = value.strip().replace("192.0.2.10", L.PC0_ADDRS[0]).replace("$6$...", hashed)
        with open(conf) as f:
            lines = f.read().splitlines()
        with open(conf, "w") as f:
            for line in lines:
                key = line.partition("=")[0].strip()
                f.write(f"{key} = {settings.pop(key)}\n" if key in settings and not line.startswith("#") else line + "\n")
            for key, value in settings.items():
                f.write(f"{key} = {value}\n")
        server = subprocess.Popen(
            ["ip", "netns", "exec", lab.pc, "setpriv", "--reuid=vanta", "--regid=vanta", "--init-groups",
             f"--inh-caps={CAPS}", f"--ambient-caps={CAPS}", f"--bounding-set=-all,{CAPS}", PREFIX + "/VantaServer"],
            cwd=PREFIX, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            url = "https://vanta.example.org:64567/tools/js_client/index.html"
            curl = ["ip", "netns", "exec", lab.lan1, "curl", "-s", "--max-time", "10", "--cacert", "/etc/vanta/cert.pem",
                    "--resolve", f"vanta.example.org:64567:{L.PC0_ADDRS[0]}"]
            deadline = time.monotonic() + 15
            while True:
                r = subprocess.run(curl + ["-o", "/dev/null", "-w", "%{http_code}", url], capture_output=True, text=True)
                if r.stdout == "401":
                    break
                assert server.poll() is None, server.stdout.read()
                assert time.monotonic() < deadline, r
                time.sleep(0.3)
            r = subprocess.run(curl + ["-u", f"admin:{password}", url], capture_output=True)
            assert r.returncode == 0 and b"<html" in r.stdout.lower()
        finally:
            server.terminate()
            server.wait(10)
    finally:
        shutil.rmtree("/etc/vanta", ignore_errors=True)
