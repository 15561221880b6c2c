"""Firmware upgrades through the service, against simulated switches in the
lab: the whole road from SetFwFilePath to the switch found again after its
reboot, images at block boundaries, refusals and faults, and the same
transfer into Debian's tftpd-hpa.

The servers run with the test-only VANTA_TICK_SPEED setting, so that the
reboot wait of 210 s (30 s + 180 s) passes in about ten seconds.

Run (as root): VANTA_BUILD_DIR=<build> /usr/bin/python3 -m pytest tests/e2e/test_upgrade.py
"""
import os
import subprocess
import time

import pytest

import lab as L
import soap
from events_helpers import get_json
from soap import discover_until, service_mac, start_engine
from monitor_helpers import collect_traps
from upgrade_helpers import (TICK_SPEED, Tftpd, engine_env, add_agent_ex, add_agents, call_as, call_owner, end_upgrade, set_fw,
                             sha256, flush_permanent_neighbours, log_lines, permanent_neighbours, start_upgrade, status,
                             tftpd_available, upgrading_agent, wait_status, write_image)

SIM1, SIM2, SIM3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"
MAC1, MAC2, MAC3 = service_mac(SIM1), service_mac(SIM2), service_mac(SIM3)
IP1, IP2, IP3 = "10.77.1.100", "10.77.1.101", "10.77.1.102"
ADDRS = {MAC1: IP1, MAC2: IP2, MAC3: IP3}

SUCCEEDED, FAILED, REBOOTING = 9, 10, 6


@pytest.fixture
def upgrade_engine(server_factory, lab, tmp_path):
    srv = server_factory(env=engine_env(tmp_path))
    start_engine(srv)
    yield srv
    # A server ended by a signal leaves its static ARP entries behind.
    srv.stop()
    flush_permanent_neighbours(lab.pc)


def test_three_switches_upgraded_one_after_another(upgrade_engine, sim_factory, tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    sim = sim_factory(args=["--count", "3", "--store", str(store)])
    # A short erase: the first block waits for its ACK on the wire.
    sim.cmd("set all eraseSeconds 0.2")
    discover_until(upgrade_engine, [MAC1, MAC2, MAC3])
    fw = tmp_path / "fw" / "image v2.bin"
    fw.parent.mkdir()
    image = write_image(fw, 70 * 1024 + 123)

    assert upgrading_agent(upgrade_engine) == ("0", "0")
    assert set_fw(upgrade_engine, fw, len(image)) == 0
    for mac in (MAC1, MAC2, MAC3):
        add_agent_ex(upgrade_engine, mac)
        st = status(upgrade_engine, mac)
        assert (st["upgradeStatus"], st["isupgrading"], st["fwFileSize"]) == (0, 0, 0)
    start_upgrade(upgrade_engine)

    # One switch at a time, in list order: a switch that left state 0 was
    # started after the one before it ended. The later switch is asked first,
    # so that the answers cannot be read in the wrong order.
    macs = (MAC1, MAC2, MAC3)
    order = []      # MACs in the order they were seen upgrading
    deadline = time.monotonic() + 120
    while True:
        states = {mac: status(upgrade_engine, mac) for mac in reversed(macs)}
        for before, after in zip(macs, macs[1:]):
            if states[after]["upgradeStatus"] != 0:
                assert states[before]["upgradeStatus"] in (SUCCEEDED, FAILED), states
        active = [m for m in macs if states[m]["isupgrading"]]
        if active and (not order or order[-1] != active[0]):
            order.append(active[0])
        mac, ip = upgrading_agent(upgrade_engine)
        assert (mac, ip) == ("0", "0") or ADDRS[mac] == ip
        if all(st["upgradeStatus"] in (SUCCEEDED, FAILED) for st in states.values()):
            break
        assert time.monotonic() < deadline, f"upgrades did not finish: {states}\n{upgrade_engine.log()[-3000:]}"
        time.sleep(0.05)

    assert order == [MAC1, MAC2, MAC3]
    for sim_mac, mac, ip in ((SIM1, MAC1, IP1), (SIM2, MAC2, IP2), (SIM3, MAC3, IP3)):
        st = states[mac]
        assert (st["upgradeStatus"], st["failedCode"], st["isupgrading"]) == (SUCCEEDED, 0, 0), st
        assert st["fwFileSize"] == st["transmitedSize"] == len(image)
        # The answer that found the switch again describes it.
        assert (st["agentInfo"]["macAddr"], st["agentInfo"]["agentIpAddr"]) == (mac, ip)
        up = sim.show(sim_mac)["upgrade"]
        assert (up["path"], up["tftpFileName"], up["declaredSize"], up["type"]) == \
            (str(fw), str(fw), len(image), "firmware")
        assert (up["imageSize"], up["imageSha256"]) == (len(image), sha256(image))
        with open(up["imageFile"], "rb") as f:
            assert f.read() == image
    assert upgrading_agent(upgrade_engine) == ("0", "0")

    # Results stay until the list is ended.
    end_upgrade(upgrade_engine)
    with pytest.raises(soap.SoapFault):
        status(upgrade_engine, MAC1)


def test_another_switch_is_heard_while_an_image_is_written(upgrade_engine, sim_factory, lab, tmp_path):
    # Between the blocks of a lone transfer the receive thread waits on the
    # transfer's socket alone; the other sockets must still be read within
    # the transfer, not after it. The trap comes from a switch on the other
    # LAN, simulated by another process, so that the transfer's acknowledgements
    # keep coming while it is sent.
    sim = sim_factory(args=["--count", "1"])
    other_sim, other_ip = "02:00:00:00:02:01", "10.77.2.100"
    other = sim_factory(lab.lan2, ["--count", "1", "--ip", other_ip, "--mac", other_sim])
    discover_until(upgrade_engine, [MAC1, service_mac(other_sim)])
    upgrade_engine.call("SetTrapHwnd", soap.USER)
    fw = tmp_path / "fw" / "large.bin"
    fw.parent.mkdir()
    image = write_image(fw, 24 * 1024 * 1024)
    assert set_fw(upgrade_engine, fw, len(image)) == 0
    add_agent_ex(upgrade_engine, MAC1)
    start_upgrade(upgrade_engine)
    deadline = time.monotonic() + 60
    while status(upgrade_engine, MAC1)["transmitedSize"] < 512 * 1024:
        assert time.monotonic() < deadline, upgrade_engine.log()[-3000:]
        time.sleep(0.01)
    assert other.cmd(f"trap {other_sim} fan failed")["sent"] == 1
    got = collect_traps(upgrade_engine, 1, timeout=10, step=0.01)
    st = status(upgrade_engine, MAC1)
    assert [(t["ip"], t["string"]) for t in got] == [(other_ip, "fan failed")]
    assert st["upgradeStatus"] not in (SUCCEEDED, FAILED) and st["transmitedSize"] < len(image), \
        f"the trap was read only after the transfer: {st}"
    # And the transfer itself is whole.
    assert wait_status(upgrade_engine, MAC1, (SUCCEEDED, FAILED), timeout=120)["upgradeStatus"] == SUCCEEDED
    assert sim.show(SIM1)["upgrade"]["imageSha256"] == sha256(image)


def test_images_at_block_boundaries(upgrade_engine, sim_factory, tmp_path):
    sim = sim_factory(args=["--count", "1"])
    sim.cmd(f"set {SIM1} rebootSeconds 0")
    discover_until(upgrade_engine, [MAC1])
    for size in (0, 511, 512, 1024):
        fw = tmp_path / f"fw-{size}.bin"
        image = write_image(fw, size, seed=size)
        # A declared size of 0 is refused (errorcode 1); the path is still taken.
        assert set_fw(upgrade_engine, fw, size) == (1 if size == 0 else 0)
        add_agent_ex(upgrade_engine, MAC1)
        start_upgrade(upgrade_engine)
        st = wait_status(upgrade_engine, MAC1, (REBOOTING, FAILED), timeout=30)
        assert (st["upgradeStatus"], st["fwFileSize"], st["transmitedSize"]) == (REBOOTING, size, size), st
        up = sim.show(SIM1)["upgrade"]
        assert (up["imageSize"], up["imageSha256"]) == (size, sha256(image)), size
        end_upgrade(upgrade_engine)


def test_tftp_error_fails_with_9_and_the_list_rests(upgrade_engine, sim_factory, tmp_path):
    sim = sim_factory(args=["--count", "2"])
    sim.cmd(f"set {SIM1} tftpError 1")
    sim.cmd("set all rebootSeconds 0")
    discover_until(upgrade_engine, [MAC1, MAC2])
    fw = tmp_path / "fw.bin"
    image = write_image(fw, 3000)
    assert set_fw(upgrade_engine, fw, len(image)) == 0
    add_agent_ex(upgrade_engine, MAC1)
    add_agent_ex(upgrade_engine, MAC2)
    start_upgrade(upgrade_engine)

    st = wait_status(upgrade_engine, MAC1, (FAILED, SUCCEEDED), timeout=30)
    assert (st["upgradeStatus"], st["failedCode"], st["isupgrading"]) == (FAILED, 9, 0)
    # The switch sent the error (late copies of the upgrade request may have
    # set its upgrade state to accepted again since).
    assert sim.stats()["tftpErrorsSent"] >= 1
    # Forty seconds of engine time: the second switch is not started.
    time.sleep(40 / TICK_SPEED)
    assert status(upgrade_engine, MAC2)["upgradeStatus"] == 0
    assert upgrading_agent(upgrade_engine) == ("0", "0")
    assert sim.show(SIM2)["upgrade"]["requests"] == 0

    # The next StartUpgrade goes on with it.
    start_upgrade(upgrade_engine)
    st = wait_status(upgrade_engine, MAC2, (REBOOTING, SUCCEEDED, FAILED), timeout=30)
    assert st["upgradeStatus"] in (REBOOTING, SUCCEEDED)
    assert sim.show(SIM2)["upgrade"]["imageSha256"] == sha256(image)


def test_refused_upgrade_starts_the_next_switch(upgrade_engine, sim_factory, tmp_path):
    sim = sim_factory(args=["--count", "3"])
    sim.cmd(f"set {SIM1} upgradeAccept 2")
    sim.cmd(f"set {SIM2} upgradeAccept 10")
    discover_until(upgrade_engine, [MAC1, MAC2, MAC3])
    fw = tmp_path / "fw.bin"
    write_image(fw, 600)
    assert set_fw(upgrade_engine, fw, 600) == 0
    for mac in (MAC1, MAC2, MAC3):
        add_agent_ex(upgrade_engine, mac)
    start_upgrade(upgrade_engine)
    assert wait_status(upgrade_engine, MAC1, (FAILED,), timeout=10)["failedCode"] == 4
    assert wait_status(upgrade_engine, MAC2, (FAILED,), timeout=10)["failedCode"] == 10
    assert wait_status(upgrade_engine, MAC3, (REBOOTING, SUCCEEDED), timeout=30)["transmitedSize"] == 600


def test_missing_firmware_file(upgrade_engine, sim_factory, tmp_path):
    sim_factory(args=["--count", "1"])
    discover_until(upgrade_engine, [MAC1])
    assert upgrading_agent(upgrade_engine) == ("0", "0")
    assert set_fw(upgrade_engine, tmp_path / "nowhere.bin", 100) == 1

    fw = tmp_path / "fw.bin"
    write_image(fw, 100)
    assert set_fw(upgrade_engine, fw, 100) == 0
    add_agent_ex(upgrade_engine, MAC1)
    os.unlink(fw)
    with pytest.raises(soap.SoapFault):
        start_upgrade(upgrade_engine)
    st = status(upgrade_engine, MAC1)
    assert (st["upgradeStatus"], st["failedCode"], st["isupgrading"], st["fwFileSize"]) == (FAILED, 1, 0, 0)
    assert upgrading_agent(upgrade_engine) == ("0", "0")


def test_unknown_switch_and_malformed_mac(upgrade_engine, sim_factory, tmp_path):
    sim_factory(args=["--count", "1"])
    discover_until(upgrade_engine, [MAC1])
    with pytest.raises(soap.SoapFault):
        add_agent_ex(upgrade_engine, "02-00-00-00-00-09")
    with pytest.raises(soap.SoapFault):
        add_agent_ex(upgrade_engine, SIM1)      # not the service's MAC form
    with pytest.raises(soap.SoapFault):
        status(upgrade_engine, "not a mac")
    with pytest.raises(soap.SoapFault):
        status(upgrade_engine, MAC1)            # not queued


def test_status_while_rebooting(upgrade_engine, sim_factory, tmp_path):
    sim_factory(args=["--count", "1"])
    discover_until(upgrade_engine, [MAC1])
    fw = tmp_path / "fw.bin"
    write_image(fw, 5000)
    assert set_fw(upgrade_engine, fw, 5000) == 0
    add_agent_ex(upgrade_engine, MAC1)
    start_upgrade(upgrade_engine)
    st = wait_status(upgrade_engine, MAC1, (REBOOTING, FAILED, SUCCEEDED), timeout=30)
    assert (st["upgradeStatus"], st["isupgrading"], st["failedCode"]) == (REBOOTING, 1, 0)
    assert st["transmitedSize"] == st["fwFileSize"] == 5000
    assert st["agentInfo"].get("macAddr", "") == ""
    assert len(st["time"]) == 19 and st["time"][4] == "/"
    assert upgrading_agent(upgrade_engine) == (MAC1, IP1)
    end_upgrade(upgrade_engine)
    assert upgrading_agent(upgrade_engine) == ("0", "0")


def test_static_arp_entries_pin_the_switch_until_the_end(upgrade_engine, sim_factory, lab, tmp_path):
    sim = sim_factory(args=["--count", "2"])
    sim.cmd("set all rebootSeconds 0")
    infos = discover_until(upgrade_engine, [MAC1, MAC2])
    fw = tmp_path / "fw.bin"
    write_image(fw, 2000)
    assert set_fw(upgrade_engine, fw, 2000) == 0
    # A switch given with a malformed MAC is queued with a zero MAC; its
    # request goes unanswered, and its address must not be pinned to MAC 0.
    zero = dict(infos[MAC2], macAddr="not-a-mac")
    add_agents(upgrade_engine, [zero, infos[MAC1]])
    start_upgrade(upgrade_engine)
    st = wait_status(upgrade_engine, "00-00-00-00-00-00", (FAILED,), timeout=30)
    assert st["failedCode"] == 3
    wait_status(upgrade_engine, MAC1, (REBOOTING,), timeout=30)
    assert permanent_neighbours(lab.pc) == {IP1: SIM1}
    end_upgrade(upgrade_engine)
    assert permanent_neighbours(lab.pc) == {}

    add_agent_ex(upgrade_engine, MAC1)
    start_upgrade(upgrade_engine)
    wait_status(upgrade_engine, MAC1, (REBOOTING,), timeout=30)
    assert permanent_neighbours(lab.pc) == {IP1: SIM1}
    # The engine stop removes them too, without EndUpgrade.
    with pytest.raises(Exception):
        upgrade_engine.call("GSoapClose", [("nUserID", 0), ("username", "")], timeout=10)
    upgrade_engine.proc.wait(10)
    assert permanent_neighbours(lab.pc) == {}


@pytest.mark.skipif(not tftpd_available(), reason="tftpd-hpa (in.tftpd) not installed")
def test_image_written_into_tftpd_hpa(upgrade_engine, sim_factory, lab, tmp_path):
    # The simulator answers the upgrade request; Debian's server takes the file.
    sim = sim_factory(args=["--count", "1"], tftp=False)
    discover_until(upgrade_engine, [MAC1])
    fw = tmp_path / "images" / "fw.bin"
    fw.parent.mkdir()
    image = write_image(fw, 300 * 1024 + 77)
    with Tftpd(lab.lan1, IP1, tmp_path / "tftproot") as tftpd:
        tftpd.prepare(str(fw))
        assert set_fw(upgrade_engine, fw, len(image)) == 0
        add_agent_ex(upgrade_engine, MAC1)
        start_upgrade(upgrade_engine)
        st = wait_status(upgrade_engine, MAC1, (SUCCEEDED, FAILED), timeout=60)
        assert (st["upgradeStatus"], st["failedCode"]) == (SUCCEEDED, 0), st
        assert st["transmitedSize"] == len(image)
        with open(tftpd.stored_path(str(fw)), "rb") as f:
            assert f.read() == image
    up = sim.show(SIM1)["upgrade"]
    assert (up["state"], up["path"], up["declaredSize"]) == ("accepted", str(fw), len(image))


def test_no_static_arp_entry_for_a_gateway_or_a_made_up_pair(upgrade_engine, sim_factory, lab, tmp_path):
    # The PC reaches the rest of the world through lan1's address; a request
    # naming that router with a made-up MAC must not cut the PC off it.
    gateway = "10.77.1.254"
    subprocess.run(["ip", "-n", lab.pc, "route", "replace", "default", "via", gateway], check=True)
    try:
        sim = sim_factory(args=["--count", "2"])
        sim.cmd("set all rebootSeconds 0")
        infos = discover_until(upgrade_engine, [MAC1, MAC2])
        fw = tmp_path / "fw.bin"
        write_image(fw, 2000)
        assert set_fw(upgrade_engine, fw, 2000) == 0
        made_up = "02-66-66-66-66-66"
        attacks = [
            dict(infos[MAC2], macAddr=made_up, agentIpAddr=gateway),   # the gateway, a made-up MAC
            dict(infos[MAC2], macAddr=made_up, agentIpAddr="10.77.1.1"),  # the PC's own address
            dict(infos[MAC2], agentIpAddr="10.77.1.77"),               # a real MAC at another address
        ]
        add_agents(upgrade_engine, attacks)
        start_upgrade(upgrade_engine)
        # Each fails on its own terms, unpinned: nobody answers for the
        # made-up MAC (code 3); the real switch accepts, but its transfer to
        # the wrong address never starts (code 5).
        assert wait_status(upgrade_engine, made_up, (FAILED,), timeout=30)["failedCode"] == 3
        assert wait_status(upgrade_engine, MAC2, (FAILED,), timeout=30)["failedCode"] == 5
        assert permanent_neighbours(lab.pc) == {}
        log = upgrade_engine.log()
        for addr in (gateway, "10.77.1.1", "10.77.1.77"):
            assert f"no static ARP entry for {addr}" in log, log[-3000:]
        end_upgrade(upgrade_engine)

        # A real switch that is also the gateway is upgraded, without a pin.
        subprocess.run(["ip", "-n", lab.pc, "route", "replace", "default", "via", IP1], check=True)
        add_agent_ex(upgrade_engine, MAC1)
        start_upgrade(upgrade_engine)
        st = wait_status(upgrade_engine, MAC1, (REBOOTING, SUCCEEDED, FAILED), timeout=30)
        assert st["upgradeStatus"] in (REBOOTING, SUCCEEDED), st
        assert permanent_neighbours(lab.pc) == {}
        assert f"no static ARP entry for {IP1}: the address is a gateway" in upgrade_engine.log()
    finally:
        subprocess.run(["ip", "-n", lab.pc, "route", "del", "default"], check=False)


def test_reboot_time_near_0xffffffff_does_not_hold_the_list(upgrade_engine, sim_factory, tmp_path):
    # A switch reporting a reboot time of 0xFFFFFFFF (-1 s) is looked for
    # after 179 s of engine time; the next switch follows.
    sim = sim_factory(args=["--count", "2"])
    sim.cmd(f"set {SIM1} upgradeRebootTime 4294967295")
    sim.cmd("set all rebootSeconds 0.5")
    discover_until(upgrade_engine, [MAC1, MAC2])
    fw = tmp_path / "fw.bin"
    write_image(fw, 1000)
    assert set_fw(upgrade_engine, fw, 1000) == 0
    add_agent_ex(upgrade_engine, MAC1)
    add_agent_ex(upgrade_engine, MAC2)
    start_upgrade(upgrade_engine)
    wait_status(upgrade_engine, MAC1, (REBOOTING,), timeout=30)
    rebooting = time.monotonic()
    st = wait_status(upgrade_engine, MAC1, (SUCCEEDED, FAILED), timeout=2 * 180 / TICK_SPEED + 10)
    assert (st["upgradeStatus"], st["failedCode"]) == (SUCCEEDED, 0)
    assert time.monotonic() - rebooting >= 170 / TICK_SPEED
    assert wait_status(upgrade_engine, MAC2, (1, 2, 3, 4, 5, REBOOTING, SUCCEEDED), timeout=10)["failedCode"] == 0


def test_pins_left_by_a_crash_are_removed_and_none_is_made_for_a_hop_of_another_table(
        upgrade_engine, sim_factory, server_factory, lab, tmp_path):
    sim = sim_factory(args=["--count", "2"])
    sim.cmd("set all rebootSeconds 0")
    discover_until(upgrade_engine, [MAC1, MAC2])
    fw = tmp_path / "fw.bin"
    write_image(fw, 2000)
    assert set_fw(upgrade_engine, fw, 2000) == 0
    # A next hop of a routing table other than the main one is a gateway too.
    subprocess.run(["ip", "-n", lab.pc, "route", "add", "default", "via", IP2, "table", "100"], check=True)
    try:
        add_agent_ex(upgrade_engine, MAC2)
        add_agent_ex(upgrade_engine, MAC1)
        start_upgrade(upgrade_engine)
        wait_status(upgrade_engine, MAC1, (REBOOTING,), timeout=30)
        assert f"no static ARP entry for {IP2}: the address is a gateway" in upgrade_engine.log()
    finally:
        subprocess.run(["ip", "-n", lab.pc, "route", "flush", "table", "100"], check=False)
    # Recorded before it was made; a crash leaves both the pin and its record.
    assert permanent_neighbours(lab.pc) == {IP1: SIM1}
    record = os.path.join(upgrade_engine.folder, "cfg", "arp-pins")
    with open(record) as f:
        assert f.read() == f"pc0 {IP1}\n"
    upgrade_engine.proc.kill()
    upgrade_engine.proc.wait(10)
    assert permanent_neighbours(lab.pc) == {IP1: SIM1}
    # What the unit's ExecStopPost runs.
    r = subprocess.run(["ip", "netns", "exec", lab.pc, "./VantaServer", "--remove-pins"], cwd=upgrade_engine.folder,
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 0 and f"ARP pin {IP1} on pc0 left by an earlier run: removed" in r.stdout
    assert permanent_neighbours(lab.pc) == {}
    with open(record) as f:
        assert f.read() == ""
    # And the next start does the same.
    subprocess.run(["ip", "-n", lab.pc, "neigh", "replace", IP2, "lladdr", SIM2, "dev", "pc0", "nud", "permanent"],
                   check=True)
    with open(record, "w") as f:
        f.write(f"pc0 {IP2}\n")
    again = server_factory(folder=upgrade_engine.folder, env=engine_env(tmp_path))
    assert permanent_neighbours(lab.pc) == {}
    assert f"ARP pin {IP2} on pc0 left by an earlier run: removed" in again.log()


def test_the_log_is_the_administrators_record(upgrade_engine, sim_factory, tmp_path):
    # At info: who set the list up, queued and started it, each switch's
    # result (its new firmware, or the failure in words), who ended it; the
    # blocks and requests only at debug. A client's text never makes a line.
    sim = sim_factory(args=["--count", "2"])
    sim.cmd("set all rebootSeconds 0")
    sim.cmd(f"set {SIM1} upgradeFwVersion 3.2.0")
    sim.cmd(f"set {SIM2} tftpError 1")
    discover_until(upgrade_engine, [MAC1, MAC2])
    fw = tmp_path / "fw.bin"
    image = write_image(fw, 1500)
    forged = "2026-12-13T00:00:00.000Z info: Upgrade of 02-00-00-00-00-09 (10.77.1.9) succeeded: firmware 9.9.9."

    def op(name, params):
        return call_as(upgrade_engine, "admin page", name, params)

    r = op("SetFwFilePath", [("strFwFilePath", "none.bin\n" + forged), ("strUpType", "firmware"),
                             ("strEncryptKey", ""), ("intFileSize", 10)])
    assert soap.text(r, "errorcode") == "1"
    r = op("SetFwFilePath", [("strFwFilePath", str(fw)), ("strUpType", "firmware"), ("strEncryptKey", ""),
                             ("intFileSize", len(image))])
    assert soap.text(r, "errorcode") == "0"
    for mac in (MAC1, MAC2):
        op("AddUpgradeAgentEx", [("macAddr", mac), ("password", "admin"), ("strUpType", ""), ("strEncryptKey", ""),
                                 ("intFileSize", 0)])
    op("StartUpgrade", [("nUserID", 0), ("strUserName", "")])
    assert wait_status(upgrade_engine, MAC1, (SUCCEEDED, FAILED), timeout=60)["upgradeStatus"] == SUCCEEDED
    st = wait_status(upgrade_engine, MAC2, (SUCCEEDED, FAILED), timeout=60)
    assert (st["upgradeStatus"], st["failedCode"]) == (FAILED, 9)
    op("EndUpgrade", [("nUserID", 0), ("strUserName", "")])

    info = [line for line in log_lines(upgrade_engine, "info") if "pgrade" in line]
    who = "admin page ("
    expected = [
        f"Upgrade list set up by {who}",
        f"Upgrade of {MAC1} ({IP1}) queued by {who}",
        f"Upgrade of {MAC2} ({IP2}) queued by {who}",
        f"Upgrade started by {who}",
        f"Upgrade of {MAC1} ({IP1}) succeeded: firmware 3.2.0.",
        f"Upgrade of {MAC2} ({IP2}) failed: code 9, the switch sent a TFTP error.",
        f"Upgrade list ended by {who}",
    ]
    record = [line for line in info if not line.startswith(f"Upgrade {MAC1}") and
              not line.startswith(f"Upgrade {MAC2}")]     # the static ARP entries
    assert len(record) == len(expected), "\n".join(info)
    for line, start in zip(record, expected):
        assert line.startswith(start), (line, start)
    assert f"firmware {fw}, type \"firmware\", declared size {len(image)}" in record[0]
    assert record[-1].endswith("): 2 switches, 1 succeeded, 1 failed, 0 unfinished."), record[-1]
    # The refusal is a warning, and the forged text stayed inside its line.
    refused = [line for line in log_lines(upgrade_engine, "warning") if line.startswith("SetFwFilePath from")]
    assert len(refused) == 1 and refused[0].startswith(f"SetFwFilePath from {who}"), refused
    assert "firmware none.bin?2026-12-13T00:00:00.000Z info: Upgrade of 02-00-00-00-00-09" in refused[0]
    assert not any(line.startswith(forged[:40]) for line in upgrade_engine.log().splitlines())
    assert not any("9.9.9" in line for line in info)

    debug = log_lines(upgrade_engine, "debug")
    assert f"Upgrade of {MAC1} ({IP1}): DATA block 3 sent, 476 bytes." in debug
    assert any(line.startswith("StartUpgrade begin, from admin page (") for line in debug)


# ---- the upgrade list's one owner

@pytest.fixture
def upgrading(server_factory, sim_factory, lab, tmp_path):
    srv = server_factory(env=engine_env(tmp_path, parallel=1))
    sim = sim_factory(args=["--count", "3"])
    sim.cmd("set all password Lab-Secret9")
    # Slow transfers: the list is still under way while the others act.
    sim.cmd("set all eraseSeconds 1")
    start_engine(srv)
    discover_until(srv, [MAC1, MAC2, MAC3])
    fw = tmp_path / "fw.bin"
    write_image(fw, 40 * 1024)
    pw = tmp_path / "pw"
    pw.write_text("Lab-Secret9\n")
    yield srv, sim, fw, pw
    srv.stop()
    flush_permanent_neighbours(lab.pc)



def _writing(lab):
    up = get_json(lab.pc, "/state")["upgrade"]
    return [s["macAddr"] for s in up["switches"] if 1 <= s["state"] <= 5]


OTHER_ACTS = [
    ("StartUpgrade", [("nUserID", 0), ("strUserName", "")]),
    ("AddUpgradeAgentEx", [("macAddr", MAC1), ("password", "x"), ("strUpType", ""), ("strEncryptKey", ""),
                           ("intFileSize", 0)]),
    ("EndUpgrade", [("nUserID", 0), ("strUserName", "")]),
]


def test_another_clients_acts_are_refused_then_forced_and_the_cli_names_who(upgrading, lab):
    srv, _, fw, pw = upgrading
    cli = subprocess.Popen(["ip", "netns", "exec", lab.pc, L.build_path("tools", "vanta", "vanta"), "upgrade",
                            "--file", str(fw), "--switch-password-file", str(pw), SIM1, SIM2, SIM3],
                           env={k: v for k, v in os.environ.items() if not k.startswith("VANTA_")},
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8")
    try:
        deadline = time.monotonic() + 20
        while not get_json(lab.pc, "/state")["upgrade"].get("owner", "").startswith("vanta "):
            assert time.monotonic() < deadline and cli.poll() is None
            time.sleep(0.05)
        owner = get_json(lab.pc, "/state")["upgrade"]["owner"]
        # Without the header: refused, the refusal named in /state, and never
        # two switches written at once.
        for op, params in OTHER_ACTS:
            status, _ = call_owner(lab, "page b", op, params)
            assert status == 500, op
            refused = get_json(lab.pc, "/state")["upgrade"]["refused"]
            assert (refused["what"], refused["owner"]) == (op, owner) and refused["by"].startswith("page b")
            assert len(_writing(lab)) <= 1
        status, answer = call_owner(lab, "page b", "SetFwFilePath", [("strFwFilePath", str(fw)), ("strUpType", "firmware"),
                                                                  ("strEncryptKey", ""), ("intFileSize", 1)])
        assert status == 200 and soap.text(answer, "errorcode") == "1"
        # With it: a second start adds no concurrency at upgrade_parallel 1.
        status, _ = call_owner(lab, "page b", *OTHER_ACTS[0], force=True)
        assert status == 200
        for _ in range(20):
            assert len(_writing(lab)) <= 1
            time.sleep(0.05)
        up = get_json(lab.pc, "/state")["upgrade"]
        assert up["owner"].startswith("page b") and up["startedBy"].startswith("page b")
        # Ended by the new owner: the CLI says who and fails.
        status, _ = call_owner(lab, "page b", "EndUpgrade", [("nUserID", 0), ("strUserName", "")])
        assert status == 200
        out, err = cli.communicate(timeout=60)
    finally:
        if cli.poll() is None:
            cli.kill()
    assert cli.returncode != 0, err
    assert "no longer this command's" in err and "page b" in err, err
    up = get_json(lab.pc, "/state")["upgrade"]
    assert up["lastEndedBy"].startswith("page b") and up["lastEndedWhy"] == "EndUpgrade"
    # The history's upgrade rows end with their true cause.
    rows = get_json(lab.pc, "/history/upgrades")
    rows = rows["rows"] if isinstance(rows, dict) else rows
    results = [r.get("result") for r in rows]
    assert any(r and r.startswith("ended by page b") for r in results) or all(r == "succeeded" for r in results), rows
