"""The SOAP/HTTP host and the push channel, against the real binary over TCP."""
import os
import socket
import time
import xml.etree.ElementTree as ET

import pytest

import lab as L
from lab import PUSH_PORT, SOAP_PORT, copy_install, have_root_and_ip
from soap import envelope, exchange, post, read_answer

pytestmark = pytest.mark.skipif(not have_root_and_ip(), reason="needs root and iproute2")

ENV_NS = "{http://schemas.xmlsoap.org/soap/envelope/}"


@pytest.fixture
def ns():
    with L.one_adapter_ns("host") as n:
        yield n


@pytest.fixture
def host_server(ns, tmp_path):
    s = L.Server(ns, None, copy_install(tmp_path / "inst")).start()
    yield s
    s.stop()


def body_child(body):
    root = ET.fromstring(body)
    return root.find(f"{ENV_NS}Body")[0]


def local(tag):
    return tag.split("}")[-1]


def call(ns, op, children_xml="", ns_uri="urn:Ferno", extra=""):
    status, headers, body = exchange(ns, post(envelope(op, children_xml, ns_uri), extra=extra))
    return status, body_child(body)


def get(ns, path):
    return exchange(ns, f"GET {path} HTTP/1.1\r\nHost: localhost:{SOAP_PORT}\r\n\r\n".encode())


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def test_static_files(ns, host_server):
    js = os.path.join(host_server.folder, "tools/js_client")
    write(f"{js}/index.html", b"<html>page</html>")
    write(f"{js}/jquery.js", b"/* jquery */")
    with open(os.path.join(host_server.folder, "Device.wsdl"), "rb") as f:
        wsdl = f.read()
    cases = [
        ("/tools/js_client/index.html", b"<html>page</html>"),
        ("/Device.cgi?wsdl", wsdl),
        ("/Device.wsdl", wsdl),
        ("/lib/jquery.js?x=index.html", b"/* jquery */"),
        ("/favicon.ico", b" <HTML> SOAP method should be post. </HTML> "),
    ]
    for path, expected in cases:
        status, headers, body = get(ns, path)
        assert (path, status) == (path, 200)
        assert headers["content-type"] == "text/html; charset=utf-8", path
        assert body == expected, path
    assert b"urn:Ferno" in wsdl
    # The server's own address leads to the page.
    for path in ("/", "/?x=1"):
        status, headers, body = get(ns, path)
        assert status == 200 and headers["content-type"] == "text/html; charset=utf-8", path
        assert b'http-equiv="refresh" content="0; url=/tools/js_client/index.html"' in body, body


def test_static_file_edge_cases(ns, host_server):
    index = os.path.join(host_server.folder, "tools/js_client/index.html")
    cases = [
        ("missing", None, 200, b" <HTML> the file not exist. </HTML> "),
        ("longer than 512000", b"a" * 512000 + b"b" * 100, 200, b"a" * 512000),
        ("zero byte", b"before\0after", 200, b"before"),
        ("CR LF read as text", b"one\r\ntwo\x1athree", 200, b"one\ntwo"),
        ("read-only", b"ro", 200, b"ro"),
        ("empty", b"", 202, b""),
    ]
    for name, content, status_expected, expected in cases:
        if os.path.exists(index):
            os.chmod(index, 0o644)
            os.unlink(index)
        if content is not None:
            write(index, content)
            if name == "read-only":
                os.chmod(index, 0o444)
        status, _, body = get(ns, "/tools/js_client/index.html")
        assert (name, status) == (name, status_expected)
        assert body == expected, name
    assert "ERR: file" in host_server.log()


def test_faults_then_next_connection_served(ns, host_server):
    status, child = call(ns, "NoSuchOperation")
    assert status == 500 and local(child.tag) == "Fault"
    assert "NoSuchOperation" in child.findtext("faultstring")
    status, child = call(ns, "GetSwitchInfoList", "<monitorNum>0</monitorNum>", ns_uri="urn:Other")
    assert status == 500 and local(child.tag) == "Fault"
    status, child = call(ns, "GetSwitchInfoList", "<monitorNum>0</monitorNum>")
    assert status == 200 and local(child.tag) == "SwitchInfoList"


def test_two_requests_on_one_connection_get_one_answer(ns, host_server):
    req = post(envelope("GetRefreshTime", "<nUserID>0</nUserID><strUserName>a</strUserName>"))
    sock = ns.connect("127.0.0.1", SOAP_PORT)
    sock.sendall(req + req)
    status, _, body = read_answer(sock)
    sock.close()
    assert status == 200
    assert body.count(b"GetRefreshTimeResponse>") == 2   # one element: open and close tag


@pytest.mark.parametrize("extra,allowed", [
    ("Origin: http://evil.example\r\n", False),
    ("Origin: null\r\n", False),
    (f"Origin: http://localhost:{SOAP_PORT}\r\n", True),
    # Any name of this machine, at any port and by either scheme: the page
    # may be reached through a proxy or over HTTPS.
    ("Origin: https://127.0.0.1:8443\r\n", True),
    ("Origin: http://[::1]\r\n", True),
    ("Origin: http://localhost.evil.example\r\n", False),
    ("", True),
])
def test_foreign_origins_are_refused(ns, host_server, extra, allowed):
    status, _, body = exchange(ns, post(envelope("GetRefreshTime", ""), extra=extra))
    assert (status == 200) == allowed
    if not allowed:
        assert status == 403


def test_foreign_host_is_refused_on_loopback(ns, host_server):
    req = envelope("GetRefreshTime", "")
    raw = (f"POST / HTTP/1.1\r\nHost: rebound.example:{SOAP_PORT}\r\nContent-Type: text/xml\r\n"
           f"Content-Length: {len(req)}\r\n\r\n").encode() + req
    status, _, _ = exchange(ns, raw)
    assert status == 403


SWITCH = ("<switchInfo><productName>GS</productName><systemName>n</systemName><agentIpAddr>10.99.0.50</agentIpAddr>"
          "<agentNetmask>255.255.255.0</agentNetmask><macAddr>02-00-00-00-00-50</macAddr></switchInfo>")
USER = "<nUserID>0</nUserID><strUserName>admin</strUserName>"
# (operation, request children, response element, response children in order); None: a fault.
OPERATIONS = [
    ("EngineLayerStartup", USER, "EngineLayerStartupResponse", ["errorcode"]),
    ("GetSwitchInfoList", "<monitorNum>0</monitorNum>", "SwitchInfoList", ["nErrorCode", "nSwitchNum"]),
    ("SetDiscoverToAgents", USER, "SetDiscoverToAgentsResponse", ["errorcode"]),
    ("GetReqXmlList", "", "ReqXmlList", ["nErrorCode", "nNum", "ReqXml"]),
    ("GetReqXmlFile", "<strXmlName>discover.req.xml</strXmlName>", "GetReqXmlFileResponse", ["strXmlContent"]),
    ("SetUtilityGroupInterval", "<groupInterval>120</groupInterval>", "SetUtilityGroupIntervalResponse", ["errorcode"]),
    ("GetUtilityGroupInterval", USER, "GetUtilityGroupIntervalResponse", ["groupInterval"]),
    ("SetRefreshTime", "<monitorPollingInterval>15</monitorPollingInterval>", "SetRefreshTimeResponse", ["errorcode"]),
    ("GetRefreshTime", USER, "GetRefreshTimeResponse", ["monitorPollingInterval"]),
    ("GetRefreshTimeEx", USER, "GetRefreshTimeExResponse", ["monitorPollingInterval"]),
    ("SetTrapHwnd", USER, "SetTrapHwndResponse", ["errorcode"]),
    ("GetTrapList", USER, "TrapList", ["nErrorCode", "nTrapNum"]),
    ("AddMonitorAgent", "<strIpAddress>10.99.0.60</strIpAddress><strMacAddr></strMacAddr>",
     "AddMonitorAgentResponse", ["errorcode"]),
    ("GetMonitorStatus", "<monitorNum>1</monitorNum>", "MonitorList", ["nErrorCode", "nMonitorNum", "arrList"]),
    ("DelMonitorAgent", "<strIpAddress>10.99.0.60</strIpAddress>", "DelMonitorAgentResponse", ["errorcode"]),
    ("AddUpgradeAgent", "", "AddUpgradeAgentResponse", ["errorcode"]),
    ("SetFwFilePath", "<strFwFilePath>/nonexistent/fw.bin</strFwFilePath><strUpType>image</strUpType>"
     "<strEncryptKey>k</strEncryptKey><intFileSize>10</intFileSize>", "SetFwFilePathResponse", ["errorcode"]),
    ("StartUpgrade", USER, None, None),
    ("EndUpgrade", USER, "EndUpgradeResponse", ["errorcode"]),
    ("GetUpgradeStatus", "<strMacAddr>02-00-00-00-00-50</strMacAddr>", None, None),
    ("GetUpgradingAgent", USER, "UpgradeAddr", ["strMacAddr", "strIpAddr"]),
    ("SetDeviceCfg", SWITCH + "<operate>0</operate>", "SetDeviceCfgResponse", ["errorcode"]),
    ("GetOperateResult", USER, "OperateList", ["nOperateNum"]),
    ("SaveFile", "<filepath>list.cfg</filepath>", "SaveFileResponse", ["errorcode"]),
    ("SaveFileAs", "<nUserID>0</nUserID><username>a</username>", "SaveFileAsResponse", ["errorcode"]),
    ("LoadFile", "<filepath>list.cfg</filepath>", "MonitorList", ["nErrorCode", "nMonitorNum"]),
    ("AddUpgradeAgentEx", "<macAddr>02-00-00-00-00-51</macAddr><password>p</password>", None, None),
    ("SetDeviceCfgEx", "<macAddr>02-00-00-00-00-51</macAddr><operate>0</operate>", None, None),
]


def test_every_operation_answers_with_its_element(ns, host_server):
    assert len(OPERATIONS) + 1 == 29   # GSoapClose is the 29th, below
    for op, children, element, fields in OPERATIONS:
        status, child = call(ns, op, children)
        if element is None:
            assert (op, status, local(child.tag)) == (op, 500, "Fault")
            assert child.findtext("faultstring") == "Error -1", op
            continue
        assert (op, status, local(child.tag)) == (op, 200, element)
        assert child.tag == "{urn:Ferno}" + element
        assert [local(c.tag) for c in child] == fields, op
    # GSoapClose ends the server with exit code 0 and sends no response.
    sock = ns.connect("127.0.0.1", SOAP_PORT)
    sock.sendall(post(envelope("GSoapClose", "<nUserID>0</nUserID><username>a</username>")))
    _, _, body = read_answer(sock)
    assert body == b""
    assert host_server.proc.wait(10) == 0


def test_busy_port_ends_with_warning(ns, tmp_path):
    holder = ns.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", SOAP_PORT))
    holder.listen(1)
    try:
        s = L.Server(ns, None, copy_install(tmp_path / "busy")).start(wait=False)
        assert s.proc.wait(10) == 255
        assert "Soap port has been occupied." in s.err()
        with pytest.raises(ConnectionRefusedError):
            ns.connect("127.0.0.1", PUSH_PORT, 2).close()
    finally:
        holder.close()


def read_words(sock, count, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while data.count(b"\0") < count:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\0")[:count]


def test_push_channel_words(ns, host_server):
    first = ns.connect("127.0.0.1", PUSH_PORT)
    first.sendall(b"hello")
    host_server.wait_for_log("Recive packet OK from 127.0.0.1: hello")
    # One front end at a time: a second is refused while the first is served
    # (tests/e2e/test_push.py takes the channel through its other cases).
    with pytest.raises(ConnectionRefusedError):
        ns.connect("127.0.0.1", PUSH_PORT, 2).close()
    sock = ns.connect("127.0.0.1", SOAP_PORT)
    sock.sendall(post(envelope("GSoapClose", "")))
    assert read_words(first, 1) == [b"app_exit"]
    assert host_server.proc.wait(10) == 0
    sock.close()
    first.close()


def test_idle_connection_does_not_hold_the_server(ns, tmp_path):
    s = L.Server(ns, None, copy_install(tmp_path / "idle"), env={"VANTA_IO_TIMEOUT": "2"}).start()
    try:
        idle = ns.connect("127.0.0.1", SOAP_PORT)
        start = time.time()
        status, child = call(ns, "GetRefreshTime", USER)
        assert status == 200
        assert time.time() - start < 6
        idle.close()
    finally:
        s.stop()
