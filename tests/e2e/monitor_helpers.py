"""Helpers of the monitoring and trap tests and of bench/monitor_bench.py:
the service's monitoring and trap operations as Python values, waiting for a
condition, and trap datagrams written out by hand and sent from a LAN
namespace as a switch would send them.
"""
import socket
import time

import lab as L
import soap


def set_refresh(server, seconds):
    r = server.call("SetRefreshTime", [("monitorPollingInterval", seconds)])
    return int(soap.text(r, "errorcode"))


def get_refresh(server, ex=False):
    r = server.call("GetRefreshTimeEx" if ex else "GetRefreshTime", soap.USER)
    return int(soap.text(r, "monitorPollingInterval"))


def add_monitor(server, ip, mac=""):
    r = server.call("AddMonitorAgent", [("strIpAddress", ip), ("strMacAddr", mac)])
    return int(soap.text(r, "errorcode"))


def del_monitor(server, ip):
    r = server.call("DelMonitorAgent", [("strIpAddress", ip)])
    return int(soap.text(r, "errorcode"))


def monitor_status(server, count, timeout=30):
    """GetMonitorStatus(count) as a list of dicts: the SwitchInfo's simple
    members plus isAlive, recvFlag and time."""
    res = soap.result_of(server.call("GetMonitorStatus", [("monitorNum", count)], timeout=timeout))
    assert int(soap.text(res, "nErrorCode")) == 0
    out = []
    for item in res:
        if soap.local(item.tag) != "arrList":
            continue
        info = soap.children(soap.child(item, "monitorInfo"))
        info["isAlive"] = int(soap.text(item, "isAlive"))
        info["recvFlag"] = int(soap.text(item, "recvFlag"))
        info["time"] = soap.text(item, "time")
        out.append(info)
    assert int(soap.text(res, "nMonitorNum")) == len(out)
    return out


def trap_list(server):
    """GetTrapList as (nTrapNum, [dict(time, ip, string, location)])."""
    res = soap.result_of(server.call("GetTrapList", soap.USER))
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
    """TRAP: the header of type 9 (sequence number 1), then the address in
    network order and the text, with its zero byte if terminate."""
    return L.agent_header(9, 1, cookie, mac) + socket.inet_aton(addr) + text + (b"\0" if terminate else b"")


def trap_ex_datagram(items, cookie, mac=b"\x02\x00\x00\x00\x00\x09"):
    """TRAP_EX: the header of type 16 and the given (item type, value bytes)."""
    return L.agent_header(16, 1, cookie, mac) + b"".join(L.agent_item(t, v) for t, v in items)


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
