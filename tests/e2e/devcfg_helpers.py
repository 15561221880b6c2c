"""Service calls of the device-configuration tests: start the engine, find
switches, start operations with SetDeviceCfgEx and collect their results."""
import json
import os
import time

import lab
import soap


def _contract_names(names):
    """Element names of a contract list ("name:form" entries)."""
    return tuple(entry.split(":")[0] for entry in names)


with open(os.path.join(lab.REPO, "web", "contract.json"), encoding="utf-8") as _f:
    CONTRACT = json.load(_f)

# The request elements of SetDeviceCfgEx in their contract order, as the
# page's contract gives them.
CFG_EX_FIELDS = _contract_names(CONTRACT["operations"]["SetDeviceCfgEx"])


def service_mac(sim_mac):
    """The service's MAC text (upper case, "-") of a simulator MAC."""
    return sim_mac.replace(":", "-").upper()


def start_engine(server):
    r = server.call("EngineLayerStartup", [("nUserID", 0), ("strUserName", "")])
    assert soap.text(r, "errorcode") == "0", server.log()[-2000:]


def switch_list(server, monitor_num=0):
    """GetSwitchInfoList as a list of dicts (element name -> text)."""
    # The response element is the SwitchInfoList itself.
    r = server.call("GetSwitchInfoList", [("monitorNum", monitor_num)])
    return [soap.children(e) for e in r if soap.local(e.tag) == "arrList"]


def discover(server, macs, monitor_num=0, timeout=20):
    """Discovers until every MAC (service form) is listed; returns mac -> info."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            server.call("SetDiscoverToAgents", [("nUserID", 0), ("strUserName", "")])
        except soap.SoapFault:
            pass   # no socket yet: the first adapter refresh has not finished
        time.sleep(0.5)
        found = {s["macAddr"]: s for s in switch_list(server, monitor_num)}
        if all(m in found for m in macs):
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"switches {macs} not discovered; listed: {sorted(found)}")


def set_cfg_ex(server, info, operate, **changes):
    """SetDeviceCfgEx with every element taken from info (a listed SwitchInfo),
    changed by the keyword arguments. Raises soap.SoapFault on a fault."""
    values = dict(info)
    values.update(changes)
    values["operate"] = operate
    params = [(name, values.get(name)) for name in CFG_EX_FIELDS]
    r = server.call("SetDeviceCfgEx", params)
    return soap.text(r, "errorcode")


def operate_results(server):
    """GetOperateResult: the count it reports and one dict per operation
    (operate, result, agentInfo as a dict)."""
    # The response element is the OperateList itself.
    result = server.call("GetOperateResult", [("nUserID", 0), ("strUserName", "")])
    ops = []
    for e in result:
        if soap.local(e.tag) != "arrList":
            continue
        ops.append(dict(operate=int(soap.text(e, "operate")), result=int(soap.text(e, "result")),
                        agentInfo=soap.children(soap.child(e, "agentInfo"))))
    return int(soap.text(result, "nOperateNum")), ops


def wait_results(server, count, timeout=10):
    """Polls GetOperateResult until count operations came back in all."""
    deadline = time.monotonic() + timeout
    got = []
    while True:
        n, ops = operate_results(server)
        assert n == len(ops)
        got += ops
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.2)
