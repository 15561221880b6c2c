"""The one SOAP 1.1 and HTTP client of the tests, for the server's service
(namespace urn:Ferno).

call("GetRefreshTime", [("nUserID", 0)], netns="vlab-pc") posts one request
over HTTP/1.1 to 127.0.0.1:64567 and returns the response element (the first
child of the Body) as an xml.etree element; a SOAP Fault raises SoapFault
with its faultstring. With netns the connection is opened inside that network
namespace (see lab.ns_socket).

Parameters are an ordered list of (name, value) pairs. A value may be a str,
an int, a bool, None (an empty element), or itself a list of pairs (a nested
structure such as a SwitchInfo).

Below the client: requests built by hand (envelope, post), the one reader of
HTTP answers (read_answer, exchange), and the operations nearly every test
starts with (start_engine, switch_list, discover_until).
"""
import socket
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

NS = "urn:Ferno"
ENV_11 = "http://schemas.xmlsoap.org/soap/envelope/"
ENV_12 = "http://www.w3.org/2003/05/soap-envelope"
SOAP_HOST = "127.0.0.1"
SOAP_PORT = 64567
USER = [("nUserID", 0), ("strUserName", "admin")]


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


def envelope(operation="GetRefreshTime", params=USER, ns_uri=NS):
    """The request bytes for one operation, children unqualified (RPC style).
    params are (name, value) pairs, or the children's XML as text, written as
    it is (for requests that are wrong on purpose)."""
    body = params if isinstance(params, str) else "".join(_element(n, v) for n, v in params)
    text = ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<SOAP-ENV:Envelope xmlns:SOAP-ENV="{ENV_11}" '
            'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            f'xmlns:ns="{ns_uri}">'
            f'<SOAP-ENV:Body><ns:{operation}>{body}</ns:{operation}></SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>')
    return text.encode("utf-8")


def post(body=None, host="localhost:64567", extra=""):
    """A POST of body (default: GetRefreshTime) as a front end frames it;
    extra is more header lines, each ended by CR LF."""
    body = envelope() if body is None else body
    return (f"POST / HTTP/1.1\r\nHost: {host}\r\nContent-Type: text/xml; charset=utf-8\r\n"
            f"Content-Length: {len(body)}\r\n{extra}\r\n").encode() + body


def http_request(body, host="localhost"):
    """The request bytes call_raw sends: a POST that asks the server to close
    the connection after its answer."""
    return post(body, host=host, extra='SOAPAction: ""\r\nConnection: close\r\n')


def read_answer(sock, timeout=10.0):
    """(status, headers, body) of one answer, read until the server closes
    the connection (it does after each answer); a chunked body is joined.
    Status 0 when the connection closed, or was reset, without an answer."""
    sock.settimeout(timeout)
    # A bytearray grows in place: joining bytes would copy the whole answer
    # again for every piece (seconds for the answers of thousands of switches).
    data = bytearray()
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    data = bytes(data)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split()
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    if headers.get("transfer-encoding", "").lower() == "chunked":
        plain, pos = bytearray(), 0
        while pos < len(body):
            end = body.find(b"\r\n", pos)
            end = len(body) if end < 0 else end
            size = int(body[pos:end].split(b";")[0] or b"0", 16)
            if size == 0:
                break
            plain += body[end + 2:end + 2 + size]
            pos = end + 2 + size + 2
        body = bytes(plain)
    return status, headers, body


def exchange(ns, raw, timeout=10.0, addr=SOAP_HOST, port=SOAP_PORT):
    """Sends raw request bytes on a connection of its own, opened inside
    network namespace ns (a name or a lab.NetNS; None: this one); returns
    read_answer's triple."""
    if ns:
        import lab  # late: lab imports this module
        sock = lab.ns_socket(getattr(ns, "name", ns))
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(timeout)
        sock.connect((addr, port))
        sock.sendall(raw)
        return read_answer(sock, timeout)
    finally:
        sock.close()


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
    status, _, payload = exchange(netns, http_request(body), timeout, host, port)
    if not payload.lstrip().startswith(b"<"):
        raise HttpError(status, payload)
    return parse_response(payload)


# ---- the operations nearly every test starts with

def service_mac(sim_mac):
    """The service's MAC text (upper case, "-") of a simulator MAC."""
    return sim_mac.replace(":", "-").upper()


def result_of(response):
    """The result element of a response: gSOAP may send the result structure
    itself as the response element, or wrapped in a "result" element."""
    r = child(response, "result")
    return r if r is not None else response


def engine_startup(server, timeout=30):
    """EngineLayerStartup; its errorcode as an int."""
    return int(text(server.call("EngineLayerStartup", USER, timeout=timeout), "errorcode"))


def start_engine(server, timeout=30):
    """EngineLayerStartup, which must start the engine (errorcode 0)."""
    code = engine_startup(server, timeout)
    assert code == 0, f"EngineLayerStartup errorcode {code}\n{server.log()[-2000:]}"


def switch_elements(server, monitor_num=0):
    """GetSwitchInfoList as its SwitchInfo elements (in the service's order)."""
    res = result_of(server.call("GetSwitchInfoList", [("monitorNum", monitor_num)]))
    assert int(text(res, "nErrorCode")) == 0
    items = [e for e in res if local(e.tag) == "arrList"]
    assert int(text(res, "nSwitchNum")) == len(items)
    return items


def switch_list(server, monitor_num=0):
    """GetSwitchInfoList as a list of dicts (element name -> text)."""
    return [children(e) for e in switch_elements(server, monitor_num)]


# The time a discovery collects answers, and a little more.
DISCOVERY_WAIT = 3.6


def send_discovery(server, timeout=5.0):
    """SetDiscoverToAgents; until the first adapter refresh has opened the
    sockets there is nothing to send from and the call is a fault."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            r = server.call("SetDiscoverToAgents", USER)
            assert int(text(r, "errorcode")) == 0
            return
        except SoapFault:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def discover(server, wait=DISCOVERY_WAIT):
    """One discovery, and the time it collects answers."""
    send_discovery(server)
    time.sleep(wait)


def discover_until(server, macs, monitor_num=0, timeout=20):
    """Discovers until every MAC (service form) is listed; returns mac -> info."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            server.call("SetDiscoverToAgents", USER)
        except SoapFault:
            pass   # no socket yet: the first adapter refresh has not finished
        time.sleep(0.5)
        found = {s["macAddr"]: s for s in switch_list(server, monitor_num)}
        if all(m in found for m in macs):
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"switches {macs} not discovered; listed: {sorted(found)}")
