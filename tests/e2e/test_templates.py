"""Request templates under auto/, through SOAP."""
import os
import xml.etree.ElementTree as ET

import pytest

import lab as L
from lab import NetNS, copy_install, have_root_and_ip
from soap import envelope, exchange, post

pytestmark = pytest.mark.skipif(not have_root_and_ip(), reason="needs root and iproute2")
ENV = "{http://schemas.xmlsoap.org/soap/envelope/}"


@pytest.fixture
def templates_server(tmp_path):
    """A server whose auto/ holds the templates below; yields (namespace, server)."""
    ns = NetNS("templates")
    try:
        yield from _server(ns, tmp_path)
    finally:
        ns.close()


def _server(ns, tmp_path):
    folder = copy_install(tmp_path / "inst")
    auto = os.path.join(folder, "auto")
    for name in os.listdir(auto):
        os.unlink(os.path.join(auto, name))
    os.makedirs(os.path.join(auto, "sub"))
    files = {
        "one.req.xml": b"<a>1</a>\r\n<b>2</b>\r\n",
        "two.req.xml": b"",
        "three.req.xml": b"caf\xe9",           # legacy code page
        "a.xml": b"not a template",
        # The suffix is matched whatever its case, as where templates come from.
        "X.REQ.XML": b"<upper/>",
        "a.Req.Xml": b"<mixed/>",
        "b.req.xml.bak": b"not a template",
        "c.reqxml": b"not a template",
        "sub/x.req.xml": b"<sub/>",
    }
    for name, data in files.items():
        with open(os.path.join(auto, name), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "secret.req.xml"), "wb") as f:
        f.write(b"outside")
    s = L.Server(ns, None, folder).start()
    try:
        yield ns, s
    finally:
        s.stop()


def call(ns, op, children):
    status, _, body = exchange(ns, post(envelope(op, children)))
    return status, ET.fromstring(body).find(f"{ENV}Body")[0]


def test_list_names_only_templates(templates_server):
    ns, _ = templates_server
    status, el = call(ns, "GetReqXmlList", "")
    assert status == 200
    assert el.findtext("nNum") == "5"
    assert sorted(e.text for e in el.findall("ReqXml")) == \
        ["X.REQ.XML", "a.Req.Xml", "one.req.xml", "three.req.xml", "two.req.xml"]


@pytest.mark.parametrize("name,content", [
    ("one.req.xml", "<a>1</a>\n<b>2</b>\n"),
    ("two.req.xml", ""),
    ("three.req.xml", "café"),
    ("sub/x.req.xml", "<sub/>"),
    ("X.REQ.XML", "<upper/>"),
])
def test_read_template(templates_server, name, content):
    ns, _ = templates_server
    status, el = call(ns, "GetReqXmlFile", f"<strXmlName>{name}</strXmlName>")
    assert status == 200
    assert (el.findtext("strXmlContent") or "") == content


@pytest.mark.parametrize("name", ["../secret.req.xml", "sub/../../secret.req.xml", "/etc/passwd",
                                  "missing.req.xml", "sub", ""])
def test_names_outside_auto_fail(templates_server, name):
    ns, s = templates_server
    status, el = call(ns, "GetReqXmlFile", f"<strXmlName>{name}</strXmlName>")
    assert status == 500 and el.tag.endswith("Fault")
    assert f"open auto/{name} error." in s.log()


def test_no_templates_is_a_fault(templates_server):
    ns, s = templates_server
    auto = os.path.join(s.folder, "auto")
    for name in ("one.req.xml", "two.req.xml", "three.req.xml", "X.REQ.XML", "a.Req.Xml"):
        os.unlink(os.path.join(auto, name))
    status, el = call(ns, "GetReqXmlList", "")
    assert status == 500
    assert "find auto/*.req.xml error." in s.log()
