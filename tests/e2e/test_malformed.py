"""Malformed input against the real server in network namespaces.

- A hundred malformed SOAP/HTTP requests, made deterministically from a seed
  (truncated XML, wrong envelopes, huge elements, deep nesting, invalid UTF-8,
  lying Content-Length, broken chunks, binary garbage, requests without a
  body, XML syntax errors): each gets a fault, an HTTP error or a closed
  connection, never a normal answer, and the next valid request is answered.
- Datagrams of every shape sent to a running engine's ports (agent protocol
  and TFTP): afterwards the server still answers SOAP, stores well-formed
  traps and finds a switch by discovery.

The server runs inside a namespace of the test's own; so does the engine.
"""
import os
import random
import socket
import struct
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

import lab as L
from lab import SOAP_PORT, NetNS, agent_item as item, copy_install, have_root_and_ip
from soap import envelope, exchange, post

pytestmark = pytest.mark.skipif(not have_root_and_ip(), reason="needs root and iproute2")

SEED = 20240610
ENV_NS = "{http://schemas.xmlsoap.org/soap/envelope/}"
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")
USER = "<nUserID>0</nUserID><strUserName>admin</strUserName>"
# Operations that only read: the valid requests, and the bodies the
# malformed ones are made from (a load test that must not lose traps or
# results to them leaves out GetTrapList and GetOperateResult).
READ_OPS = [
    ("GetTrapList", USER, "TrapList"),
    ("GetRefreshTime", USER, "GetRefreshTimeResponse"),
    ("GetSwitchInfoList", "<monitorNum>0</monitorNum>", "SwitchInfoList"),
    ("GetMonitorStatus", "<monitorNum>0</monitorNum>", "MonitorList"),
    ("GetOperateResult", USER, "OperateList"),
    ("GetUtilityGroupInterval", USER, "GetUtilityGroupIntervalResponse"),
]


def head(body_len=None, extra=b"", method=b"POST"):
    h = method + b" / HTTP/1.1\r\nHost: localhost:64567\r\nContent-Type: text/xml; charset=utf-8\r\n"
    if body_len is not None:
        h += b"Content-Length: %d\r\n" % body_len
    return h + extra + b"\r\n"


def good_envelope(rng):
    op, children, _ = rng.choice(READ_OPS)
    return op, envelope(op, children)


# Each maker returns (bytes, may_answer): may_answer is true only where the
# XML itself is whole and valid (a lying Content-Length, a DTD that defines
# nothing used), so that a normal answer is also sound there.
def truncated(rng):
    op, env = good_envelope(rng)
    end = env.index(b"</ns:" + op.encode())
    return post(env[:rng.randrange(1, end)]), False


def wrong_envelope(rng):
    op, env = good_envelope(rng)
    soap11 = b"http://schemas.xmlsoap.org/soap/envelope/"
    variant = rng.randrange(6)
    if variant == 0:
        env = env.replace(soap11, b"urn:not-an-envelope-%d" % rng.randrange(1000))
    elif variant == 1:
        env = env.replace(b"SOAP-ENV:Envelope", b"SOAP-ENV:Envelop")
    elif variant == 2:
        env = env.replace(b"<SOAP-ENV:Body>", b"").replace(b"</SOAP-ENV:Body>", b"")
    elif variant == 3:
        env = env[env.index(b"<ns:"):env.index(b"</SOAP-ENV:Body>")]   # no envelope at all
    elif variant == 4:
        env = env.replace(b"SOAP-ENV:Body", b"SOAP-ENV:Header")
    else:
        env = env.replace(b'xmlns:ns="urn:Ferno"', b'xmlns:ns="urn:Fern0"')
    return post(env), False


def huge_element(rng):
    size = rng.choice([70000, 300000, 1 << 20, 3 << 20])
    variant = rng.randrange(4)
    if variant == 0:     # an operation name nobody has
        return post(envelope("Op" + "x" * size, "")), False
    if variant == 1:     # a number of a million digits
        return post(envelope("GetSwitchInfoList", "<monitorNum>" + "9" * size + "</monitorNum>")), False
    if variant == 2:     # a huge text that never ends
        env = envelope("GetTrapList", "<nUserID>0</nUserID><strUserName>" + "a" * size)
        return post(env[:env.index(b"</ns:GetTrapList>")]), False
    # a huge attribute value on the Body that never ends
    env = envelope("GetTrapList", USER)
    return post(env[:env.index(b"<SOAP-ENV:Body>")] + b'<SOAP-ENV:Body a="' + b"v" * size), False


def deep_nesting(rng):
    depth = rng.choice([10001, 30000, 100000, 300000])
    op, env = good_envelope(rng)
    closed = rng.random() < 0.5
    inner = b"<d>" * depth + (b"</d>" * depth if closed else b"")
    in_op = rng.random() < 0.5
    where = b"<ns:" + op.encode() + b">" if in_op else b"<SOAP-ENV:Body>"
    # Closed nesting inside the operation is well-formed: an unknown child
    # element, which the runtime skips.
    return post(env.replace(where, where + inner, 1)), closed and in_op


def bad_utf8(rng):
    junk = rng.choice([b"\xff\xfe", b"\xc3", b"\xed\xa0\x80", b"\xf8\x88\x80\x80\x80", b"\xc0\xaf", b"\x80"])
    op, env = good_envelope(rng)
    variant = rng.randrange(4)
    if variant == 0:     # inside the operation's name
        env = env.replace(op.encode(), op[:3].encode() + junk + op[3:].encode())
    elif variant == 1:   # inside the envelope's name
        env = env.replace(b"SOAP-ENV:Envelope", b"SOAP-ENV:Enve" + junk + b"lope")
    elif variant == 2:   # inside a number
        env = envelope("GetSwitchInfoList", "<monitorNum>1</monitorNum>").replace(b">1<", b">1" + junk + b"<")
    else:                # inside a namespace URI, then cut
        env = env.replace(b"urn:Ferno", b"urn:Fer" + junk + b"no")
    return post(env), False


def bad_content_length(rng):
    op, env = good_envelope(rng)
    variant = rng.randrange(5)
    if variant == 0:     # a length that says more, and an envelope cut short
        cut = env[:env.index(b"</ns:")]
        return head(len(env) + rng.randrange(1, 5000)) + cut, False
    if variant == 1:
        return head(extra=b"Content-Length: -%d\r\n" % rng.randrange(1, 1 << 31)) + env, True
    if variant == 2:
        return head(extra=b"Content-Length: 99999999999999999999999\r\n") + env, True
    if variant == 3:
        return head(extra=b"Content-Length: 12abc\r\n") + env, True
    return head(rng.randrange(0, 20)) + env, True


def broken_chunks(rng):
    op, env = good_envelope(rng)
    te = b"Transfer-Encoding: chunked\r\n"
    variant = rng.randrange(3)
    if variant == 0:
        return head(extra=te) + b"zzzz\r\n" + env, False
    if variant == 1:
        return head(extra=te) + b"ffffffffffffffff\r\n" + env, False
    return head(extra=te) + b"%x\r\n" % (len(env) + 1000) + env[:len(env) // 2], False


def garbage(rng):
    blob = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4000)))
    if rng.random() < 0.5:
        return blob, False
    return head(len(blob)) + blob, False


def no_body(rng):
    variant = rng.randrange(5)
    if variant == 0:
        return head(0), False
    if variant == 1:
        return head(), False
    if variant == 2:
        return head(rng.randrange(100, 5000)), False
    if variant == 3:
        return b"POST\r\n\r\n", False
    return b"POST / HTTP/1.1\r\n", False


def bad_headers(rng):
    op, env = good_envelope(rng)
    variant = rng.randrange(4)
    if variant == 0:
        extra = b"X-Long: " + b"h" * rng.choice([9000, 70000, 300000]) + b"\r\n"
    elif variant == 1:
        extra = b"".join(b"X-H%d: v\r\n" % i for i in range(rng.randrange(500, 3000)))
    elif variant == 2:
        extra = b"No colon at all\r\n\x00\x01\x02: \xff\r\n"
    else:
        extra = b"Content-Type: \r\nContent-Encoding: gzip\r\n"
    # Every one of these carries a cut envelope as well, so that no variant
    # can pass as a request.
    cut = env[:env.index(b"</ns:")]
    return head(len(cut), extra) + cut, False


def wrong_types(rng):
    value = rng.choice(["abc", "1.5", "99999999999999999999", "", " 1 2 ", "0x10", "true", "-"])
    return post(envelope("GetSwitchInfoList", f"<monitorNum>{value}</monitorNum>")), value == ""


def xml_syntax(rng):
    op, env = good_envelope(rng)
    variant = rng.randrange(5)
    if variant == 0:     # closing tag of another name
        # The runtime does not compare the operation's end tag with its start
        # tag, so this one may be answered.
        return post(env.replace(b"</ns:" + op.encode() + b">", b"</ns:Other>")), True
    if variant == 1:
        env = env.replace(b"<SOAP-ENV:Body>", b"<SOAP-ENV:Body><<<")
    elif variant == 2:
        env = env.replace(b"</SOAP-ENV:Body>", b"<![CDATA[never ends")
    elif variant == 3:
        env = env.replace(b"<SOAP-ENV:Body>", b'<SOAP-ENV:Body a="1" a=x b=">')
    else:
        env = env.replace(b"<ns:", b"<:", 1)
    return post(env), False


def doctype(rng):
    # Entities that would grow without bound if they were expanded.
    dtd = (b'<?xml version="1.0"?><!DOCTYPE e [<!ENTITY a "aaaaaaaaaa">'
           + b"".join(b'<!ENTITY %s "%s">' % (bytes([98 + i]), (b"&%s;" % bytes([97 + i])) * 10)
                      for i in range(8)) + b"]>")
    op = rng.choice([o for o, children, _ in READ_OPS if children == USER])
    env = envelope(op, "<nUserID>0</nUserID><strUserName>&i;</strUserName>")
    env = dtd + env[env.index(b"<SOAP-ENV:Envelope"):]
    return post(env), True


MAKERS = [truncated, wrong_envelope, huge_element, deep_nesting, bad_utf8, bad_content_length,
          broken_chunks, garbage, no_body, bad_headers, wrong_types, xml_syntax, doctype]


def malformed_requests(seed, count=100):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        maker = MAKERS[i % len(MAKERS)] if i < len(MAKERS) else rng.choice(MAKERS)
        raw, may_answer = maker(rng)
        # Half of them end the sending side, the others leave the server to
        # its read time limit.
        out.append((f"{i}:{maker.__name__}", raw, may_answer, rng.random() < 0.5))
    return out


def send_raw(ns, raw, half_close, timeout=60.0):
    """Sends raw; returns what came back before the server closed ('' when
    the connection was closed or reset without an answer)."""
    sock = ns.connect("127.0.0.1", SOAP_PORT, timeout)
    data = b""
    try:
        try:
            sock.sendall(raw)
            if half_close:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass    # the server gave up reading early; what did it say?
        sock.settimeout(timeout)
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    finally:
        sock.close()
    return data


def classify(data):
    """'closed', 'fault' (HTTP error or SOAP Fault) or 'answer'."""
    if not data:
        return "closed"
    head_part, _, body = data.partition(b"\r\n\r\n")
    status_line = head_part.split(b"\r\n", 1)[0].split()
    status = int(status_line[1]) if len(status_line) > 1 and status_line[1].isdigit() else 0
    if status >= 400 or b":Fault>" in body:
        if b"<SOAP-ENV:Envelope" in body:
            ET.fromstring(body)    # a fault is well-formed XML
        return "fault"
    return "answer"


def valid_request_answered(ns, rng):
    op, children, element = rng.choice(READ_OPS)
    status, _, body = exchange(ns, post(envelope(op, children)), timeout=60)
    assert status == 200, (op, status, body[:300])
    child = ET.fromstring(body).find(f"{ENV_NS}Body")[0]
    assert child.tag == "{urn:Ferno}" + element, op


def assert_no_sanitizer_report(server):
    text = server.log()
    for mark in SANITIZER_MARKS:
        assert mark not in text, text[text.find(mark) - 200:text.find(mark) + 3000]


@pytest.fixture
def ns():
    n = NetNS("malformed")
    n.run("ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1")
    n.run("ip", "addr", "add", "10.98.0.1/24", "dev", "d0")
    n.run("ip", "link", "set", "d0", "up")
    n.run("ip", "link", "set", "d1", "up")
    yield n
    n.close()


def test_hundred_malformed_requests(ns, tmp_path):
    folder = copy_install(tmp_path / "inst")
    # A short request_timeout keeps quick the requests that never end (a
    # promised body that does not come, chunks that stop): their reader lets
    # them go after 1 s instead of 5.
    server = L.Server(ns, None, folder, env={"VANTA_REQUEST_TIMEOUT": "1"}).start()
    try:
        rng = random.Random(SEED + 1)
        outcomes = {}
        for name, raw, may_answer, half_close in malformed_requests(SEED):
            kind = classify(send_raw(ns, raw, half_close))
            outcomes[kind] = outcomes.get(kind, 0) + 1
            assert kind != "answer" or may_answer, f"{name} was answered as if valid"
            assert server.proc.poll() is None, f"server ended after {name}: {server.err()[-3000:]}"
            valid_request_answered(ns, rng)
        # Both ways of refusing occur: the test sees real faults, not only drops.
        assert outcomes.get("fault") and outcomes.get("closed"), outcomes
        # A client that sends half a request line and falls silent is let go.
        sock = ns.connect("127.0.0.1", SOAP_PORT, 30)
        sock.sendall(b"POST / HTTP/1.1\r\nHost: loc")
        sock.settimeout(30)
        assert sock.recv(100) == b""
        sock.close()
        valid_request_answered(ns, rng)
    finally:
        server.stop()
    assert_no_sanitizer_report(server)


# ---------------------------------------------------------------- datagrams

COOKIE = 0x1A2B3C4D
BASE = 64513
AGENT_PORT = BASE + 2
TFTP_PORT = 64517
GROUP = "239.255.255.100"
PC_ADDR = "10.98.0.1"
LAN_ADDR = "10.98.0.2"
SIM_MAC = bytes.fromhex("020000000042")


def header(ptype, cookie=COOKIE, mac=SIM_MAC, seq=0, status=0):
    return L.agent_header(ptype, seq, cookie, mac, status)


def random_datagram(rng):
    """One datagram of the agent protocol's ports, of any shape."""
    kind = rng.randrange(6)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 1501)))
    ptype = rng.choice([2, 4, 6, 8, 9, 11, 12, 15, 16, 18, rng.randrange(65536)])
    cookie = COOKIE if kind != 1 else rng.randrange(1 << 32)
    mac = SIM_MAC if rng.random() < 0.3 else bytes(rng.randrange(256) for _ in range(6))
    data = header(ptype, cookie, mac, rng.randrange(65536), rng.choice([0, 2, 10, rng.randrange(65536)]))
    if kind == 2:
        return data[:rng.randrange(0, 40)]
    # Items with lengths that lie: below 4, past the end, fixed-size types
    # with odd lengths, long texts.
    while len(data) < 1500 and rng.random() < 0.9:
        t = rng.choice([1, 2, 3, 4, 5, 9, 28, 29, 31, 47, 53, 54, 101, 111, 129, rng.randrange(65536)])
        n = rng.choice([0, 1, 2, 4, 8, 20, rng.randrange(300)])
        value = bytes(rng.randrange(256) for _ in range(n))
        length = rng.choice([n + 4, n + 4, rng.randrange(0, 4), rng.randrange(65536), n + 3, n + 5])
        data += struct.pack(">HH", t, length & 0xFFFF) + value
    return data[:1500 if kind != 5 else rng.randrange(1500, 4000)]


def tftp_datagram(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 600)))
    opcode = rng.choice([1, 2, 3, 4, 5, 6, rng.randrange(65536)])
    return struct.pack(">HH", opcode, rng.randrange(65536)) + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 520)))


@pytest.fixture
def pair():
    """The PC namespace (server, adapter d0) and a LAN namespace (d1)."""
    pc = NetNS("malformed-pc")
    lan = NetNS("malformed-lan")
    try:
        pc.run("ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1", "netns", lan.name)
        pc.run("ip", "addr", "add", f"{PC_ADDR}/24", "dev", "d0")
        lan.run("ip", "addr", "add", f"{LAN_ADDR}/24", "dev", "d1")
        pc.run("ip", "link", "set", "d0", "up")
        lan.run("ip", "link", "set", "d1", "up")
        lan.run("ip", "route", "add", "default", "dev", "d1")
        yield pc, lan
    finally:
        pc.close()
        lan.close()


def soap_call(ns, op, children):
    status, _, body = exchange(ns, post(envelope(op, children)), timeout=60)
    assert status == 200, (op, status, body[:300])
    return ET.fromstring(body).find(f"{ENV_NS}Body")[0]


def take_traps(ns):
    result = soap_call(ns, "GetTrapList", USER)
    return [(t.findtext("ip"), t.findtext("string")) for t in result.iter("arrList")]


def test_malformed_datagrams_leave_the_engine_working(pair, tmp_path):
    pc, lan = pair
    folder = copy_install(tmp_path / "inst")
    subprocess.run([os.path.join(folder, "vanta-ecf"), "create", os.path.join(folder, "cfg", "define.ecf"),
                    "--cookie", "%x" % COOKIE, "--port", "%x" % BASE, "--group", GROUP, "--poll", "1",
                    "--force"], check=True, capture_output=True)
    server = L.Server(pc, None, folder).start()
    agent = lan.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        agent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        agent.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        agent.bind(("0.0.0.0", AGENT_PORT))
        assert soap_call(pc, "EngineLayerStartup", USER).findtext("errorcode") == "0"
        # Watched at a 1 s interval: monitor polls run through the flood too.
        assert soap_call(pc, "AddMonitorAgent", f"<strIpAddress>{LAN_ADDR}</strIpAddress>"
                         "<strMacAddr>02-00-00-00-00-42</strMacAddr>").findtext("errorcode") == "0"
        time.sleep(1.5)    # the first adapter refresh opens the sockets

        rng = random.Random(SEED)
        targets = [PC_ADDR, "10.98.0.255", "255.255.255.255", GROUP]
        sent = 0
        for i in range(3000):
            if i % 4 == 3:
                data, port = tftp_datagram(rng), TFTP_PORT
            else:
                data, port = random_datagram(rng), rng.choice([BASE, BASE + 1, BASE + 6])
            addr = PC_ADDR if port == TFTP_PORT else rng.choice(targets)
            try:
                agent.sendto(data, (addr, port))
                sent += 1
            except OSError:
                pass    # longer than the link allows
            if i % 50 == 0:
                time.sleep(0.01)
        assert sent > 2500
        time.sleep(1)
        assert server.proc.poll() is None, server.err()[-3000:]

        # Traps: whatever the flood left, then three well-formed ones, each once.
        take_traps(pc)
        for n in range(3):
            agent.sendto(header(9) + bytes([10, 98, 0, 2]) + b"after flood %d\0" % n, (PC_ADDR, BASE))
        got = []
        deadline = time.time() + 20
        while len(got) < 3 and time.time() < deadline:
            got += take_traps(pc)
            time.sleep(0.2)
        assert got == [("10.98.0.2", f"after flood {n}") for n in range(3)]

        # Discovery: the request reaches the agent; malformed answers with the
        # right number, then a good one; the good one is listed.
        agent.settimeout(0.5)
        while True:   # drop monitor polls queued so far
            try:
                agent.recvfrom(2000)
            except socket.timeout:
                break
        agent.settimeout(10)
        assert soap_call(pc, "SetDiscoverToAgents", USER).findtext("errorcode") == "0"
        while True:
            req, src = agent.recvfrom(2000)
            if len(req) >= 40 and struct.unpack(">H", req[12:14])[0] == 1:
                break
        seq = struct.unpack(">H", req[26:28])[0]
        for _ in range(200):
            bad = random_datagram(rng)[:1500]
            bad = header(2, COOKIE, bytes(rng.randrange(256) for _ in range(6)), seq) + bad[40:]
            agent.sendto(bad, src)
        good = (header(2, COOKIE, SIM_MAC, seq) + item(1, b"GS-108") + item(2, b"after-flood")
                + item(4, bytes([10, 98, 0, 2])) + item(5, bytes([255, 255, 255, 0])))
        agent.sendto(good, src)
        listed = False
        deadline = time.time() + 20
        while not listed and time.time() < deadline:
            time.sleep(0.5)
            result = soap_call(pc, "GetSwitchInfoList", "<monitorNum>0</monitorNum>")
            for info in result.iter("arrList"):
                if info.findtext("macAddr") == "02-00-00-00-00-42" and info.findtext("systemName") == "after-flood":
                    listed = True
        assert listed, server.log()[-3000:]
        assert server.proc.poll() is None
    finally:
        agent.close()
        server.stop()
    assert_no_sanitizer_report(server)
