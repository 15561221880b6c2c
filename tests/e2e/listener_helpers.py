"""The HTTP(S) side of the listener tests, shared with the metrics and
command-line tests: Basic credentials, a raw client from a namespace (plain
or TLS) and the settings of a listener opened to the LAN (the requests
themselves come from soap.py). The certificate they use is the tls_files
fixture (conftest.py).
"""
import base64
import ssl

from lab import PC0_ADDRS, SOAP_PORT, ns_socket
from soap import post, read_answer

PASSWORD = "lab pass word"
PC_ADDR = PC0_ADDRS[0]


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode() + "\r\n"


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
