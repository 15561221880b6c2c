"""Device configuration through the service, against simulated switches in
the lab: SetDeviceCfgEx on discovered and watched switches, SetDeviceCfg,
GetOperateResult, the operation timeout and the "device_set" word.

Run (as root): VANTA_BUILD_DIR=<build> /usr/bin/python3 -m pytest tests/e2e/test_devcfg.py
One test waits out the 50 s operation timeout in real time.
"""
import select
import socket
import struct
import threading
import time

import pytest

import lab as L
import soap
from devcfg_helpers import operate_results, set_cfg_ex, wait_results
from soap import discover_until, service_mac, start_engine, switch_list

SIM1, SIM2, SIM3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"
MAC1, MAC2, MAC3 = service_mac(SIM1), service_mac(SIM2), service_mac(SIM3)


def device_set_count(push, seconds):
    return push.read(seconds).count("device_set")


def test_discovered_switch_renamed_and_moved(server, sim):
    push = server.push_client()
    start_engine(server)
    info = discover_until(server, [MAC1])[MAC1]
    assert info["agentIpAddr"] == "10.77.1.100"
    sim.cmd("clear-stats")

    assert set_cfg_ex(server, info, 0, systemName="core-7", location="hall B",
                      agentIpAddr="10.77.1.150") == "0"
    assert push.wait_for("device_set", 1).count("device_set") == 1

    ops = wait_results(server, 1)
    assert [(o["operate"], o["result"]) for o in ops] == [(0, 0)]
    answer = ops[0]["agentInfo"]
    assert (answer["macAddr"], answer["systemName"], answer["location"], answer["agentIpAddr"]) == \
        (MAC1, "core-7", "hall B", "10.77.1.150")
    assert operate_results(server) == (0, []), "a finished operation is handed over once"

    shown = sim.show(SIM1)
    assert shown["ip"] == "10.77.1.150"
    assert (shown["desc"]["systemName"], shown["desc"]["location"]) == ("core-7", "hall B")
    # A discovered switch is reached through every adapter, never by unicast.
    requests = sim.stats()["requests"]
    assert requests.get("3", 0) >= 1 and "7" not in requests

    # The discovered list holds the switch's answer; the others are untouched.
    listed = {s["macAddr"]: s for s in switch_list(server)}
    assert (listed[MAC1]["agentIpAddr"], listed[MAC1]["systemName"]) == ("10.77.1.150", "core-7")
    assert listed[MAC2]["agentIpAddr"] == "10.77.1.101"
    assert device_set_count(push, 1.5) == 0, "one word per answer"


def test_watched_switch_reached_by_unicast_at_its_current_address(server, sim):
    start_engine(server)
    discover_until(server, [MAC2])
    r = server.call("AddMonitorAgent", [("strIpAddress", "10.77.1.101"), ("strMacAddr", MAC2)])
    assert soap.text(r, "errorcode") == "0"
    watched = switch_list(server, monitor_num=1)[0]
    assert watched["macAddr"] == MAC2
    sim.cmd("clear-stats")
    push = server.push_client()

    set_cfg_ex(server, watched, 0, systemName="watched-2", agentIpAddr="10.77.1.151")
    ops = wait_results(server, 1)
    assert [(o["operate"], o["result"]) for o in ops] == [(0, 0)], \
        "the command must go to the address the switch has now"
    assert ops[0]["agentInfo"]["agentIpAddr"] == "10.77.1.151"
    assert push.wait_for("device_set", 1).count("device_set") == 1

    # One unicast datagram, to 10.77.1.101: the simulator only lets the switch
    # see a unicast sent to its own address.
    requests = sim.stats()["requests"]
    assert requests.get("7") == 1 and "3" not in requests and "14" not in requests
    shown = sim.show(SIM2)
    assert (shown["ip"], shown["desc"]["systemName"]) == ("10.77.1.151", "watched-2")


def test_passwords(server, sim_factory, lab):
    # On lan2 the PC has one address: each copy of a command is answered to
    # the same socket, so the first answer read is the first one applied.
    sim = sim_factory(ns=lab.lan2, args=[
        "--agent", "count=1 ip=10.77.2.100 mac=02:00:00:00:00:21 password=admin1 wrongPasswordStatus=5"])
    mac = service_mac("02:00:00:00:00:21")
    start_engine(server)
    info = discover_until(server, [mac])[mac]

    set_cfg_ex(server, info, 0, oldPassword="nimda", systemName="never")
    ops = wait_results(server, 1)
    assert [(o["operate"], o["result"]) for o in ops] == [(0, 5)], "the switch's own status for a wrong password"
    shown = sim.show(mac)
    assert shown["desc"]["systemName"] != "never" and shown["password"] == "admin1"

    set_cfg_ex(server, info, 1, oldPassword="admin1", newPasseord="admin2")
    ops = wait_results(server, 1)
    assert [(o["operate"], o["result"]) for o in ops] == [(1, 0)]
    assert sim.show(mac)["password"] == "admin2"
    # Passwords are never handed back by the service.
    assert ops[0]["agentInfo"].get("oldPassword", "") == "" and ops[0]["agentInfo"].get("newPasseord", "") == ""


def test_two_operations_on_one_switch_complete_together(server, sim):
    start_engine(server)
    found = discover_until(server, [MAC1, MAC2])
    push = server.push_client()
    # The switch answers late, so the second request goes out before the
    # first answer arrives.
    sim.cmd(f"set {SIM1} delayMs 1500")

    set_cfg_ex(server, found[MAC1], 0, systemName="first")
    set_cfg_ex(server, found[MAC1], 0, systemName="second")
    ops = wait_results(server, 2)
    assert [(o["operate"], o["result"]) for o in ops] == [(0, 0), (0, 0)]
    # Both carry the first answer.
    assert [o["agentInfo"]["systemName"] for o in ops] == ["first", "first"]
    assert device_set_count(push, 2.5) == 2, "one word per completed operation"
    assert sim.show(SIM1)["desc"]["systemName"] == "second"
    assert operate_results(server) == (0, [])

    # Another switch, another answer, another word.
    set_cfg_ex(server, found[MAC2], 0, systemName="other")
    assert [(o["operate"], o["result"]) for o in wait_results(server, 1)] == [(0, 0)]
    assert device_set_count(push, 1.5) == 1


def test_restore_defaults_with_set_device_cfg(server, sim):
    start_engine(server)
    info = discover_until(server, [MAC3])[MAC3]
    sim.cmd(f"set {SIM3} systemName renamed-by-hand")
    sim.cmd(f"move {SIM3} 10.77.1.160")

    # SetDeviceCfg sends the SwitchInfo as given, to every adapter.
    r = server.call("SetDeviceCfg", [("switchInfo", list(info.items())), ("operate", 3)])
    assert soap.text(r, "errorcode") == "0"
    ops = wait_results(server, 1)
    assert [(o["operate"], o["result"]) for o in ops] == [(3, 0)]
    shown = sim.show(SIM3)
    assert (shown["ip"], shown["desc"]["systemName"]) == ("10.77.1.102", "switch-0003")
    assert ops[0]["agentInfo"]["agentIpAddr"] == "10.77.1.102"


def test_refusals_and_the_operation_timeout(server, sim_factory):
    """Faults that record nothing, then operate 7: a fault at once that
    reports -2 once the 50 s are over (real time)."""
    sim_mac = "0a:bc:de:00:00:01"
    mac = service_mac(sim_mac)
    sim = sim_factory(args=["--agent", f"count=1 ip=10.77.1.110 mac={sim_mac}"])
    push = server.push_client()
    start_engine(server)
    info = discover_until(server, [mac])[mac]

    for change in (dict(macAddr="0A-BC-DE-00-00-99"),     # no such switch
                   dict(macAddr=mac.lower()),             # the MAC text is compared exactly
                   dict(macAddr=sim_mac),
                   dict(agentIpAddr="10.77.1.300")):      # never sent to a switch
        with pytest.raises(soap.SoapFault):
            set_cfg_ex(server, info, 0, **change)
    with pytest.raises(soap.SoapFault):
        server.call("SetDeviceCfg", [("switchInfo", list(dict(info, agentGateway="x.1").items())),
                                     ("operate", 0)])

    started = time.monotonic()
    with pytest.raises(soap.SoapFault):
        set_cfg_ex(server, info, 7, systemName="never-sent")
    assert operate_results(server) == (0, [])
    time.sleep(max(0.0, started + 45 - time.monotonic()))
    assert operate_results(server) == (0, []), "waiting operations are not handed over"

    ops = wait_results(server, 1, timeout=15)
    waited = time.monotonic() - started
    assert 49.0 <= waited <= 56.0
    # Only the operate-7 operation was recorded: the faults above added none.
    assert [(o["operate"], o["result"], o["agentInfo"]["macAddr"]) for o in ops] == [(7, -2, mac)]
    assert device_set_count(push, 1.5) == 1, "one word for the pass that timed it out"
    assert sim.show(sim_mac)["desc"]["systemName"] != "never-sent"
    assert sim.show(sim_mac)["counters"]["commandsApplied"] == 0


def test_set_operations_refused_until_the_engine_started(server_factory, sim):
    server = server_factory(define_ecf=False)
    info = {"macAddr": MAC1, "agentIpAddr": "10.77.1.100"}
    with pytest.raises(soap.SoapFault):
        set_cfg_ex(server, info, 0)
    with pytest.raises(soap.SoapFault):
        server.call("SetDeviceCfg", [("switchInfo", list(info.items())), ("operate", 0)])
    # Without settings the start fails: still nothing to send, nothing recorded.
    assert soap.engine_startup(server) == 1
    with pytest.raises(soap.SoapFault):
        set_cfg_ex(server, info, 0)
    assert operate_results(server) == (0, [])
    assert server.alive()


class HandSwitch:
    """A switch written out by hand on lan2: it answers every discovery with
    the given items and every settings command with status 0, and keeps the
    commands it received as bytes."""

    def __init__(self, lab, mac, items):
        self.mac = mac
        self.items = items
        self.commands = []
        self.sock = L.udp_socket(lab.lan2, port=L.BASE_PORT + 2, device="lan2")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _answer(self, ptype, seq, items, to):
        body = b"".join(L.agent_item(t, v) for t, v in items)
        self.sock.sendto(L.agent_header(ptype, seq, 0, self.mac) + body, to)

    def _serve(self):
        while not self.stop.is_set():
            if not select.select([self.sock], [], [], 0.2)[0]:
                continue
            data, peer = self.sock.recvfrom(2048)
            head = L.parse_header(data)
            if head["type"] == 1:
                self._answer(2, head["seq"], self.items, peer)
            elif head["type"] in (3, 7) and head["mac"] == self.mac:
                self.commands.append(data)
                self._answer(head["type"] + 1, head["seq"], self.items, peer)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


def test_stored_texts_go_back_to_the_switch_byte_for_byte(server, lab):
    """The switch's productName is not UTF-8 and holds a control character;
    its own bitmap asks for item 1, so the settings command carries it back,
    and it must carry the very bytes the switch reported."""
    product = b"Ger\xe4t-\x01X"
    mac = bytes.fromhex("0abcde000042")
    switch = HandSwitch(lab, mac, [
        (1, product), (2, b"hand"), (4, socket.inet_aton("10.77.2.100")),
        (5, socket.inet_aton("255.255.255.0")), (6, socket.inet_aton("10.77.2.254")),
        (129, struct.pack(">IIII", 0x1 | 0x2, 0, 0, 0)),
    ])
    try:
        start_engine(server)
        text = service_mac("0a:bc:de:00:00:42")
        info = discover_until(server, [text])[text]
        assert set_cfg_ex(server, info, 0, systemName="renamed") == "0"
        assert [(o["operate"], o["result"]) for o in wait_results(server, 1)] == [(0, 0)]
        assert len(switch.commands) == 1
        command = switch.commands[0]
        assert L.item(command, 1) == product
        assert L.item(command, 2) == b"renamed"
        assert L.item(command, 6) == socket.inet_aton("10.77.2.254")
    finally:
        switch.close()


def test_address_fields_no_command_carries(server, sim):
    """DNS, trap and RADIUS addresses travel only inside the operation's
    record: "0" and "10.0.0" are read with the missing numbers as 0. What a
    command carries stays four numbers, and no number is over 255."""
    start_engine(server)
    discover_until(server, [MAC2])
    r = server.call("AddMonitorAgent", [("strIpAddress", "10.77.1.101"), ("strMacAddr", MAC2)])
    assert soap.text(r, "errorcode") == "0"
    watched = switch_list(server, monitor_num=1)[0]
    short = dict(agentDNS1="0", agentDNS2="10.0.0", trapIpAddr="10.77", radiusIP="", radiusIP5G="0")

    assert set_cfg_ex(server, watched, 0, systemName="short-forms", **short) == "0"
    assert [(o["operate"], o["result"]) for o in wait_results(server, 1)] == [(0, 0)]
    assert sim.show(SIM2)["desc"]["systemName"] == "short-forms"
    # SetDeviceCfg sends the SwitchInfo as given (the name too).
    sent = dict(watched, systemName="short-forms-2", **short)
    r = server.call("SetDeviceCfg", [("switchInfo", list(sent.items())), ("operate", 0)])
    assert soap.text(r, "errorcode") == "0"
    assert [(o["operate"], o["result"]) for o in wait_results(server, 1)] == [(0, 0)]

    for change in (dict(agentIpAddr="10.77.1"), dict(agentNetmask="255.255.255"), dict(agentGateway="0"),
                   dict(agentDNS1="10.0.0.256"), dict(trapIpAddr="300"), dict(radiusIP5G="dns.example")):
        with pytest.raises(soap.SoapFault):
            set_cfg_ex(server, watched, 0, systemName="never", **change)
        with pytest.raises(soap.SoapFault):
            server.call("SetDeviceCfg", [("switchInfo", list(dict(watched, **change).items())), ("operate", 0)])
    time.sleep(1)
    assert operate_results(server) == (0, []), "a refused request records nothing"
    assert sim.show(SIM2)["desc"]["systemName"] == "short-forms-2"
