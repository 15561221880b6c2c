"""The server without root: as the system user "vanta" with CAP_NET_RAW and
CAP_NET_ADMIN only, started through setpriv the way scripts/run.sh does, in
the lab. Everything the engine needs privileges for is shown to work: the
raw IGMP socket and the adapter-bound sockets (CAP_NET_RAW), the large
receive buffers and the static ARP entry of an upgrade (CAP_NET_ADMIN); the
settings file and the data folders are written as that user.

Run (as root): VANTA_BUILD_DIR=$PWD/build /usr/bin/python3 -m pytest tests/e2e/test_privilege.py
"""
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time

import pytest

import lab as L
import soap
from soap import discover_until, service_mac
from upgrade_helpers import add_agent_ex, end_upgrade, permanent_neighbours, set_fw, start_upgrade, write_image

# The system user is the machine's own: only one test at a time may create it.
pytestmark = pytest.mark.serial

USER = "vanta"
CAPS = "+net_raw,+net_admin"
CAP_NET_ADMIN, CAP_NET_RAW = 12, 13
SIM1 = "02:00:00:00:00:01"


def service_user():
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", USER], check=True)
        return pwd.getpwnam(USER)


@pytest.fixture
def unprivileged(lab, server_binary):
    if not shutil.which("setpriv"):
        pytest.skip("needs setpriv (util-linux)")
    user = service_user()
    # A folder the service user can reach (pytest's own are closed to others).
    folder = tempfile.mkdtemp(prefix="vanta-priv-", dir="/tmp")
    os.chmod(folder, 0o755)
    srv = L.Server(lab, server_binary, folder)
    exe = srv.install()
    for d in ("cfg", "lists", "firmware"):
        path = os.path.join(folder, d)
        os.makedirs(path, exist_ok=True)
        os.chown(path, user.pw_uid, user.pw_gid)
        for name in os.listdir(path):
            os.chown(os.path.join(path, name), user.pw_uid, user.pw_gid)
    log = open(os.path.join(folder, "server.log"), "ab")
    proc = subprocess.Popen(
        ["ip", "netns", "exec", lab.pc, "setpriv", f"--reuid={USER}", f"--regid={USER}", "--init-groups",
         f"--inh-caps={CAPS}", f"--ambient-caps={CAPS}", f"--bounding-set=-all,{CAPS}", exe],
        cwd=folder, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    srv.proc = proc
    srv._log = log
    deadline = time.monotonic() + 20
    while True:
        try:
            srv.call("GetRefreshTime", [("nUserID", 0), ("strUserName", "")], timeout=2)
            break
        except OSError:
            assert proc.poll() is None, srv.log()[-2000:]
            assert time.monotonic() < deadline, "the server does not answer"
            time.sleep(0.2)
    yield srv
    srv.stop()
    subprocess.run(["ip", "-n", lab.pc, "neigh", "flush", "nud", "permanent"], check=False)
    shutil.rmtree(folder, ignore_errors=True)


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def sockets(ns, kind):
    """ss -Hanpm output of one socket kind (-w raw, -u udp, -0 packet) in namespace ns."""
    return subprocess.run(["ip", "netns", "exec", ns, "ss", "-Hanpm", kind], check=True,
                          stdout=subprocess.PIPE, text=True).stdout


def test_engine_works_with_two_capabilities_as_the_service_user(unprivileged, lab, sim_factory):
    srv = unprivileged
    # The process ($pid is the server: ip netns exec and setpriv exec it).
    st = proc_status(srv.proc.pid)
    assert "VantaServer" in st["Name"]
    uid = pwd.getpwnam(USER).pw_uid
    assert st["Uid"].split() == [str(uid)] * 4
    wanted = (1 << CAP_NET_ADMIN) | (1 << CAP_NET_RAW)
    for field in ("CapEff", "CapPrm", "CapBnd"):
        assert int(st[field], 16) == wanted, (field, st[field])

    sim = sim_factory(args=["--count", "3"])
    soap.start_engine(srv)
    discover_until(srv, [service_mac(SIM1)])
    me = f'pid={srv.proc.pid},'
    raw = [line for line in sockets(lab.pc, "-w").splitlines() if me in line]
    assert raw, "no raw IGMP socket"
    udp = [line for line in sockets(lab.pc, "-u").splitlines() if me in line or line.startswith("\t")]
    text = "\n".join(udp)
    assert re.search(r"%pc\d+:", text), text         # bound to its adapter
    # No packet socket: the unit may leave AF_PACKET out.
    assert me not in sockets(lab.pc, "-0")
    # 16 MiB asked; without CAP_NET_ADMIN the buffer stops at rmem_max.
    sizes = [int(w[2:]) for w in text.replace(",", " ").replace("(", " ").replace(")", " ").split()
             if w.startswith("rb") and w[2:].isdigit()]
    assert sizes and max(sizes) >= 16 << 20, text

    # A static ARP entry pins the switch while its image goes out.
    fw = os.path.join(srv.folder, "firmware", "fw.bin")
    write_image(fw, 2000)
    assert set_fw(srv, "fw.bin", 2000) == 0
    add_agent_ex(srv, service_mac(SIM1))
    start_upgrade(srv)
    deadline = time.monotonic() + 20
    while sim.show(SIM1)["upgrade"]["imageSize"] != 2000:
        assert time.monotonic() < deadline, srv.log()[-2000:]
        time.sleep(0.1)
    assert permanent_neighbours(lab.pc).get("10.77.1.100") == SIM1
    end_upgrade(srv)

    # Files written as the service user: the settings file and a device list.
    r = srv.call("SetRefreshTime", [("monitorPollingInterval", 20)])
    assert soap.text(r, "errorcode") == "0"
    assert os.stat(os.path.join(srv.folder, "cfg", "define.ecf")).st_uid == uid
    r = srv.call("SaveFile", [("filepath", "site.cfg")])
    assert soap.text(r, "errorcode") == "0"
    assert os.stat(os.path.join(srv.folder, "lists", "site.cfg")).st_uid == uid
    assert "Operation not permitted" not in srv.log()
