"""The lab and server set-up the benchmarks share.

A benchmark runs in a lab of its own (network namespaces under its own prefix,
VLAB_PREFIX when set, so that it never meets a test lab), with simulated
switches on lan1 and the built VantaServer in the PC namespace:

    import benchlib as B
    import soap    # tests/e2e is on the path once benchlib is imported
    with B.Bench("vbdisc-", wide=True) as b:
        sim = b.simulator(10000, "10.77.100.1", "255.255.0.0", cookie=COOKIE)
        server = b.server(cookie=COOKIE)
        soap.start_engine(server)
        ...

Leaving the block (or b.down() after b.up()) stops the server, the simulators and whatever else was handed
to b.own(), removes the addresses the bench added and takes the lab down, also
after an error or Ctrl-C. The build is VANTA_BUILD_DIR (default <repo>/build);
set it before importing this module. Everything here needs root.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import lab as L  # noqa: E402
import monitor_helpers as M  # noqa: E402
import soap  # noqa: E402

USER = soap.USER

# More switches than the lab's /24 subnets hold: a /22 added to the link
# pc0 - lan1 for the run (subnet=True).
SUBNET_PC, SUBNET_LAN, SUBNET_MASK = "10.78.0.1/22", "10.78.3.254/22", "255.255.252.0"
SUBNET_GATEWAY = SUBNET_LAN.split("/")[0]


def ip_plus(first, n):
    """The IPv4 address n after first, as text."""
    v = sum(int(x) << (8 * (3 - i)) for i, x in enumerate(first.split("."))) + n
    return ".".join(str((v >> s) & 255) for s in (24, 16, 8, 0))


def switch_mac(n, first=0x020000000001):
    """The service's text form (02-00-00-00-00-01) of the n-th simulated switch's MAC."""
    return "-".join("%02X" % b for b in (first + n).to_bytes(6, "big"))


def server_pid(server):
    # ip netns exec replaces itself with the program: same process id.
    pid = server.proc.pid
    with open(f"/proc/{pid}/comm") as f:
        comm = f.read().strip()
    if comm != "VantaServer":
        raise RuntimeError(f"process {pid} is {comm}, not VantaServer")
    return pid


def memory_kib(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


class ClientThreads:
    """count client threads, each running self.run(*args(i)) until
    self.stop is set. As a block: the threads start and get 2 s to settle
    before the block's body runs; leaving it stops and joins them."""

    def __init__(self, count, args=lambda i: ()):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=args(i)) for i in range(count)]

    def run(self, *args):
        raise NotImplementedError

    def __enter__(self):
        for t in self.threads:
            t.start()
        time.sleep(2)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(10)


def collect_traps(server, sim, rate, seconds):
    """The switches of sim send rate traps a second for seconds while a client
    calls GetTrapList once a second, then a few seconds more for the last ones
    on their way. Returns the simulator's trap count before, the traps sent
    and the texts delivered, in order."""
    M.trap_list(server)   # start from an empty list
    sent0 = sim.stats()["trapsSent"]
    texts = []
    sim.cmd(f"traprate {rate} mixed")
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        tick = time.monotonic()
        texts += [t["string"] for t in M.trap_list(server)[1]]
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    sim.cmd("traprate 0")
    sent = sim.stats()["trapsSent"] - sent0
    deadline = time.monotonic() + 5
    while len(texts) < sent and time.monotonic() < deadline:
        time.sleep(0.5)
        texts += [t["string"] for t in M.trap_list(server)[1]]
    return sent0, sent, texts


class Bench:
    def __init__(self, prefix, wide=False, subnet=False):
        self.lab = L.Lab(prefix=os.environ.get("VLAB_PREFIX", prefix), wide=wide)
        self.subnet = subnet
        self.work = None
        self.parts = []     # (thing with a stop(), its arguments), stopped last first

    def __enter__(self):
        return self.up()

    def __exit__(self, *exc):
        self.down()
        return False

    def up(self):
        self.work = tempfile.mkdtemp(prefix="bench-")
        self.lab.up()
        if self.subnet:
            L.ns_run(self.lab.pc, ["ip", "addr", "add", SUBNET_PC, "dev", "pc0"], check=True)
            L.ns_run(self.lab.lan1, ["ip", "addr", "add", SUBNET_LAN, "dev", "lan1"], check=True)
        return self

    def down(self):
        for part, stop_kw in reversed(self.parts):
            try:
                part.stop(**stop_kw)
            except Exception as e:  # the rest must still come down
                print(f"bench: stopping {type(part).__name__}: {e}", file=sys.stderr)
        if self.subnet:
            L.ns_run(self.lab.pc, ["ip", "addr", "del", SUBNET_PC, "dev", "pc0"])
            L.ns_run(self.lab.lan1, ["ip", "addr", "del", SUBNET_LAN, "dev", "lan1"])
        self.lab.down()
        shutil.rmtree(self.work, ignore_errors=True)

    def neighbours(self, first_ip, count):
        """Permanent neighbour entries in the PC namespace for count addresses
        from first_ip up, to lan1's MAC (where the simulator answers for every
        switch). The kernel's neighbour table is one for all namespaces and
        holds 1,024 learnt entries at most (gc_thresh3, a setting of the whole
        machine); permanent entries do not count against it. Without them a
        server polling more switches than that by unicast loses its polls to
        a table that is always full, whatever the server does."""
        out = L.ns_run(self.lab.lan1, ["ip", "-j", "link", "show", "lan1"], check=True, capture_output=True)
        mac = json.loads(out.stdout)[0]["address"]
        lines = "".join(f"neigh replace {ip_plus(first_ip, i)} lladdr {mac} dev pc0 nud permanent\n"
                        for i in range(count))
        subprocess.run(["ip", "-n", self.lab.pc, "-batch", "-"], input=lines.encode(), check=True)

    def own(self, part, **stop_kw):
        """Stops part (anything with a stop()) when the bench ends."""
        self.parts.append((part, stop_kw))
        return part

    def simulator(self, count, first_ip=None, mask=None, first_mac=None, gateway=None, cookie=0,
                  timeout=60, args=(), **kw):
        """count switches on lan1 from first_ip and first_mac (aa:bb:... form) up, quiet;
        given as long to stop as to start."""
        argv = ["--count", str(count), "--quiet"]
        for flag, value in (("--ip", first_ip), ("--mask", mask), ("--gateway", gateway), ("--mac", first_mac)):
            if value:
                argv += [flag, value]
        kw.setdefault("log_path", os.path.join(self.work, f"switchsim-{len(self.parts)}.log"))
        sim = L.Simulator(self.lab.lan1, argv + list(args), cookie=cookie, **kw)
        return self.own(sim, timeout=timeout).start(timeout=timeout)

    def server(self, cookie=0, timeout=20, folder="install", **kw):
        """The built server, installed into folder (inside the bench's folder;
        one of its own for each server of a run) and started."""
        server = L.Server(self.lab, L.server_path(), os.path.join(self.work, folder), cookie=cookie, **kw)
        return self.own(server).start(timeout)
