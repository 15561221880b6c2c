"""The network lab for the end-to-end tests.

- Lab: the namespaces of scripts/lab.sh (a PC namespace with adapters pc0 and
  pc1, LAN namespaces with lan1 and lan2), brought up and down by the script.
- Simulator: a switchsim process in a LAN namespace, driven line by line over
  a pipe; cmd("show 02:00:00:00:00:01") returns the parsed JSON reply.
- NetNS: a bare namespace of its own (loopback up), for tests that need no lab.
- Server: VantaServer started in a namespace from an installation folder
  (binary, Device.wsdl, cfg/define.ecf; or a copy of the whole installation),
  with call() for SOAP operations.
- ns_socket / netns: sockets opened inside a namespace (the SOAP client and
  the push client use them), since Python has no os.setns.
- PushClient: the server's event push channel, read inside the PC namespace.
- agent_header and its readers: datagrams of the switches' protocol written
  and read by hand, for checks below the server.

Everything here needs root. Paths: VANTA_BUILD_DIR (default <repo>/build),
VANTA_INSTALL_DIR (default <repo>/install) and VLAB_PREFIX (default "vlab-") choose the build and the lab's names. Under
pytest-xdist each worker adds its number ("vlab-w0-", "vlab-w1-", ...), so
that the workers' labs never meet.
"""
import contextlib
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import time

import soap

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("VANTA_BUILD_DIR", os.path.join(REPO, "build"))
INSTALL_DIR = os.environ.get("VANTA_INSTALL_DIR", os.path.join(REPO, "install"))
LAB_SH = os.path.join(REPO, "scripts", "lab.sh")
_WORKER = os.environ.get("PYTEST_XDIST_WORKER", "")   # gw0, gw1, ... under pytest-xdist
PREFIX = os.environ.get("VLAB_PREFIX", "vlab-") + (f"w{_WORKER[2:]}-" if _WORKER.startswith("gw") else "")

BASE_PORT = 64513
GROUP = "239.255.255.100"
SOAP_PORT = 64567
PUSH_PORT = 64568

# Addresses of the lab (scripts/lab.sh).
PC0_ADDRS = ("10.77.1.1", "10.77.3.1")
PC1_ADDR = "10.77.2.1"
LAN1_ADDRS = ("10.77.1.254", "10.77.3.254")
LAN2_ADDR = "10.77.2.254"

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def build_path(*parts):
    return os.path.join(BUILD_DIR, *parts)


def switchsim_path():
    return build_path("tools", "switchsim", "switchsim")


def server_path():
    return build_path("VantaServer")


def ecftool_path():
    return build_path("tools", "ecftool", "vanta-ecf")


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


@contextlib.contextmanager
def netns(name):
    """Runs the body with the calling thread inside network namespace name.

    Sockets created in the body stay in that namespace for their whole life."""
    target = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        _setns(target)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(target)
        os.close(own)


def ns_socket(name, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
    """A socket that belongs to network namespace name."""
    with netns(name):
        return socket.socket(family, type, proto)


def http_request(ns, method, path, body=b"", host="localhost:64567", extra="", timeout=10):
    """One HTTP request to the service inside namespace ns, on its own
    connection: (status, headers, body)."""
    return soap.exchange(ns, f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {len(body)}\r\n"
                         f"{extra}Connection: close\r\n\r\n".encode() + body, timeout)


def read_arriving(sock, timeout, take):
    """Hands take() each piece of what arrives on sock within timeout, until
    nothing more comes in that time; False when the peer closed."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return True
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            return True
        chunk = sock.recv(65536)
        if not chunk:
            return False
        take(chunk)


def sanitized(binary):
    """True for a build with AddressSanitizer or ThreadSanitizer, whose
    memory is as much the sanitizer's as the server's."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def ns_run(name, argv, **kw):
    """subprocess.run of argv inside namespace name."""
    return subprocess.run(["ip", "netns", "exec", name] + list(argv), **kw)


def udp_socket(ns, bind_addr="0.0.0.0", port=0, device=None, group=None, group_if=None):
    """A UDP socket in namespace ns for raw protocol checks.

    device: SO_BINDTODEVICE (sends to 255.255.255.255 need it when no
    default route exists); group: joined on interface address group_if."""
    s = ns_socket(ns, socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if device:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
    s.bind((bind_addr, port))
    if group:
        mreq = socket.inet_aton(group) + socket.inet_aton(group_if or "0.0.0.0")
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        if group_if:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(group_if))
    return s


class Lab:
    """The namespaces of scripts/lab.sh."""

    def __init__(self, prefix=PREFIX, wide=False):
        self.prefix = prefix
        self.wide = wide    # pc0 and lan1 first addresses as /16 (VLAB_WIDE)
        self.pc = prefix + "pc"
        self.lan1 = prefix + "lan1"
        self.lan2 = prefix + "lan2"

    def _script(self, verb, check=True):
        env = dict(os.environ, VLAB_PREFIX=self.prefix, VLAB_WIDE="1" if self.wide else "0")
        return subprocess.run([LAB_SH, verb], env=env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def up(self):
        self._script("up")

    def down(self):
        self._script("down", check=False)

    def is_up(self):
        return self._script("status", check=False).returncode == 0

    def status(self):
        return self._script("status", check=False).stdout

    def namespaces(self):
        return (self.pc, self.lan1, self.lan2)


def have_root_and_ip():
    return os.geteuid() == 0 and shutil.which("ip") is not None


class NetNS:
    """A namespace of its own with loopback up, named after the lab's prefix
    (one run's namespaces never meet another's); deleted by close()."""

    def __init__(self, role):
        self.name = PREFIX + role
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        self.run("ip", "link", "set", "lo", "up")

    def run(self, *cmd, check=True, **kw):
        return subprocess.run(["ip", "netns", "exec", self.name, *cmd], check=check,
                              capture_output=True, text=True, **kw)

    def connect(self, host, port, timeout=10.0):
        s = ns_socket(self.name)
        try:
            s.settimeout(timeout)
            s.connect((host, port))
        except OSError:
            s.close()
            raise
        return s

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM):
        return ns_socket(self.name, family, type)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


@contextlib.contextmanager
def one_adapter_ns(role):
    """A NetNS with one adapter (a veth pair, 10.99.0.1/24), so that an engine
    there has something to send from; nothing answers on it."""
    n = NetNS(role)
    try:
        n.run("ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1")
        n.run("ip", "addr", "add", "10.99.0.1/24", "dev", "d0")
        n.run("ip", "link", "set", "d0", "up")
        n.run("ip", "link", "set", "d1", "up")
        yield n
    finally:
        n.close()


class SimError(Exception):
    pass


class Simulator:
    """One switchsim process in a LAN namespace.

    args are extra command-line options (for example ["--count", "3"]); the
    interface, address management, cookie and base port are filled in."""

    def __init__(self, ns, args=(), iface="lan1", cookie=0, base_port=BASE_PORT,
                 binary=None, store=None, manage_addrs=True, tftp=True, log_path=None):
        self.ns = ns
        self.iface = iface
        self.argv = ["ip", "netns", "exec", ns, binary or switchsim_path(),
                     "--iface", iface, "--cookie", "%x" % cookie, "--base-port", str(base_port)]
        if manage_addrs:
            self.argv.append("--manage-addrs")
        if store:
            self.argv += ["--store", str(store)]
        if not tftp:
            self.argv.append("--no-tftp")
        self.argv += [str(a) for a in args]
        self.log_path = log_path
        self.proc = None
        self.ready = None
        self._buf = b""
        self._log = None

    def start(self, timeout=30):
        self._log = open(self.log_path, "ab") if self.log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._log)
        try:
            self.ready = json.loads(self._readline(timeout))
        except Exception:
            self.stop()
            raise
        if not self.ready.get("ready"):
            self.stop()
            raise SimError(f"switchsim did not get ready: {self.ready}")
        return self

    def _readline(self, timeout):
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimError(f"switchsim gave no answer within {timeout} s")
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise SimError(f"switchsim ended (exit {self.proc.poll()})")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode("utf-8")

    def cmd(self, line, check=True, timeout=30):
        """Sends one control line; returns its JSON reply (SimError if not ok)."""
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()
        reply = json.loads(self._readline(timeout))
        if check and not reply.get("ok"):
            raise SimError(f"{line!r}: {reply.get('error')}")
        return reply

    def show(self, mac):
        return self.cmd(f"show {mac}")

    def stats(self):
        return self.cmd("stats")

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def stop(self, timeout=10):
        """quit, then SIGTERM, then SIGKILL; the simulator removes its addresses."""
        if not self.proc:
            return
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except Exception:
                pass
        if self._log not in (None, subprocess.DEVNULL):
            self._log.close()
        self.proc = None

    def __enter__(self):
        return self.start() if not self.proc else self

    def __exit__(self, *exc):
        self.stop()


def make_define_ecf(path, cookie=0, base_port=BASE_PORT, group=GROUP, poll=15, igmp=120, tool=None):
    """Writes an engine settings file with the project's tool."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([tool or ecftool_path(), "create", path, "--cookie", "%x" % cookie,
                    "--port", "%x" % base_port, "--group", group,
                    "--poll", str(poll), "--igmp", str(igmp), "--force"],
                   check=True, stdout=subprocess.DEVNULL)


def copy_install(dest):
    """A private copy of the installation folder (VANTA_INSTALL_DIR) for one server."""
    # Not the state a run of the installation itself kept (scripts/run.sh):
    # each server starts from its own.
    shutil.copytree(INSTALL_DIR, dest, symlinks=True, dirs_exist_ok=True, ignore=shutil.ignore_patterns("state"))
    return str(dest)


class Server:
    """VantaServer in a namespace, run from an installation folder.

    where: a Lab (the server runs in its PC namespace), a NetNS, or a
    namespace's name. binary: the built server, copied into folder with
    Device.wsdl, and cfg/define.ecf written unless define_ecf=False or given
    as bytes; None runs the installation already in folder (copy_install).
    Standard output goes to server.log, standard error to server.err."""

    def __init__(self, where, binary, folder, cookie=0, base_port=BASE_PORT, group=GROUP,
                 poll=15, igmp=120, define_ecf=True, env=None):
        self.lab = where if isinstance(where, Lab) else None
        self.ns = where.pc if isinstance(where, Lab) else getattr(where, "name", where)
        self.binary = binary
        self.folder = str(folder)
        self.settings = dict(cookie=cookie, base_port=base_port, group=group, poll=poll, igmp=igmp)
        self.define_ecf = define_ecf
        self.env = env
        self.proc = None
        self.log_path = os.path.join(self.folder, "server.log")
        self.err_path = os.path.join(self.folder, "server.err")
        self._out = []

    def install(self):
        os.makedirs(self.folder, exist_ok=True)
        exe = os.path.join(self.folder, "VantaServer")
        if self.binary is None:
            return exe
        shutil.copy2(self.binary, exe)
        wsdl = os.path.join(os.path.dirname(self.binary), "Device.wsdl")
        if os.path.exists(wsdl):
            shutil.copy2(wsdl, os.path.join(self.folder, "Device.wsdl"))
        ecf = os.path.join(self.folder, "cfg", "define.ecf")
        if isinstance(self.define_ecf, (bytes, bytearray)):
            os.makedirs(os.path.dirname(ecf), exist_ok=True)
            with open(ecf, "wb") as f:
                f.write(self.define_ecf)
        elif self.define_ecf:
            # The tool of the same build as the server.
            tool = os.path.join(os.path.dirname(self.binary), "tools", "ecftool", "vanta-ecf")
            make_define_ecf(ecf, tool=tool if os.access(tool, os.X_OK) else None, **self.settings)
        return exe

    def start(self, timeout=20, wait=True):
        """Starts the server; with wait, returns once it listens on the SOAP port."""
        exe = self.install()
        self._out = [open(self.log_path, "ab"), open(self.err_path, "ab")]
        # Tests read the trace of each request, which is logged at debug. The
        # shipped settings start the engine at start-up; tests start it
        # themselves unless they ask for autostart (test_state.py).
        env = dict({"VANTA_LOG_LEVEL": "debug"}, **os.environ)
        env["VANTA_AUTOSTART"] = "no"
        env.update(self.env or {})
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.ns, exe], cwd=self.folder,
                                     stdin=subprocess.DEVNULL, stdout=self._out[0], stderr=self._out[1], env=env)
        deadline = time.monotonic() + timeout
        while wait:
            if self.proc.poll() is not None:
                raise RuntimeError(f"VantaServer ended with {self.proc.returncode}:\n{self.log()[-2000:]}")
            s = ns_socket(self.ns)
            try:
                s.settimeout(1)
                s.connect(("127.0.0.1", SOAP_PORT))
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("VantaServer does not listen on the SOAP port")
                time.sleep(0.1)
            finally:
                s.close()
        return self

    def call(self, operation, params=(), timeout=30):
        return soap.call(operation, params, netns=self.ns, timeout=timeout)

    def call_raw(self, body, timeout=30):
        return soap.call_raw(body, netns=self.ns, timeout=timeout)

    def push_client(self, **kw):
        """A front end on the push channel, returned once the server has taken
        it: events sent before that moment would not reach it."""
        taken = self.log().count("we can send messge now!")
        client = PushClient(self.ns, **kw)
        deadline = time.monotonic() + 10
        while self.log().count("we can send messge now!") <= taken:
            if time.monotonic() > deadline:
                client.close()
                raise RuntimeError("the server did not take the push client")
            time.sleep(0.05)
        return client

    def _read(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log(self):
        """What the server wrote: its standard output, then its standard error."""
        return self._read(self.log_path) + self._read(self.err_path)

    def err(self):
        return self._read(self.err_path)

    def wait_for_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while text not in self.log():
            if self.proc.poll() is not None:
                raise AssertionError(f"server ended ({self.proc.returncode}): {self.log()[-3000:]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"server never printed {text!r}")
            time.sleep(0.05)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in self._out:
            f.close()
        self._out = []
        rc = self.proc.returncode if self.proc else None
        self.proc = None
        return rc

    def __enter__(self):
        return self.start() if not self.proc else self

    def __exit__(self, *exc):
        self.stop()


class PushClient:
    """The front end's side of the push channel, inside a namespace."""

    def __init__(self, ns, port=PUSH_PORT, hello=b"hello", timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            self.sock = ns_socket(ns)
            try:
                self.sock.settimeout(2)
                self.sock.connect(("127.0.0.1", port))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        if hello is not None:
            self.sock.sendall(hello)
        self._buf = b""

    def read(self, timeout=1.0):
        """Words that arrived within timeout (each ended by a zero byte)."""
        def take(chunk):
            self._buf += chunk
        read_arriving(self.sock, timeout, take)
        *words, self._buf = self._buf.split(b"\0")
        return [w.decode("latin-1") for w in words]

    def wait_for(self, word, count=1, timeout=10):
        """Reads until count copies of word arrived; returns every word read."""
        seen = []
        deadline = time.monotonic() + timeout
        while seen.count(word) < count and time.monotonic() < deadline:
            seen += self.read(min(0.5, max(0.0, deadline - time.monotonic())))
        return seen

    def close(self):
        self.sock.close()


# ---- raw packets of the agent protocol, for checks below the server

def agent_header(ptype, seq, cookie=0, mac=b"\0" * 6, status=0):
    """The 40-byte header of the switches' protocol (big-endian), written out
    field by field: proto_ver 2, family 0, agent MAC, interface 0, packet
    type, status, magic cookie, sender MAC zero, sequence number, 12 reserved
    zero bytes."""
    return struct.pack(">HH6sHHHI6sH12x", 2, 0, mac, 0, ptype, status, cookie, b"\0" * 6, seq)


def agent_item(t, value):
    """One item: type and length (the length counts its own four bytes), then the value."""
    return struct.pack(">HH", t, len(value) + 4) + value


def parse_header(data):
    proto, family, mac, iface, ptype, status, cookie, sender, seq = struct.unpack(">HH6sHHHI6sH", data[:28])
    return dict(proto=proto, family=family, mac=mac, interface=iface, type=ptype, status=status,
                cookie=cookie, seq=seq)


def parse_items(data, start=40):
    """(type, value) pairs of the items after the header."""
    items, pos = [], start
    while pos + 4 <= len(data):
        t, n = struct.unpack(">HH", data[pos:pos + 4])
        if n < 4 or pos + n > len(data):
            break
        items.append((t, data[pos + 4:pos + n]))
        pos += n
    return items


def item(data, t):
    for typ, value in parse_items(data):
        if typ == t:
            return value
    return None


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.replace("-", ":").split(":"))
