"""The HTTP(S) side of the listener tests, shared with the metrics and
command-line tests: SOAP requests written by hand, Basic credentials, a raw
client from a namespace (plain or TLS) and the settings of a listener opened
to the LAN. The certificate they use is the tls_files fixture (conftest.py).
"""
import base64
import ssl

from lab import PC0_ADDRS, SOAP_PORT, ns_socket

USER = "<nUserID>0</nUserID><strUserName>admin</strUserName>"
PASSWORD = "lab pass word"
PC_ADDR = PC0_ADDRS[0]


def envelope(op="GetRefreshTime", children=USER):
    return ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
            'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" xmlns:ns="urn:Ferno">'
            f"<SOAP-ENV:Body><ns:{op}>{children}</ns:{op}></SOAP-ENV:Body></SOAP-ENV:Envelope>").encode()


def post(body=None, host="localhost:64567", extra=""):
    body = envelope() if body is None else body
    return (f"POST / HTTP/1.1\r\nHost: {host}\r\nContent-Type: text/xml; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\n{extra}\r\n").encode() + body


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode() + "\r\n"


def read_answer(sock, timeout=10.0):
    """(status, headers, body) of one answer; the server closes after it.
    Status 0 when the connection closed without an answer."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split()
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    if headers.get("transfer-encoding") == "chunked":
        plain, rest = b"", body
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            plain, rest = plain + rest[:size], rest[size + 2:]
        body = plain
    return status, headers, body


class Client:
    """Raw HTTP(S) exchanges with the server from a namespace."""

    def __init__(self, ns, addr="127.0.0.1", cafile=None):
        self.ns, self.addr, self.cafile = ns, addr, cafile

    def connect(self, timeout=10.0):
        sock = ns_socket(self.ns)
        sock.settimeout(timeout)
        sock.connect((self.addr, SOAP_PORT))
        if self.cafile:
            ctx = ssl.create_default_context(cafile=self.cafile)
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        return sock

    def exchange(self, raw, timeout=10.0):
        sock = self.connect(timeout)
        try:
            sock.sendall(raw)
            return read_answer(sock, timeout)
        finally:
            sock.close()

    def answered(self, extra=""):
        """True when a valid request gets its normal answer."""
        status, _, body = self.exchange(post(extra=extra))
        return status == 200 and b"GetRefreshTimeResponse" in body


def exposed(tls_files, **more):
    return dict(listen="0.0.0.0", tls_cert=tls_files["cert"], tls_key=tls_files["key"],
                auth_user="admin", auth_hash=tls_files["hash"], **more)
