"""Limits against abuse, against the real server in the lab: password checks
that cost a bounded amount whatever a client sends, connections per client
address, deadlines for the TLS handshake and the request head, compressed
bodies, lists a request can grow, answers read slowly, log lines carrying
client text, the firmware folder's quota, the loopback decision and the
save dialog. Each case is reproduced, shown refused or bounded, and
followed by a check that nothing changed and a valid request still works.
"""
import base64
import crypt
import gzip
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

import lab as L
from listener_helpers import PASSWORD, PC_ADDR, Client, basic
from soap import envelope, post, read_answer

# The PC's lan1 address holds two subnets; a LAN host can come from either.
LAN_ADDR, OTHER_LAN_ADDR = L.LAN1_ADDRS


@pytest.fixture
def start(server_factory, tmp_path):
    def run(raw_env=None, **env):
        env = {("VANTA_" + k.upper()): str(v) for k, v in env.items()}
        env.update(raw_env or {})
        folder = str(tmp_path / f"inst{len(os.listdir(tmp_path))}")
        return server_factory(folder=folder, env=env)
    return run


@pytest.fixture(scope="module")
def yescrypt_hash():
    return crypt.crypt(PASSWORD, "$y$j9T$" + base64.b64encode(os.urandom(12), b"./").decode())


def exposed(tls_files, auth_hash, **more):
    return dict(listen="0.0.0.0", tls_cert=tls_files["cert"], tls_key=tls_files["key"], auth_user="admin",
                auth_hash=auth_hash, allowed_hosts="vanta.lab", **more)


class LanClient(Client):
    """A client on lan1 that comes from a chosen one of its addresses."""

    def __init__(self, ns, source, cafile=None):
        super().__init__(ns, PC_ADDR, cafile)
        self.source = source

    def connect(self, timeout=10.0):
        sock = L.ns_socket(self.ns)
        sock.settimeout(timeout)
        sock.bind((self.source, 0))
        sock.connect((self.addr, L.SOAP_PORT))
        if self.cafile:
            ctx = ssl.create_default_context(cafile=self.cafile)
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        return sock


def vm_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def closed_soon(sock, within):
    """True when the server closes sock (without an answer) within seconds."""
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def test_wrong_passwords_cost_bounded_memory_and_then_nothing(start, tls_files, lab, yescrypt_hash):
    srv = start(**exposed(tls_files, yescrypt_hash))
    host = "vanta.lab:64567"
    attacker = LanClient(lab.lan1, LAN_ADDR, tls_files["cert"])
    friend = LanClient(lab.lan1, OTHER_LAN_ADDR, tls_files["cert"])
    assert friend.exchange(post(host=host, extra=basic("admin", PASSWORD)))[0] == 200
    idle = vm_kib(srv.proc.pid, "VmRSS")
    statuses = []

    def guess(i):
        try:
            statuses.append(attacker.exchange(post(host=host, extra=basic("admin", f"guess{i}")), timeout=30)[0])
        except OSError:
            statuses.append(0)
    threads = [threading.Thread(target=guess, args=(i,)) for i in range(48)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = vm_kib(srv.proc.pid, "VmHWM")
    # Two checks at a time: far below 48 yescrypt checks' worth (of the
    # server's own memory: a sanitizer adds its own to every thread).
    assert peak - idle < 64 * 1024 or L.sanitized(f"/proc/{srv.proc.pid}/exe"), (idle, peak)
    # At most ten wrong guesses were checked; the rest were told to wait,
    # or closed at once beyond this address's share of the connections.
    assert statuses.count(401) <= 10, statuses
    assert statuses.count(429) >= 1 and set(statuses) <= {401, 429, 503, 0}, statuses
    status, headers, _ = attacker.exchange(post(host=host, extra=basic("admin", "one more guess")))
    assert status == 429 and headers.get("retry-after") == "60"
    # Over its budget the address is refused even the right credential that
    # another address has just had remembered: the memory must not tell it
    # which guess was right.
    assert friend.exchange(post(host=host, extra=basic("admin", PASSWORD)))[0] == 200
    assert attacker.exchange(post(host=host, extra=basic("admin", PASSWORD)))[0] == 429
    # Another address is not held back, and its credential, once checked,
    # is remembered (no new check is needed: the answer comes at once).
    began = time.monotonic()
    for _ in range(5):
        assert friend.exchange(post(host=host, extra=basic("admin", PASSWORD)))[0] == 200
    assert time.monotonic() - began < 2
    assert PASSWORD not in srv.log()


def test_silent_connections_from_one_address_do_not_lock_others_out(start, tls_files, lab):
    srv = start(**exposed(tls_files, tls_files["hash"], max_client_connections=4, max_connections=8,
                          request_timeout=30, head_timeout=30))
    host = "vanta.lab:64567"
    attacker = LanClient(lab.lan1, LAN_ADDR)   # plain TCP: never even starts the handshake
    socks = [attacker.connect(5) for _ in range(12)]
    time.sleep(0.5)
    open_ones = [s for s in socks if not closed_soon(s, 0.2)]
    assert len(open_ones) == 4, "one address held more than max_client_connections"
    friend = LanClient(lab.lan1, OTHER_LAN_ADDR, tls_files["cert"])
    began = time.monotonic()
    assert friend.exchange(post(host=host, extra=basic("admin", PASSWORD)))[0] == 200
    assert time.monotonic() - began < 1
    # Loopback clients are not counted per address; with every slot taken
    # by silent ones, the oldest silent connection makes room for a newcomer.
    local = Client(lab.pc, "127.0.0.1", tls_files["cert"])
    silent = [local.connect(5) for _ in range(4)]    # with the 4 above: all 8 slots
    time.sleep(0.5)
    assert local.exchange(post(host="localhost", extra=basic("admin", PASSWORD)))[0] == 200
    assert sum(closed_soon(s, 0.5) for s in open_ones + silent) >= 1
    for s in socks + silent:
        s.close()


def test_handshake_and_head_have_a_short_deadline(start, tls_files, lab):
    srv = start(tls_cert=tls_files["cert"], tls_key=tls_files["key"], request_timeout=60, head_timeout=2)
    c = Client(lab.pc, "127.0.0.1")
    cases = [
        ("connects and never starts the handshake", b""),
        ("half a ClientHello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"),
    ]
    for name, raw in cases:
        s = c.connect(10)
        began = time.monotonic()
        if raw:
            s.sendall(raw)
        assert closed_soon(s, 8), name
        assert time.monotonic() - began < 5, name
        s.close()
    # The head, over TLS, one header line a second: cut at the head deadline
    # although the whole request would have a minute.
    tls = Client(lab.pc, "127.0.0.1", tls_files["cert"])
    s = tls.connect(10)
    began = time.monotonic()
    s.sendall(b"POST / HTTP/1.1\r\n")
    cut = None
    for n in range(10):
        try:
            s.sendall(b"X-Line-%d: x\r\n" % n)
        except OSError:
            cut = time.monotonic() - began
            break
        if closed_soon(s, 1):
            cut = time.monotonic() - began
            break
    assert cut is not None and cut < 5
    assert tls.answered()


def test_compressed_bodies_are_refused_and_nothing_is_written(start, lab, tmp_path):
    srv = start(max_request_bytes=1 << 20, max_firmware_bytes=1 << 20)
    c = Client(lab.pc)
    bomb = gzip.compress(b"\0" * (64 << 20))       # 64 MiB in about 64 KiB
    soap_bomb = gzip.compress(envelope("AddMonitorAgent", "<strIpAddress>" + "A" * (32 << 20) + "</strIpAddress>"))
    cases = [
        ("an image", b"PUT /files/firmware/bomb.bin HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: gzip\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(bomb) + bomb),
        ("a SOAP call", post(soap_bomb, extra="Content-Encoding: gzip\r\n")),
        ("deflate", post(gzip.compress(envelope())[10:-8], extra="Content-Encoding: deflate\r\n")),
    ]
    for name, raw in cases:
        status, _, _ = c.exchange(raw)
        assert (name, status) == (name, 415)
    assert not os.path.exists(os.path.join(srv.folder, "firmware", "bomb.bin"))
    assert vm_kib(srv.proc.pid, "VmHWM") < 200 * 1024
    assert max(len(line) for line in srv.log().splitlines()) < 1000
    # "identity" is no encoding at all.
    assert c.answered(extra="Content-Encoding: identity\r\n")


def switch_info(i):
    return (f"<vecSwitchInfo><macAddr>02-00-00-00-{i // 256:02x}-{i % 256:02x}</macAddr>"
            f"<agentIpAddr>10.77.1.{i % 200 + 2}</agentIpAddr></vecSwitchInfo>")


def test_lists_a_request_can_grow_are_bounded(start, lab):
    srv = start(max_list_records=5)
    c = Client(lab.pc)

    def call(op, children):
        return c.exchange(post(envelope(op, children)))

    def upgrading(i):
        status, _, body = call("GetUpgradeStatus", f"<strMacAddr>02-00-00-00-00-{i:02x}</strMacAddr>")
        return status == 200 and b"<ns:UpgradeInfo>" in body

    assert call("AddUpgradeAgent", "".join(switch_info(i) for i in range(3)))[0] == 200
    # Over the bound, in one request or in total: the operation's error,
    # and none of the request's switches is queued.
    status, _, body = call("AddUpgradeAgent", "".join(switch_info(i) for i in range(3, 6)))
    assert status == 500 and b"Error -1" in body
    status, _, body = call("AddUpgradeAgent", "".join(switch_info(i) for i in range(10, 17)))
    assert status == 500
    assert [upgrading(i) for i in (0, 1, 2, 3, 10)] == [True, True, True, False, False]
    # Repeated elements of any request beyond max_list_records: refused
    # before any handler runs.
    status, _, body = call("AddUpgradeAgent", "<vecSwitchInfo/>" * 100000)
    assert status == 500
    assert not upgrading(0x10) and upgrading(0)
    # The watched list: bounded the same way.
    added = [call("AddMonitorAgent", f"<strIpAddress>10.77.1.{i + 2}</strIpAddress>") for i in range(7)]
    assert [status for status, _, _ in added] == [200] * 5 + [500] * 2
    assert c.answered()


def server_holds(pid, client_port):
    """True while the server process still has the socket of the connection
    from client_port open (found by its inode in the kernel's table)."""
    inode = None
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % L.SOAP_PORT) and fields[2].endswith(":%04X" % client_port):
                inode = fields[9]
    if inode is None or inode == "0":
        return False
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
                return True
        except OSError:
            pass
    return False


def test_a_slow_reader_holds_only_its_own_connection(start, lab, tmp_path):
    srv = start(io_timeout=3)
    page = os.path.join(srv.folder, "tools", "js_client", "index.html")
    os.makedirs(os.path.dirname(page), exist_ok=True)
    with open(page, "wb") as f:
        f.write(b"<html>" + b"<p>switch list</p>" * 28000 + b"</html>")
    c = Client(lab.pc)
    slow = L.ns_socket(lab.pc)
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.connect(("127.0.0.1", L.SOAP_PORT))
    port = slow.getsockname()[1]
    slow.sendall(b"GET /tools/js_client/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n")
    got = 0
    began = time.monotonic()
    held = []
    # 2 KiB a second: the 500 KB answer would take minutes.
    while time.monotonic() - began < 8:
        t = time.monotonic()
        assert c.answered()
        assert time.monotonic() - t < 1
        held.append((round(time.monotonic() - began, 1), server_holds(srv.proc.pid, port)))
        slow.settimeout(1)
        try:
            got += len(slow.recv(2048))
        except (socket.timeout, ConnectionResetError):
            pass
        time.sleep(0.5)
    slow.close()
    # The connection was held while its answer could still leave in time
    # (io_timeout, 3 s, for the whole answer), then let go although it had
    # not been read.
    assert any(h for t, h in held if t < 2.5), held
    assert not any(h for t, h in held if t > 5), held
    assert got < 100000, got


def test_client_text_in_log_lines_is_cut_and_escaped(start, lab):
    srv = start()
    c = Client(lab.pc)
    forged = "1.2.3.4\nrefused request from 6.6.6.6: 200 OK\n" + "A" * 100000
    c.exchange(post(envelope("AddMonitorAgent", f"<strIpAddress>{forged}</strIpAddress>")))
    c.exchange(b"GET /\x1b[31mred\x1b[0m?" + b"B" * 5000 + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
    log = srv.log()
    assert not any(line.startswith("refused request from 6.6.6.6") for line in log.splitlines())
    assert "\\x0arefused request from 6.6.6.6" in log
    assert "\x1b" not in log
    assert max(len(line) for line in log.splitlines()) < 1000
    assert c.answered()


def test_uploads_count_against_the_firmware_quota(start, lab):
    srv = start(firmware_quota_mib=1)
    folder = os.path.join(srv.folder, "firmware")

    def put(name, size):
        return L.http_request(lab.pc, "PUT", f"/files/firmware/{name}", b"\x5a" * size)[0]

    assert put("a.bin", 600 << 10) == 201
    assert put("b.bin", 600 << 10) == 507
    assert not os.path.exists(os.path.join(folder, "b.bin"))
    # Replacing an image counts its new size, not both.
    assert put("a.bin", 900 << 10) == 201
    assert os.path.getsize(os.path.join(folder, "a.bin")) == 900 << 10
    assert sorted(os.listdir(folder)) == ["a.bin"]


def test_a_listen_name_that_only_looks_like_loopback_is_not(start, tmp_path):
    for name in ("127.0.0.1.example.net", "localhost.example.net", "127.example"):
        with pytest.raises(RuntimeError) as e:
            start(listen=name)
        assert "Settings: listen = " + name in str(e.value)


def test_the_cli_sends_no_password_over_http_to_a_name_that_looks_like_loopback(tmp_path):
    pw = tmp_path / "pw"
    pw.write_text(PASSWORD)
    for url in ("http://127.0.0.1.example.net:64567", "http://localhost.example.net:64567"):
        r = subprocess.run([os.path.join(L.BUILD_DIR, "tools", "vanta", "vanta"), "--server", url, "--user", "admin",
                            "--password-file", str(pw), "list"], capture_output=True, text=True, timeout=30)
        assert r.returncode != 0 and "only sent over https" in r.stderr, (url, r.stderr)


def test_save_dialog_runs_without_capabilities_or_sockets_and_is_killed_at_its_limit(start, lab, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    seen = tmp_path / "seen"
    zenity = bindir / "zenity"
    zenity.write_text("#!/bin/sh\n"
                      f"grep -E '^Cap(Eff|Prm|Amb)' /proc/$$/status > {seen}.caps\n"
                      f"ls -l /proc/$$/fd > {seen}.fds\n"
                      f"echo $$ > {seen}.pid\n"
                      "exec sleep 1000\n")
    zenity.chmod(0o755)
    srv = start(dialog_timeout=2, raw_env={"PATH": f"{bindir}:{os.environ['PATH']}", "DISPLAY": ":99"})
    began = time.monotonic()
    r = srv.call("SaveFileAs", [("nUserID", 0), ("username", "")])
    took = time.monotonic() - began
    assert b"<errorcode>0</errorcode>" not in r
    assert 1.5 < took < 6
    caps = open(f"{seen}.caps").read()
    assert all(line.split()[1] == "0000000000000000" for line in caps.splitlines()), caps
    fds = open(f"{seen}.fds").read()
    assert "socket:" not in fds, fds
    pid = int(open(f"{seen}.pid").read())
    time.sleep(0.5)
    assert not os.path.exists(f"/proc/{pid}") or "Z" in open(f"/proc/{pid}/stat").read().split()[2]
    assert not os.listdir(os.path.join(srv.folder, "lists"))
