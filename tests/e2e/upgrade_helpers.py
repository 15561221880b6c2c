"""Service calls and lab pieces of the firmware-upgrade tests and benchmark:
the seven upgrade operations, and Debian's tftpd-hpa run inside a namespace
as a switch's TFTP server."""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import soap

# The engine clock of the servers under test runs this many times faster, so
# that reboot waits of minutes pass in seconds (test-only setting).
TICK_SPEED = 20


def engine_env(firmware_dir, parallel=None):
    """Settings of a server under test: the sped-up clock, the firmware folder
    that the images are written into, and the switches upgraded at once."""
    env = {"VANTA_TICK_SPEED": str(TICK_SPEED), "VANTA_FIRMWARE_DIR": str(firmware_dir)}
    if parallel is not None:
        env["VANTA_UPGRADE_PARALLEL"] = str(parallel)
    return env


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def set_fw(server, path, size, up_type="firmware", key=""):
    """SetFwFilePath; returns its errorcode as an int."""
    r = server.call("SetFwFilePath", [("strFwFilePath", str(path)), ("strUpType", up_type),
                                      ("strEncryptKey", key), ("intFileSize", size)])
    return int(soap.text(r, "errorcode"))


def add_agent_ex(server, mac, password="admin"):
    server.call("AddUpgradeAgentEx", [("macAddr", mac), ("password", password), ("strUpType", ""),
                                      ("strEncryptKey", ""), ("intFileSize", 0)])


def add_agents(server, infos):
    """AddUpgradeAgent with SwitchInfo dicts (element name -> text, in the
    contract order, as GetSwitchInfoList lists them)."""
    server.call("AddUpgradeAgent", [("vecSwitchInfo", list(info.items())) for info in infos])


def start_upgrade(server):
    """StartUpgrade; raises soap.SoapFault when no agent could be started."""
    server.call("StartUpgrade", [("nUserID", 0), ("strUserName", "")])


def end_upgrade(server):
    server.call("EndUpgrade", [("nUserID", 0), ("strUserName", "")])


def status(server, mac):
    """GetUpgradeStatus as a dict of ints, with time and agentInfo (a dict)."""
    r = soap.result_of(server.call("GetUpgradeStatus", [("strMacAddr", mac)]))
    st = {k: int(soap.text(r, k)) for k in
          ("isupgrading", "upgradeStatus", "fwFileSize", "transmitedSize", "failedCode")}
    st["time"] = soap.text(r, "time")
    info = soap.child(r, "agentInfo")
    st["agentInfo"] = soap.children(info) if info is not None else {}
    return st


def upgrading_agent(server):
    r = soap.result_of(server.call("GetUpgradingAgent", [("nUserID", 0), ("strUserName", "")]))
    return soap.text(r, "strMacAddr"), soap.text(r, "strIpAddr")


def wait_status(server, mac, states, timeout=60, interval=0.05):
    """Polls until the agent's upgradeStatus is one of states; returns the status."""
    deadline = time.monotonic() + timeout
    while True:
        st = status(server, mac)
        if st["upgradeStatus"] in states:
            return st
        if time.monotonic() > deadline:
            raise AssertionError(f"{mac} stays in state {st} (waited for {states})\n{server.log()[-3000:]}")
        time.sleep(interval)


def write_image(path, size, seed=1):
    """A firmware file of size bytes whose content differs block by block."""
    data = bytearray()
    counter = 0
    while len(data) < size:
        data += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    data = bytes(data[:size])
    with open(path, "wb") as f:
        f.write(data)
    return data


def upgrade_settings(server):
    """GET /upgrade/settings: (HTTP status, parsed JSON body)."""
    import lab
    status, _, body = lab.http_request(server.lab.pc, "GET", "/upgrade/settings")
    return status, json.loads(body)


def permanent_neighbours(ns):
    """Static (PERMANENT) ARP entries of namespace ns: address -> MAC."""
    out = subprocess.run(["ip", "-n", ns, "-4", "neigh", "show", "nud", "permanent"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    pins = {}
    for line in out.splitlines():
        words = line.split()
        if "lladdr" in words:
            pins[words[0]] = words[words.index("lladdr") + 1]
    return pins


def flush_permanent_neighbours(ns):
    subprocess.run(["ip", "-n", ns, "-4", "neigh", "flush", "nud", "permanent"], check=False)


def tftpd_available():
    return shutil.which("in.tftpd") is not None


class Tftpd:
    """Debian's tftpd-hpa in the foreground inside namespace ns, bound to
    addr:69, accepting writes that create files below root (secure mode: an
    absolute name /x/y/f is stored as root/x/y/f, its folders must exist)."""

    def __init__(self, ns, addr, root):
        self.ns, self.addr, self.root = ns, addr, str(root)
        self.proc = None

    def start(self, timeout=10):
        os.makedirs(self.root, exist_ok=True)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, shutil.which("in.tftpd"), "-L", "-4", "-a", f"{self.addr}:69",
             "-c", "-s", "-u", "root", self.root],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Listening once the port is taken: a bind to it then fails.
        import lab
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"in.tftpd ended: {self.proc.stderr.read().decode(errors='replace')}")
            probe = lab.ns_socket(self.ns, socket.AF_INET, socket.SOCK_DGRAM)
            try:
                probe.bind((self.addr, 69))
            except OSError:
                return self
            finally:
                probe.close()
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("in.tftpd does not listen")
            time.sleep(0.05)

    def stored_path(self, name):
        """Where the server stores a file written under name."""
        return os.path.join(self.root, name.lstrip("/"))

    def prepare(self, name):
        """Makes the folders of name below the root (secure mode needs them)."""
        os.makedirs(os.path.dirname(self.stored_path(name)), exist_ok=True)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        self.proc = None

    def __enter__(self):
        return self.start() if not self.proc else self

    def __exit__(self, *exc):
        self.stop()


def call_as(server, client, operation, params=()):
    """One SOAP call naming its client in X-Vanta-Client; the response element."""
    import lab
    _, _, body = lab.http_request(server.lab.pc, "POST", "/", soap.envelope(operation, params),
                                  extra='Content-Type: text/xml; charset=utf-8\r\nSOAPAction: ""\r\n'
                                        f"X-Vanta-Client: {client}\r\n")
    return soap.parse_response(body)


def call_owner(lab, client, operation, params=(), force=False):
    """One SOAP call naming its client (and, with force, acting on another
    client's upgrade list); (HTTP status, response element or None)."""
    import lab as L
    extra = f'Content-Type: text/xml; charset=utf-8\r\nSOAPAction: ""\r\nX-Vanta-Client: {client}\r\n'
    if force:
        extra += "X-Vanta-Force: 1\r\n"
    status, _, body = L.http_request(lab.pc, "POST", "/", soap.envelope(operation, params), extra=extra)
    try:
        return status, soap.parse_response(body)
    except soap.SoapFault:
        return status, None


def log_lines(server, level):
    """The texts of the server's log lines at one level ("info", "debug"): each
    line's level is the word after its time. Standard output, then error."""
    import re
    head = re.compile(r"^\S+ (error|warning|info|debug): (.*)$")
    return [m.group(2) for m in map(head.match, server.log().split("\n")) if m and m.group(1) == level]
