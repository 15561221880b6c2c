"""A small SOAP 1.1 client for the server's service (namespace urn:Ferno).

call("GetRefreshTime", [("nUserID", 0)], netns="vlab-pc") posts one request
over HTTP/1.1 to 127.0.0.1:64567 and returns the response element (the first
child of the Body) as an xml.etree element; a SOAP Fault raises SoapFault
with its faultstring. With netns the connection is opened inside that network
namespace (see lab.ns_socket).

Parameters are an ordered list of (name, value) pairs. A value may be a str,
an int, a bool, None (an empty element), or itself a list of pairs (a nested
structure such as a SwitchInfo).
"""
import socket
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

NS = "urn:Ferno"
ENV_11 = "http://schemas.xmlsoap.org/soap/envelope/"
ENV_12 = "http://www.w3.org/2003/05/soap-envelope"
SOAP_HOST = "127.0.0.1"
SOAP_PORT = 64567


class SoapFault(Exception):
    """The server answered with a SOAP Fault."""

    def __init__(self, faultstring, faultcode="", detail=""):
        super().__init__(faultstring)
        self.faultstring = faultstring
        self.faultcode = faultcode
        self.detail = detail


class HttpError(Exception):
    """The answer was not a SOAP envelope (an HTTP error page, a cut answer)."""

    def __init__(self, status, body):
        super().__init__(f"HTTP {status}: {body[:200]!r}")
        self.status = status
        self.body = body


def _value_xml(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple)):
        return "".join(_element(n, v) for n, v in value)
    return escape(str(value))


def _element(name, value):
    return f"<{name}>{_value_xml(value)}</{name}>"


def envelope(operation, params=()):
    """The request bytes for one operation, children unqualified (RPC style)."""
    body = "".join(_element(n, v) for n, v in params)
    text = ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<SOAP-ENV:Envelope xmlns:SOAP-ENV="{ENV_11}" '
            'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            f'xmlns:ns="{NS}">'
            f'<SOAP-ENV:Body><ns:{operation}>{body}</ns:{operation}></SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>')
    return text.encode("utf-8")


def http_request(body, host_header="localhost"):
    head = ("POST / HTTP/1.1\r\n"
            f"Host: {host_header}\r\n"
            "Content-Type: text/xml; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\n"
            'SOAPAction: ""\r\n'
            "Connection: close\r\n\r\n")
    return head.encode("ascii") + body


def _read_response(sock):
    """Status code and body of one HTTP response (length, chunks or close)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise HttpError(0, data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        want = int(headers["content-length"])
        while len(rest) < want:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        return status, rest[:want]
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body, pos = b"", 0
        while True:
            end = rest.find(b"\r\n", pos)
            if end < 0:
                break
            size = int(rest[pos:end].split(b";")[0] or b"0", 16)
            if size == 0:
                break
            body += rest[end + 2:end + 2 + size]
            pos = end + 2 + size + 2
        rest = body
    return status, rest


def local(tag):
    """The local part of an element name."""
    return tag.rsplit("}", 1)[-1]


def child(elem, name):
    """The first child with this local name, or None."""
    for c in elem:
        if local(c.tag) == name:
            return c
    return None


def text(elem, name, default=None):
    c = child(elem, name)
    if c is None:
        return default
    return c.text or ""


def children(elem):
    """Simple children as a dict: local name -> text."""
    return {local(c.tag): (c.text or "") for c in elem}


def parse_response(body):
    root = ET.fromstring(body)
    soap_body = None
    for c in root:
        if local(c.tag) == "Body":
            soap_body = c
    if soap_body is None or len(soap_body) == 0:
        raise HttpError(200, body)
    first = soap_body[0]
    if local(first.tag) == "Fault":
        faultstring = text(first, "faultstring")
        if faultstring is None:  # SOAP 1.2
            reason = child(first, "Reason")
            faultstring = "".join(reason.itertext()) if reason is not None else ""
        detail = child(first, "detail")
        raise SoapFault(faultstring, text(first, "faultcode", ""),
                        "".join(detail.itertext()) if detail is not None else "")
    return first


def call(operation, params=(), netns=None, host=SOAP_HOST, port=SOAP_PORT, timeout=30):
    """Posts one operation; returns the response element or raises SoapFault."""
    return call_raw(envelope(operation, params), netns=netns, host=host, port=port, timeout=timeout)


def call_raw(body, netns=None, host=SOAP_HOST, port=SOAP_PORT, timeout=30):
    """Posts request bytes as they are (for malformed requests, too)."""
    if netns:
        import lab  # late: lab imports nothing from here
        sock = lab.ns_socket(netns, socket.AF_INET, socket.SOCK_STREAM)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.connect((host, port))
        sock.sendall(http_request(body))
        status, payload = _read_response(sock)
    finally:
        sock.close()
    if not payload.lstrip().startswith(b"<"):
        raise HttpError(status, payload)
    return parse_response(payload)
