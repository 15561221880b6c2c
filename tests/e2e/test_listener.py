"""The SOAP listener under attack, against the real server in the lab's PC
namespace: clients that hold a connection, oversized and malformed requests,
foreign Host and Origin names, a listener opened to the LAN, wrong
credentials. Each attack is reproduced, shown refused, and followed by a
valid request that is still answered. Also HTTPS with a certificate made
here, Basic authentication through curl, and gzip answers.
"""
import gzip
import os
import socket
import subprocess
import threading
import time

import pytest

from listener_helpers import PASSWORD, PC_ADDR, Client, basic, exposed
from soap import envelope, post, read_answer


@pytest.fixture
def start(server_factory, tmp_path):
    """start(**env) -> (server or None, client); None when the server refused
    to start (its log is then in start.log)."""
    def run(cafile=None, addr="127.0.0.1", ns=None, **env):
        env = {("VANTA_" + k.upper()): str(v) for k, v in env.items()}
        folder = str(tmp_path / f"inst{len(os.listdir(tmp_path))}")
        page = os.path.join(folder, "tools", "js_client")
        os.makedirs(page, exist_ok=True)
        with open(os.path.join(page, "index.html"), "wb") as f:
            f.write(b"<html><script src='jquery.js'></script>" + b"<p>switch list</p>" * 300 + b"</html>")
        try:
            srv = server_factory(folder=folder, env=env)
        except RuntimeError as e:
            run.log = str(e)
            return None, None
        return srv, Client(ns or srv.lab.pc, addr, cafile)
    return run


def open_and_send(client, raw, count):
    socks = []
    for _ in range(count):
        s = client.connect(30)
        s.sendall(raw)
        socks.append(s)
    return socks


def still_open(sock):
    """True when the server has not closed the connection."""
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def test_idle_and_trickling_clients_do_not_hold_the_service(start):
    # Long deadlines, so that an answer given while they are connected
    # cannot be a deadline having freed the service.
    srv, client = start(request_timeout=30, head_timeout=30)
    idle = open_and_send(client, b"POST / HTTP/1.1\r\n", 30)
    trickler = client.connect(30)
    trickler.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\n")
    stop = threading.Event()

    def trickle():
        n = 0
        while not stop.wait(2):
            try:
                trickler.sendall(b"X-Trickle-%d: x\r\n" % n)
            except OSError:
                return
            n += 1
    t = threading.Thread(target=trickle)
    t.start()
    try:
        time.sleep(3)
        for _ in range(3):
            assert client.answered()
        assert all(still_open(s) for s in idle)
        assert still_open(trickler)
    finally:
        stop.set()
        t.join()
        for s in idle + [trickler]:
            s.close()


def test_a_request_must_arrive_whole_within_the_deadline(start):
    srv, client = start(request_timeout=3)
    idle = client.connect(30)
    silent = client.connect(30)          # connects and never sends a byte
    trickler = client.connect(30)
    idle.sendall(b"POST / HTTP/1.1\r\n")
    began = time.monotonic()
    # One header line a second: each read is quick, the request never ends.
    cut = None
    for n in range(30):
        try:
            trickler.sendall(b"X-Line-%d: x\r\n" % n)
        except OSError:
            cut = time.monotonic() - began
            break
        if not still_open(trickler):
            cut = time.monotonic() - began
            break
        time.sleep(1)
    assert cut is not None and cut < 10, "the trickling client was never cut off"
    for s in (idle, silent):
        assert read_answer(s, 10)[0] == 0    # closed without an answer
        s.close()
    trickler.close()
    assert client.answered()


def test_refused_requests(start):
    srv, client = start(max_request_bytes=8 << 20, max_headers=64)
    big = 128 << 20
    many_headers = "".join(f"X-H{i}: v\r\n" for i in range(65))
    cases = [
        # (name, raw request, expected status)
        ("128 MiB by Content-Length, refused before the body",
         f"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: {big}\r\n\r\n".encode(), 413),
        ("too many header lines", post(extra=many_headers), 431),
        ("a header line of 100 KB", post(extra="X-Long: " + "h" * 100000 + "\r\n"), 431),
        ("a body without a request line", envelope(), 400),
        ("a request line without a version", b"POST /\r\nHost: localhost\r\n\r\n", 400),
        ("binary bytes", bytes(range(256)) * 4, 400),
        ("a body whose headers name a foreign host, no request line",
         b"Host: localhost\r\nContent-Length: 10\r\n\r\n" + envelope(), 400),
    ]
    for name, raw, expected in cases:
        status, _, body = client.exchange(raw)
        assert (name, status) == (name, expected)
        assert b"GetRefreshTimeResponse" not in body, name
        assert client.answered(), name
    assert "refused request from 127.0.0.1: 413" in srv.log()


def test_an_endless_chunked_body_is_cut_at_the_cap(start):
    srv, client = start(max_request_bytes=8 << 20)
    sock = client.connect(30)
    sock.sendall(b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n")
    chunk = b"100000\r\n" + b"a" * 0x100000 + b"\r\n"
    sent = 0
    try:
        while sent < 128 << 20:
            sock.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    assert sent < 32 << 20, "the server read far past its cap"
    status, _, _ = read_answer(sock, 10)
    sock.close()
    assert status in (413, 0)    # the answer is lost when the reset overtakes it
    assert "refused request from 127.0.0.1: 413" in srv.log()
    assert client.answered()


@pytest.mark.parametrize("host,origin,allowed_hosts,expected", [
    ("rebind.attacker.example:64567", "http://rebind.attacker.example:64567", "", 403),
    ("rebind.attacker.example", None, "", 403),
    ("localhost:64567", "http://rebind.attacker.example:64567", "", 403),
    ("127.0.0.1:64567", "http://127.0.0.1:64567", "", 200),
    ("[::1]:64567", None, "", 200),
    ("vanta.example.org:64567", "https://vanta.example.org:64567", "vanta.example.org", 200),
])
def test_host_and_origin_on_loopback(start, host, origin, allowed_hosts, expected):
    srv, client = start(allowed_hosts=allowed_hosts) if allowed_hosts else start()
    extra = f"Origin: {origin}\r\n" if origin else ""
    status, _, _ = client.exchange(post(host=host, extra=extra))
    assert status == expected


def test_beyond_loopback_needs_tls_and_a_credential(start, tls_files):
    incomplete = [
        dict(listen="0.0.0.0"),
        dict(listen="localhost.localdomain"),
        dict(listen=PC_ADDR, tls_cert=tls_files["cert"], tls_key=tls_files["key"]),
        dict(listen="0.0.0.0", auth_user="admin", auth_hash=tls_files["hash"]),
        dict(exposed(tls_files), tls_key=""),
        dict(exposed(tls_files), auth_hash=PASSWORD),    # a clear password is no hash
    ]
    for env in incomplete:
        srv, _ = start(**env)
        assert srv is None, env
        assert "Settings:" in start.log, env


def test_exposed_listener_refuses_rebinding_and_wrong_credentials(start, tls_files, lab):
    # A LAN host reaches the listener opened on every address, under the
    # name the administrator allowed.
    srv, client = start(cafile=tls_files["cert"], addr=PC_ADDR, ns=lab.lan1,
                        **exposed(tls_files, allowed_hosts="vanta.lab"))
    good = basic("admin", PASSWORD)
    host = "vanta.lab:64567"
    cases = [
        ("no credential", post(host=host), 401),
        ("wrong password", post(host=host, extra=basic("admin", "guess")), 401),
        ("wrong user", post(host=host, extra=basic("root", PASSWORD)), 401),
        ("not Basic", post(host=host, extra="Authorization: Digest username=admin\r\n"), 401),
        ("rebound name with the credential", post(host="rebind.attacker.example:64567", extra=good), 403),
        ("rebound Origin with the credential",
         post(host=host, extra=good + "Origin: https://rebind.attacker.example\r\n"), 403),
        ("an address that is not an allowed name", post(host=f"{PC_ADDR}:64567", extra=good), 403),
        ("the credential and the allowed name", post(host=host, extra=good), 200),
    ]
    for name, raw, expected in cases:
        status, headers, body = client.exchange(raw)
        assert (name, status) == (name, expected)
        assert (b"GetRefreshTimeResponse" in body) == (expected == 200), name
        if expected == 401:
            assert headers.get("www-authenticate", "").startswith("Basic realm="), name
    # Plain HTTP to the HTTPS port gets nothing, and HTTPS goes on.
    plain = Client(lab.lan1, PC_ADDR)
    assert plain.exchange(post(host=host, extra=good), timeout=15)[0] == 0
    assert client.exchange(post(host=host, extra=good))[0] == 200
    assert PASSWORD not in srv.log()


def curl(ns, *args):
    out = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-S", "--max-time", "20", *args],
                         capture_output=True)
    return out


def test_page_and_service_through_https_and_basic_with_curl(start, tls_files, lab, tmp_path):
    srv, client = start(cafile=tls_files["cert"], **exposed(tls_files))
    base = "https://localhost:64567"
    ca = ["--cacert", tls_files["cert"]]
    # The page comes without a credential (it holds the login form); what it
    # reads does not, and a client that is not the page's script is asked
    # for Basic.
    out = curl(lab.pc, *ca, f"{base}/tools/js_client/index.html")
    assert out.returncode == 0 and b"switch list" in out.stdout
    out = curl(lab.pc, *ca, "-o", "/dev/null", "-w", "%{http_code}", f"{base}/state")
    assert out.stdout == b"401"
    out = curl(lab.pc, *ca, "-i", f"{base}/state")
    assert b"WWW-Authenticate: Basic" in out.stdout
    out = curl(lab.pc, *ca, "-i", "-H", "X-Requested-With: XMLHttpRequest", f"{base}/state")
    assert b"401" in out.stdout.split(b"\r\n")[0] and b"WWW-Authenticate" not in out.stdout
    out = curl(lab.pc, *ca, "-u", f"admin:{PASSWORD}", "-o", "/dev/null", "-w", "%{http_code}", f"{base}/state")
    assert out.stdout == b"200"
    # A SOAP call, as the page makes it (curl sends Expect: 100-continue for
    # large bodies; a small one here, forced).
    body = tmp_path / "req.xml"
    body.write_bytes(envelope())
    out = curl(lab.pc, *ca, "-u", f"admin:{PASSWORD}", "-H", "Content-Type: text/xml", "-H", "Expect: 100-continue",
               "--data-binary", f"@{body}", f"{base}/")
    assert b"GetRefreshTimeResponse" in out.stdout, out


def test_credential_on_loopback_applies_there_too(start, tls_files):
    srv, client = start(auth_user="admin", auth_hash=tls_files["hash"])
    assert client.exchange(post())[0] == 401
    assert client.answered(extra=basic("admin", PASSWORD))


@pytest.mark.parametrize("tls", [False, True])
def test_gzip_answers_decode_to_the_plain_ones(start, tls_files, tls):
    if tls:
        srv, client = start(cafile=tls_files["cert"], tls_cert=tls_files["cert"], tls_key=tls_files["key"])
    else:
        srv, client = start()
    requests = [
        ("SOAP answer", lambda extra: post(envelope("GetSwitchInfoList", "<monitorNum>0</monitorNum>"),
                                           extra=extra)),
        ("the page", lambda extra: f"GET /tools/js_client/index.html HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode()),
        ("the service description", lambda extra: f"GET /Device.wsdl HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode()),
    ]
    for name, make in requests:
        status, headers, plain = client.exchange(make(""))
        assert (name, status) == (name, 200)
        assert "content-encoding" not in headers, name
        status, headers, packed = client.exchange(make("Accept-Encoding: gzip, deflate\r\n"))
        assert (name, status, headers.get("content-encoding")) == (name, 200, "gzip")
        assert gzip.decompress(packed) == plain, name
        assert len(packed) < len(plain), name
