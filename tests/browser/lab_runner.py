#!/usr/bin/python3
"""Runs the browser tests of lab.test.mjs against the real VantaServer in the
network lab with simulated switches, and tears it all down again, also when a
test fails or the run is interrupted.

    lab_runner.py                  bring up the lab, run the tests, clean up
    lab_runner.py --multi          the same with multi.test.mjs: two pages and the CLI at once
    lab_runner.py --plans          the same with plans.test.mjs: the Plans tab and its jobs
    lab_runner.py ctl SOCKET ARGS  the VANTA_LAB_CTL command (talks to the runner)

The runner:
- builds the lab (scripts/lab.sh) under its own prefix (VLAB_PREFIX, default
  "vweb-"), so that it does not meet the end-to-end tests' lab;
- starts switch simulators: switches on both LANs (passwords set), one in loader
  mode; they reboot after an upgrade within a second;
- copies the installation (VANTA_INSTALL_DIR, default <repo>/install) to a
  temporary folder with its own define.ecf, a second request template in auto/
  and a small firmware image, and starts VantaServer from it in the PC
  namespace, with the engine clock sped up (VANTA_TICK_SPEED) so that the
  reboot wait after each upgrade passes in seconds;
- serves the control sub-commands of VANTA_LAB_CTL on a Unix socket: the
  simulators are driven through pipes only the runner holds;
- runs node --test on the mode's test file with chromium in the PC namespace.

Needs root (network namespaces). Settings from the environment:
VANTA_BUILD_DIR (switchsim; default <repo>/build), VANTA_INSTALL_DIR,
VLAB_PREFIX, VANTA_BROWSER_LAB_TIMEOUT (seconds for the node run, default 420).
Logs of the server and the simulators are copied to out/lab-logs/ when the
run fails (always with VANTA_BROWSER_LAB_LOGS=1).
"""
import hashlib
import json
import os
import shlex
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

PAGE_URL = "http://localhost:64567/tools/js_client/index.html"
COOKIE = 0x2B7E1516
# The engine clock runs this many times faster: the reboot wait of 210 s
# (the switch's 30 s plus 180 s) after each upgrade passes in about 21 s,
# while the 3 s discovery window still lasts 300 ms, plenty for the lab.
TICK_SPEED = 10
PASSWORD = "lab-pw"
FW_SIZE = 40 * 1024 + 321           # 81 TFTP blocks, the last one short
NEW_FW = "3.2.0"                    # what an upgraded switch reports

# The simulated switches: (LAN, switchsim arguments). The first three that are
# not in loader mode are the tests' A (switched off), B and C (trap, rename,
# upgrade); A sits on the second adapter.
SIMULATORS = (
    ("lan2", ["--count", "2", "--ip", "10.77.2.100", "--mac", "02:00:00:0b:02:01",
              "--set", f"systemName=lan2-switch-{{n}} password={PASSWORD}"]),
    ("lan1", ["--count", "3", "--ip", "10.77.1.100", "--mac", "02:00:00:0b:01:01",
              "--set", f"systemName=lan1-switch-{{n}} password={PASSWORD}",
              "--agent", f"count=1 ip=10.77.3.10 mac=02:00:00:0b:03:01 mode=broadcast loader=1 "
                         f"systemName=loader-switch password={PASSWORD}"]),
)


def log(msg):
    print("lab: " + msg, flush=True)


# ---- the VANTA_LAB_CTL side: one request over the runner's socket

def ctl_main(sock_path, args):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(sock_path)
    s.sendall(json.dumps(args).encode("utf-8") + b"\n")
    data = b""
    while not data.endswith(b"\n"):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    reply = json.loads(data.decode("utf-8"))
    if reply.get("ok"):
        sys.stdout.write(reply.get("out", "") + "\n")
        return 0
    sys.stderr.write("lab control: " + reply.get("error", "no answer") + "\n")
    return 1


# ---- the runner side

def sim_mac(mac):
    """The simulator's form of a MAC in the service's form (02-00-..)."""
    return mac.strip().replace("-", ":").lower()


def service_mac(mac):
    return mac.strip().replace(":", "-").upper()


class Control:
    """Answers the sub-commands of VANTA_LAB_CTL from the simulators."""

    def __init__(self, sims, firmware, install, pc_ns=None):
        self.pc_ns = pc_ns
        self.sims = sims
        self.firmware = firmware
        self.install = install
        self.lock = threading.Lock()
        self.owner = {}     # service MAC -> simulator

    def switches(self):
        out = []
        for sim in self.sims:
            for a in sim.cmd("list")["agents"]:
                mac = service_mac(a["mac"])
                show = sim.cmd("show " + sim_mac(mac))
                self.owner[mac] = sim
                out.append({"mac": mac, "ip": show["ip"], "name": show["desc"]["systemName"],
                            "password": show["password"], "loader": bool(show["loader"])})
        return out

    def _sim_of(self, mac):
        if not self.owner:
            self.switches()
        sim = self.owner.get(service_mac(mac))
        if sim is None:
            raise ValueError("no simulated switch " + mac)
        return sim

    def run(self, args):
        if not args:
            raise ValueError("a sub-command is needed")
        verb, rest = args[0], args[1:]
        with self.lock:
            if verb == "switches" and not rest:
                return json.dumps(self.switches())
            if verb == "off" and len(rest) == 1:
                self._sim_of(rest[0]).cmd("off " + sim_mac(rest[0]))
                return ""
            if verb == "trap" and len(rest) == 2:
                text = rest[1]
                if "\n" in text:
                    raise ValueError("a trap text is one line")
                self._sim_of(rest[0]).cmd("trap " + sim_mac(rest[0]) + " " + text)
                return ""
            if verb == "firmware" and not rest:
                return json.dumps({"path": self.firmware, "size": os.path.getsize(self.firmware),
                                   "type": "firmware"})
            if verb == "drop-streams" and not rest:
                # Cuts the server's side of every open connection to the
                # service port (the event streams): a network break as the
                # clients see it.
                subprocess.run(["ip", "netns", "exec", self.pc_ns, "ss", "-K", "state", "established",
                                "( sport = :64567 )"], check=True, capture_output=True)
                return ""
            if verb == "templates" and not rest:
                auto = os.path.join(self.install, "auto")
                return json.dumps(sorted(n for n in os.listdir(auto) if n.endswith(".req.xml")))
        raise ValueError("unknown sub-command: " + " ".join(args))


def serve_control(path, control):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            try:
                args = json.loads(self.rfile.readline().decode("utf-8"))
                reply = {"ok": True, "out": control.run([str(a) for a in args])}
            except Exception as e:      # the test sees the reason on its side
                reply = {"ok": False, "error": f"{type(e).__name__}: {e}"}
            self.wfile.write(json.dumps(reply).encode("utf-8") + b"\n")

    server = socketserver.UnixStreamServer(path, Handler)
    threading.Thread(target=server.serve_forever, name="lab-ctl", daemon=True).start()
    return server


def write_image(path, size):
    data = bytearray()
    n = 0
    while len(data) < size:
        data += hashlib.sha256(b"browser-lab:%d" % n).digest()
        n += 1
    with open(path, "wb") as f:
        f.write(data[:size])
    return hashlib.sha256(data[:size]).hexdigest()


def prepare_install(src, dest):
    """A copy of the installation with its own settings and two templates."""
    import lab as lablib
    # Without the state a run of the installation itself kept (run.sh).
    shutil.copytree(src, dest, symlinks=True, ignore=shutil.ignore_patterns("state"))
    ecf = os.path.join(dest, "cfg", "define.ecf")
    if os.path.exists(ecf):
        os.remove(ecf)
    lablib.make_define_ecf(ecf, cookie=COOKIE, tool=os.path.join(src, "vanta-ecf"))
    auto = os.path.join(dest, "auto")
    os.makedirs(auto, exist_ok=True)
    with open(os.path.join(auto, "lab-switch-list.req.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
                'xmlns:ns="urn:Ferno">\n'
                '  <SOAP-ENV:Body>\n'
                '    <ns:GetSwitchInfoList>\n'
                '      <monitorNum>0</monitorNum>\n'
                '    </ns:GetSwitchInfoList>\n'
                '  </SOAP-ENV:Body>\n'
                '</SOAP-ENV:Envelope>\n')


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(f"signal {signum}")


def check_images(sims, digest, size):
    """Switches that took an upgrade hold exactly the image; returns their MACs."""
    upgraded = []
    for sim in sims:
        for a in sim.cmd("list")["agents"]:
            up = sim.cmd("show " + sim_mac(a["mac"]))["upgrade"]
            if up["imageSize"] or up["reboots"]:
                if (up["imageSize"], up["imageSha256"]) != (size, digest):
                    raise AssertionError(f"{a['mac']} received {up['imageSize']} bytes "
                                         f"(SHA-256 {up['imageSha256']}), not the image")
                upgraded.append(a["mac"])
    return upgraded


def run_node(env, timeout, test_file="lab.test.mjs"):
    """node --test on test_file in its own process group; its exit code."""
    argv = ["node", "--test", "--test-concurrency=1", f"--test-timeout={timeout * 1000}", test_file]
    proc = subprocess.Popen(argv, cwd=HERE, env=env, start_new_session=True)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        log(f"the browser tests did not end within {timeout} s")
        return 1
    finally:
        if proc.poll() is None:
            # node, and chromium below it, go together.
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


# The test file of each mode, and how many switches it upgrades.
MODES = {"lab": ("lab.test.mjs", 2), "multi": ("multi.test.mjs", 1), "plans": ("plans.test.mjs", 0)}


def main(mode="lab"):
    test_file, upgrades = MODES[mode]
    if os.geteuid() != 0:
        log("needs root: the lab is made of network namespaces")
        return 2
    build = os.environ.get("VANTA_BUILD_DIR", os.path.join(REPO, "build"))
    os.environ["VANTA_BUILD_DIR"] = build       # read by lab.py when imported
    import lab as lablib

    install_src = os.path.abspath(os.environ.get("VANTA_INSTALL_DIR", os.path.join(REPO, "install")))
    prefix = os.environ.get("VLAB_PREFIX", "vweb-")
    timeout = int(os.environ.get("VANTA_BROWSER_LAB_TIMEOUT", "420"))
    switchsim = lablib.switchsim_path()
    server_bin = os.path.join(install_src, "VantaServer")
    for need in (switchsim, server_bin, os.path.join(install_src, "vanta-ecf")):
        if not os.access(need, os.X_OK):
            log(f"{need} is missing: build and install first (scripts/build.sh build install)")
            return 2
    if not os.path.isfile(os.path.join(install_src, "tools", "js_client", "index.html")):
        log(f"the page is not installed in {install_src}/tools/js_client")
        return 2
    if not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
        log("playwright-core is missing: npm ci in tests/browser")
        return 2

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)

    keep = os.path.join(HERE, "out", "lab-logs")
    shutil.rmtree(keep, ignore_errors=True)     # an earlier failure's
    tmp = tempfile.mkdtemp(prefix="vanta-browser-lab-")
    the_lab = lablib.Lab(prefix=prefix)
    sims, server, ctl = [], None, None
    ok = False
    started = time.monotonic()
    try:
        install = os.path.join(tmp, "install")
        prepare_install(install_src, install)
        fw = os.path.join(tmp, "firmware", "vs-2408g v3.2.bin")
        os.makedirs(os.path.dirname(fw))
        digest = write_image(fw, FW_SIZE)

        the_lab.down()      # whatever an interrupted run left behind
        the_lab.up()
        log(f"lab {prefix} is up")
        for i, (lan, args) in enumerate(SIMULATORS):
            ns = the_lab.lan1 if lan == "lan1" else the_lab.lan2
            sim = lablib.Simulator(ns, args, iface=lan, cookie=COOKIE, binary=switchsim,
                                   store=os.path.join(tmp, "store"),
                                   log_path=os.path.join(tmp, f"switchsim-{lan}.log"))
            os.makedirs(os.path.join(tmp, "store"), exist_ok=True)
            sims.append(sim)
            sim.start()
            # Back within a second after an upgrade, with the new version.
            sim.cmd("set all rebootSeconds 1")
            sim.cmd(f"set all upgradeFwVersion {NEW_FW}")
        server = lablib.Server(the_lab, server_bin, install, cookie=COOKIE, define_ecf=False,
                               env={"VANTA_TICK_SPEED": str(TICK_SPEED),
                                    # the image's folder, and the page saves its list in tmp
                                    "VANTA_FIRMWARE_DIR": os.path.dirname(fw), "VANTA_LISTS_DIR": tmp,
                                    # the history tab reads the state database's history
                                    "VANTA_STATE_DIR": os.path.join(tmp, "state")})
        server.start()
        log(f"VantaServer runs in {the_lab.pc} from {install}; page: {PAGE_URL}")

        sock = os.path.join(tmp, "ctl.sock")
        ctl = serve_control(sock, Control(sims, fw, install, the_lab.pc))
        pw_file = os.path.join(tmp, "switch-password")
        with open(pw_file, "w") as f:
            f.write(PASSWORD + "\n")
        env = dict(os.environ,
                   VANTA_URL=PAGE_URL,
                   VANTA_NETNS=the_lab.pc,
                   VANTA_LAB_CTL=" ".join(shlex.quote(a) for a in
                                          (sys.executable, os.path.abspath(__file__), "ctl", sock)),
                   VANTA_UPGRADE_BAR_MS=os.environ.get("VANTA_UPGRADE_BAR_MS", "180000"),
                   VANTA_UPGRADE_DONE_MS=os.environ.get("VANTA_UPGRADE_DONE_MS", "120000"),
                   VANTA_CLI=" ".join(shlex.quote(a) for a in ("ip", "netns", "exec", the_lab.pc,
                                                               os.path.join(install, "vanta"))),
                   VANTA_SWITCH_PASSWORD_FILE=pw_file,
                   VANTA_FW_NAME=os.path.basename(fw),
                   TMPDIR=tmp)     # the saved list and chromium's profile
        rc = run_node(env, timeout, test_file)
        if rc == 0:
            upgraded = check_images(sims, digest, FW_SIZE)
            if len(upgraded) != upgrades:
                raise AssertionError(f"{upgrades} switches should hold the image, these do: {upgraded}")
            if upgraded:
                log(f"the upgraded switches {', '.join(upgraded)} hold the image byte for byte")
        if server.proc.poll() is not None:
            raise AssertionError(f"VantaServer ended during the tests with {server.proc.returncode}")
        ok = rc == 0
    except Interrupted as e:
        log(f"interrupted ({e})")
    except Exception as e:
        log(f"failed: {type(e).__name__}: {e}")
    finally:
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        if ctl:
            ctl.shutdown()
            ctl.server_close()
        if server:
            server.stop()
        for sim in reversed(sims):
            try:
                sim.stop()
            except Exception:
                pass
        the_lab.down()
        if not ok or os.environ.get("VANTA_BROWSER_LAB_LOGS") == "1":
            os.makedirs(keep, exist_ok=True)
            for name in ["install/server.log", "install/server.err"] + [f"switchsim-{lan}.log" for lan, _ in SIMULATORS]:
                p = os.path.join(tmp, name)
                if os.path.exists(p):
                    shutil.copy(p, keep)
            log(f"logs of the server and the simulators: {keep}")
        if not ok:
            # Where only the output is kept (CI), the server's last lines say most.
            for name in ("install/server.err", "install/server.log"):
                p = os.path.join(tmp, name)
                if os.path.exists(p):
                    with open(p, errors="replace") as f:
                        tail = f.readlines()[-60:]
                    log(f"last lines of {name}:\n" + "".join(tail))
        shutil.rmtree(tmp, ignore_errors=True)
        log(f"lab {prefix} is down ({time.monotonic() - started:.0f} s)")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "ctl":
        sys.exit(ctl_main(sys.argv[2], sys.argv[3:]))
    sys.exit(main(next((m for m in MODES if "--" + m in sys.argv[1:]), "lab")))
