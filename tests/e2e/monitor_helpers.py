"""Helpers of the monitoring and trap tests and of bench/monitor_bench.py:
the service's monitoring and trap operations as Python values, waiting for a
condition, and trap datagrams written out by hand and sent from a LAN
namespace as a switch would send them.
"""
import socket
import struct
import time

import lab as L
import soap

USER = [("nUserID", 0), ("strUserName", "admin")]


def mac_text(sim_mac):
    """02:00:00:00:00:01 -> 02-00-00-00-00-01, the service's MAC text."""
    return sim_mac.replace(":", "-").upper()


def start_engine(server):
    r = server.call("EngineLayerStartup", USER)
    code = int(soap.text(r, "errorcode"))
    assert code == 0, f"EngineLayerStartup errorcode {code}\n{server.log()[-2000:]}"


def set_refresh(server, seconds):
    r = server.call("SetRefreshTime", [("monitorPollingInterval", seconds)])
    return int(soap.text(r, "errorcode"))


def get_refresh(server, ex=False):
    r = server.call("GetRefreshTimeEx" if ex else "GetRefreshTime", USER)
    return int(soap.text(r, "monitorPollingInterval"))


def add_monitor(server, ip, mac=""):
    r = server.call("AddMonitorAgent", [("strIpAddress", ip), ("strMacAddr", mac)])
    return int(soap.text(r, "errorcode"))


def del_monitor(server, ip):
    r = server.call("DelMonitorAgent", [("strIpAddress", ip)])
    return int(soap.text(r, "errorcode"))


def _result(response):
    """The result structure of a list response."""
    res = soap.child(response, "result")
    return res if res is not None else response


def _switch(elem):
    return soap.children(elem)


def monitor_status(server, count, timeout=30):
    """GetMonitorStatus(count) as a list of dicts: the SwitchInfo's simple
    members plus isAlive, recvFlag and time."""
    res = _result(server.call("GetMonitorStatus", [("monitorNum", count)], timeout=timeout))
    assert int(soap.text(res, "nErrorCode")) == 0
    out = []
    for item in res:
        if soap.local(item.tag) != "arrList":
            continue
        info = _switch(soap.child(item, "monitorInfo"))
        info["isAlive"] = int(soap.text(item, "isAlive"))
        info["recvFlag"] = int(soap.text(item, "recvFlag"))
        info["time"] = soap.text(item, "time")
        out.append(info)
    assert int(soap.text(res, "nMonitorNum")) == len(out)
    return out


def switch_list(server, monitor_num=0):
    res = _result(server.call("GetSwitchInfoList", [("monitorNum", monitor_num)]))
    assert int(soap.text(res, "nErrorCode")) == 0
    out = [_switch(item) for item in res if soap.local(item.tag) == "arrList"]
    assert int(soap.text(res, "nSwitchNum")) == len(out)
    return out


def discover(server, wait=3.5):
    r = server.call("SetDiscoverToAgents", USER)
    assert int(soap.text(r, "errorcode")) == 0
    time.sleep(wait)


def trap_list(server):
    """GetTrapList as (nTrapNum, [dict(time, ip, string, location)])."""
    res = _result(server.call("GetTrapList", USER))
    assert int(soap.text(res, "nErrorCode")) == 0
    traps = [soap.children(item) for item in res if soap.local(item.tag) == "arrList"]
    return int(soap.text(res, "nTrapNum")), traps


def collect_traps(server, count, timeout=10, step=0.2):
    """Calls GetTrapList until count traps were handed over in all."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        n, traps = trap_list(server)
        assert n == len(traps)
        got += traps
        if len(got) < count:
            time.sleep(step)
    return got


def wait_until(predicate, timeout=10, step=0.2, what="condition"):
    """Calls predicate until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def agent_counters(sim, mac):
    return sim.show(mac)["counters"]


# ---- trap datagrams written out by hand

def trap_datagram(addr, text, cookie, mac=b"\x02\x00\x00\x00\x00\x09", terminate=True):
    """TRAP: the 40-byte header (proto_ver 2, family 0, agent MAC, interface 0,
    type 9, status 0, cookie, sender MAC zero, seq_no 1, reserved), then the
    address in network order and the text, with its zero byte if terminate."""
    header = struct.pack(">HH6sHHHI6sH12x", 2, 0, mac, 0, 9, 0, cookie, b"\0" * 6, 1)
    return header + socket.inet_aton(addr) + text + (b"\0" if terminate else b"")


def trap_ex_datagram(items, cookie, mac=b"\x02\x00\x00\x00\x00\x09"):
    """TRAP_EX: the header of type 16 and the given (item type, value bytes)."""
    header = struct.pack(">HH6sHHHI6sH12x", 2, 0, mac, 0, 16, 0, cookie, b"\0" * 6, 1)
    return header + b"".join(struct.pack(">HH", t, len(v) + 4) + v for t, v in items)


class TrapSender:
    """A UDP socket in a LAN namespace that sends datagrams to the server's
    base port on the PC's adapter address, like a switch's trap."""

    def __init__(self, ns, source=L.LAN1_ADDRS[0], target=L.PC0_ADDRS[0], port=L.BASE_PORT):
        self.sock = L.ns_socket(ns, socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.target = (target, port)

    def send(self, datagram):
        self.sock.sendto(datagram, self.target)

    def close(self):
        self.sock.close()
