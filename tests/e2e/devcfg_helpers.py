"""Service calls of the device-configuration tests: start operations with
SetDeviceCfgEx and collect their results (the engine start and discovery
are soap.start_engine and soap.discover_until)."""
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
