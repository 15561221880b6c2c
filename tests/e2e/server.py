"""Runs VantaServer from a copy of the installation folder inside a network
namespace, and speaks raw HTTP to it."""
import os
import shutil
import subprocess
import time

BUILD_DIR = os.environ.get("VANTA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
INSTALL_DIR = os.environ.get("VANTA_INSTALL_DIR", os.path.join(os.path.dirname(__file__), "../../install"))
SOAP_PORT = 64567
PUSH_PORT = 64568


def copy_install(dest):
    """A private installation folder for one server."""
    shutil.copytree(INSTALL_DIR, dest, symlinks=True, dirs_exist_ok=True)
    return dest


class Server:
    def __init__(self, ns, folder, env=None, wait=True):
        self.ns = ns
        self.folder = folder
        self.log_path = os.path.join(folder, "server.log")
        self.err_path = os.path.join(folder, "server.err")
        # Tests read the trace of each request, which is logged at debug.
        full_env = {"VANTA_LOG_LEVEL": "debug", **os.environ, **(env or {})}
        self.proc = ns.popen(["./VantaServer"], cwd=folder, env=full_env,
                             stdout=open(self.log_path, "wb"), stderr=open(self.err_path, "wb"))
        if wait:
            self.wait_for_log("ZEZ Edezar is starting.")

    def log(self):
        """The whole log: warnings and errors are written to stderr."""
        with open(self.log_path, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        return out + self.err()

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_log(self, text, timeout=10.0):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.log():
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"server ended ({self.proc.returncode}): {self.err()}")
            time.sleep(0.05)
        raise AssertionError(f"server never printed {text!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def read_response(sock, timeout=10.0):
    """Reads one HTTP response (the server closes the connection after it)."""
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


def http(ns, request: bytes, timeout=10.0):
    sock = ns.connect("127.0.0.1", SOAP_PORT, timeout)
    try:
        sock.sendall(request)
        return read_response(sock, timeout)
    finally:
        sock.close()


def get(ns, path, extra=""):
    return http(ns, f"GET {path} HTTP/1.1\r\nHost: localhost:{SOAP_PORT}\r\n{extra}\r\n".encode())


def envelope(op, children_xml, ns_uri="urn:Ferno"):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        f'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:ns="{ns_uri}">'
        f"<SOAP-ENV:Body><ns:{op}>{children_xml}</ns:{op}></SOAP-ENV:Body></SOAP-ENV:Envelope>"
    ).encode("utf-8")


def post_bytes(body: bytes, extra=""):
    return (f"POST / HTTP/1.1\r\nHost: localhost:{SOAP_PORT}\r\nContent-Type: text/xml; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\n{extra}\r\n").encode() + body
