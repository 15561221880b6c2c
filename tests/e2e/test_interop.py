"""Clients generated from the served Device.wsdl, used unmodified: zeep and
Node's soap package call all 29 operations against the real server in the
lab, get every repeated element back as a list, and the answers keep their
bytes. The description's check in the build is tested on altered copies.

Run (as root): VANTA_BUILD_DIR=<build> /usr/bin/python3 -m pytest tests/e2e/test_interop.py
"""
import os
import re
import subprocess
import sys
import time

import pytest

import lab as L
import soap
from interop_clients import FRONTS, install_node_client

CHECK = os.path.join(L.REPO, "cmake", "served_wsdl.py")
DEVICE_H = os.path.join(L.REPO, "server", "service", "Device.h")
SERVED = L.build_path("Device.wsdl")
DISPATCHER = L.build_path("generated", "Device.wsdl")

SIM1, SIM2 = "02:00:00:00:00:01", "02:00:00:00:00:02"
MAC1, MAC2 = "02-00-00-00-00-01", "02-00-00-00-00-02"
IP1, IP2 = "10.77.1.100", "10.77.1.101"
USER = {"nUserID": 0, "strUserName": "admin"}
TEMPLATES = {"one.req.xml": "<get>one</get>", "two.req.xml": "<get>two</get>"}
LIST_FILE = "interop.cfg"

# zeep 4.2 imports the cgi module, which Python 3.11 warns about.
pytestmark = pytest.mark.filterwarnings("ignore:'cgi' is deprecated:DeprecationWarning")


@pytest.fixture(scope="session")
def node_client(lab):
    """The Node client's package, installed once a session (after the lab,
    so that a run without root skips before it)."""
    install_node_client()


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# ---- the check in the build

def _drop_port_operation(text, name):
    start = text.index("<portType")
    op = re.compile(rf'\s*<operation name="{name}">.*?</operation>', re.S)
    return text[:start] + op.sub("", text[start:], count=1)


def _swap_first_children(text, op):
    """The first two children of op's request element, the other way round."""
    lines = text.split("\n")
    i = next(n for n, line in enumerate(lines) if f"<!-- ns__{op}::" in line)
    lines[i], lines[i + 1] = lines[i + 1], lines[i]
    return "\n".join(lines)


SERVED_CHANGES = [
    ("a list no longer repeats", lambda t: t.replace(
        'name="arrList" type="ns:SwitchInfo" minOccurs="0" maxOccurs="unbounded"',
        'name="arrList" type="ns:SwitchInfo" minOccurs="0" maxOccurs="1"'), "type SwitchInfoList"),
    ("a member renamed", lambda t: t.replace('name="newPasseord"', 'name="newPassword"', 1), "type SwitchInfo"),
    ("an operation missing", lambda t: _drop_port_operation(t, "GSoapClose"), "operations differ"),
    ("request children reordered", lambda t: _swap_first_children(t, "SetDiscoverToAgents"),
     "SetDiscoverToAgents request"),
    ("a type changed", lambda t: re.sub(r'(<element name="GetRefreshTimeResponse">.*?)xsd:unsignedInt',
                                        r"\1xsd:int", t, count=1, flags=re.S), "GetRefreshTime answer"),
    ("rpc style", lambda t: t.replace('style="document"', 'style="rpc"'), "not document style"),
    ("encoded bodies", lambda t: t.replace('use="literal"', 'use="encoded"', 1), "not literal"),
]


def run_check(header, served):
    return subprocess.run([sys.executable, CHECK, "--check", header, DISPATCHER, served],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def test_build_check_refuses_a_description_that_disagrees(tmp_path):
    ok = run_check(DEVICE_H, SERVED)
    assert ok.returncode == 0 and "29 operations agree" in ok.stdout, ok.stdout
    original = read(SERVED)
    for name, change, reason in SERVED_CHANGES:
        altered = change(original)
        assert altered != original, name
        path = tmp_path / "Device.wsdl"
        path.write_text(altered, encoding="utf-8")
        out = run_check(DEVICE_H, str(path))
        assert (name, out.returncode) == (name, 1), out.stdout
        assert reason in out.stdout, (name, out.stdout)


def test_build_check_refuses_a_declaration_the_description_lacks(tmp_path):
    header = tmp_path / "Device.h"
    header.write_text(read(DEVICE_H).replace("    std::string ip;\n", "    std::string ip;\n    int port;\n"),
                      encoding="utf-8")
    out = run_check(str(header), SERVED)
    assert out.returncode == 1 and "type TrapInfo" in out.stdout, out.stdout


def test_generation_stops_when_the_style_lines_change(tmp_path):
    header = tmp_path / "Device.h"
    header.write_text(read(DEVICE_H).replace("service style: rpc", "service style:  rpc"), encoding="utf-8")
    out = subprocess.run([sys.executable, CHECK, "soapcpp2", "/usr/share/gsoap/import", str(header),
                          DISPATCHER, str(tmp_path / "out")],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert out.returncode == 1 and "expected the line" in out.stdout, out.stdout
    assert not os.path.exists(tmp_path / "out" / "Device.wsdl")


# ---- clients built from the served description

def declared_operations():
    return sorted(re.findall(r"^int ns__(\w+)\(", read(DEVICE_H), re.M))


@pytest.mark.parametrize("kind", sorted(FRONTS))
def test_clients_build_from_both_addresses(kind, node_client, server_factory):
    server = server_factory()
    assert len(declared_operations()) == 29
    for path in ("/Device.wsdl", "/Device.cgi?wsdl"):
        front = FRONTS[kind](server.lab, f"http://127.0.0.1:{L.SOAP_PORT}{path}")
        try:
            assert front.operations == declared_operations(), path
            answer = front.call("GetRefreshTime", USER)
            assert answer.fault is None and re.fullmatch(r"\d+", answer.value), path
        finally:
            front.close()


# ---- all 29 operations, with two or more items in every list

def two_switches(v, ctx):
    assert v["nErrorCode"] == "0" and v["nSwitchNum"] == "2"
    assert sorted(s["macAddr"] for s in v["arrList"]) == [MAC1, MAC2]
    ctx["switches"] = {s["macAddr"]: s for s in v["arrList"]}


def two_templates(v, ctx):
    assert (v["nErrorCode"], v["nNum"]) == ("0", "2")
    assert sorted(v["ReqXml"]) == sorted(TEMPLATES)


def two_traps(v, ctx):
    assert (v["nErrorCode"], v["nTrapNum"]) == ("0", "2")
    assert [(t["ip"], t["string"]) for t in v["arrList"]] == [(IP1, "link down"), (IP2, "port 7 up")]


def watched(count):
    def check(v, ctx):
        assert (v["nErrorCode"], v["nMonitorNum"]) == ("0", str(count))
        assert isinstance(v["arrList"], list) and len(v["arrList"]) == count
        assert sorted(m["monitorInfo"]["agentIpAddr"] for m in v["arrList"]) == [IP1, IP2][:count]
    return check


def two_operations(v, ctx):
    assert v["nOperateNum"] == "2"
    assert [(o["operate"], o["result"]) for o in v["arrList"]] == [("0", "0"), ("0", "0")]
    assert sorted(o["agentInfo"]["systemName"] for o in v["arrList"]) == ["renamed-1", "renamed-2"]


def queued(v, ctx):
    # A switch in the list has a record; one that is not is a fault (below).
    assert (v["isupgrading"], v["upgradeStatus"], v["transmitedSize"]) == ("0", "0", "0"), v


def upgrading_one_of_ours(v, ctx):
    assert v["strMacAddr"] in (MAC1, MAC2)


def well_formed(v, ctx):
    assert v is not None and re.fullmatch(r"\d+", v)


def switch_args(ctx, mac, **changes):
    """A listed switch as the client handed it over, sent back changed; empty
    texts come back from a client as nothing and go out as empty texts."""
    info = {k: ("" if v is None else v) for k, v in ctx["switches"][mac].items()}
    info.update(changes)
    return info


def cfg_ex_args(ctx):
    from devcfg_helpers import CFG_EX_FIELDS
    info = switch_args(ctx, MAC2, systemName="renamed-2")
    return {k: (0 if k == "operate" else info[k]) for k in CFG_EX_FIELDS}


FAULT = "a SOAP fault"


# Lab actions between the calls: the simulated switches and the clock.
def wait_discovered(ctx):
    from soap import discover_until
    discover_until(ctx["server"], [MAC1, MAC2])


def send_two_traps(ctx):
    for mac, text in ((SIM1, "link down"), (SIM2, "port 7 up")):
        assert ctx["sim"].cmd(f"trap {mac} {text}")["sent"] == 1
        time.sleep(0.1)
    time.sleep(1)


def wait_both_renamed(ctx):
    from monitor_helpers import wait_until
    sim = ctx["sim"]
    wait_until(lambda: [sim.show(m)["desc"]["systemName"] for m in (SIM1, SIM2)] == ["renamed-1", "renamed-2"],
               what="both switches renamed")
    time.sleep(1)


# (operation, arguments, expected value or check(value, ctx), answer compared
# byte for byte with the one a hand-written request gets); a bare function is
# a lab action. The order is a front end's day: start, find, watch, configure,
# upgrade, close.
STEPS = [
    ("EngineLayerStartup", USER, "0", False),
    ("SetUtilityGroupInterval", {"groupInterval": 120}, "0", True),
    ("GetUtilityGroupInterval", USER, "120", True),
    ("SetRefreshTime", {"monitorPollingInterval": 15}, "0", True),
    ("GetRefreshTime", USER, "15", True),
    ("GetRefreshTimeEx", USER, "15", True),
    ("SetDiscoverToAgents", USER, "0", False),
    wait_discovered,
    ("GetSwitchInfoList", {"monitorNum": 0}, two_switches, True),
    ("GetReqXmlList", {}, two_templates, True),
    ("GetReqXmlFile", {"strXmlName": "two.req.xml"}, TEMPLATES["two.req.xml"], True),
    ("SetTrapHwnd", USER, "0", True),
    send_two_traps,
    ("GetTrapList", USER, two_traps, False),
    ("AddMonitorAgent", {"strIpAddress": IP1, "strMacAddr": MAC1}, "0", False),
    ("AddMonitorAgent", {"strIpAddress": IP2, "strMacAddr": MAC2}, "0", False),
    ("GetMonitorStatus", {"monitorNum": 2}, watched(2), False),
    ("SaveFile", {"filepath": LIST_FILE}, "0", True),
    ("DelMonitorAgent", {"strIpAddress": IP2}, "0", False),
    ("GetMonitorStatus", {"monitorNum": 1}, watched(1), False),
    ("LoadFile", {"filepath": LIST_FILE}, watched(2), False),
    ("SaveFileAs", {"nUserID": 0, "username": "admin"}, well_formed, False),
    ("SetDeviceCfg", lambda ctx: {"switchInfo": switch_args(ctx, MAC1, systemName="renamed-1"), "operate": 0},
     "0", False),
    ("SetDeviceCfgEx", cfg_ex_args, "0", False),
    wait_both_renamed,
    ("GetOperateResult", USER, two_operations, False),
    # A new image empties the upgrade list: it comes first.
    ("SetFwFilePath", lambda ctx: {"strFwFilePath": ctx["firmware"], "strUpType": "firmware",
                                   "strEncryptKey": "", "intFileSize": 4096}, "0", False),
    ("AddUpgradeAgent", lambda ctx: {"vecSwitchInfo": [switch_args(ctx, MAC1), switch_args(ctx, MAC2)]},
     "0", False),
    ("GetUpgradeStatus", {"strMacAddr": MAC1}, queued, False),
    ("GetUpgradeStatus", {"strMacAddr": MAC2}, queued, False),
    ("GetUpgradeStatus", {"strMacAddr": "02-00-00-00-00-09"}, FAULT, True),
    ("AddUpgradeAgentEx", {"macAddr": MAC1, "password": "admin", "strUpType": "", "strEncryptKey": "",
                           "intFileSize": 0}, well_formed, False),
    ("StartUpgrade", USER, "0", False),
    ("GetUpgradingAgent", USER, upgrading_one_of_ours, False),
    ("EndUpgrade", USER, "0", False),
]


def hand_written_answer(server, op, args):
    """The answer's bytes for the same call written by hand, as the page sends it."""
    return soap.exchange(server.lab.pc, soap.http_request(soap.envelope(op, list(args.items()))), timeout=30)[2]


@pytest.mark.parametrize("kind,path", [("zeep", "/Device.wsdl"), ("node", "/Device.cgi?wsdl")])
def test_every_operation_from_a_generated_client(kind, path, node_client, lab, sim_factory, server_factory,
                                                 tmp_path):
    sim = sim_factory(args=["--count", "2"])
    folder = tmp_path / "inst"
    os.makedirs(folder / "auto")
    for name, text in TEMPLATES.items():
        (folder / "auto" / name).write_text(text)
    os.makedirs(folder / "firmware")
    firmware = folder / "firmware" / "fw.bin"
    firmware.write_bytes(bytes(range(256)) * 16)
    server = server_factory(folder=str(folder))
    ctx = {"sim": sim, "server": server, "firmware": str(firmware)}

    front = FRONTS[kind](lab, f"http://127.0.0.1:{L.SOAP_PORT}{path}")
    called = set()
    try:
        for step in STEPS:
            if callable(step):
                step(ctx)
                continue
            op, args, expected, same_bytes = step
            args = args(ctx) if callable(args) else args
            answer = front.call(op, args)
            if expected is FAULT:
                assert (op, answer.fault) == (op, "Error -1")
            elif callable(expected):
                assert answer.fault is None, (op, answer.fault)
                expected(answer.value, ctx)
            else:
                assert (op, answer.fault, answer.value) == (op, None, expected)
            if same_bytes:
                assert answer.raw == hand_written_answer(server, op, args), op
            called.add(op)
        # The last operation ends the server; it sends no answer.
        answer = front.call("GSoapClose", {"nUserID": 0, "username": "admin"})
        assert answer.value is None and answer.fault is not None
        assert server.proc.wait(10) == 0
        called.add("GSoapClose")
    finally:
        front.close()
    assert sorted(called) == declared_operations() == front.operations


# ---- the examples of the README, as a user runs them beside the server

@pytest.mark.parametrize("program", [["/usr/bin/python3", "list_switches.py"], ["node", "list_switches.js"]])
def test_examples_list_the_switches(program, node_client, lab, sim_factory, server_factory):
    from soap import discover_until, start_engine
    sim_factory(args=["--count", "2"])
    server = server_factory()
    start_engine(server)
    discover_until(server, [MAC1, MAC2])
    out = L.ns_run(lab.pc, program, cwd=os.path.join(L.REPO, "tests", "interop"),
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    assert out.returncode == 0, out.stdout
    lines = out.stdout.splitlines()
    assert lines[0] == "2 switches", out.stdout
    assert sorted(line.split()[:2] for line in lines[1:]) == [[MAC1, IP1], [MAC2, IP2]]
