"""Fleet upgrades in the lab: with upgrade_parallel N, up to N simulated
switches are upgraded at once, each with its own transfer, results and
static ARP entry; one refusing, one silent or one sending a TFTP error ends
only itself; after a TFTP error the list rests while the running switches
finish. Every case runs with N = 1 (one after another), 3 and 8.

The servers run with a sped-up engine clock and the switches report a
reboot time of 1 s, so that a reboot wait of 181 s passes in a few seconds.

Run (as root): VANTA_BUILD_DIR=<build> /usr/bin/python3 -m pytest tests/e2e/test_fleet.py
"""
import time

import pytest

import lab as L

from soap import discover_until, service_mac, start_engine
from upgrade_helpers import (add_agent_ex, end_upgrade, engine_env, flush_permanent_neighbours,
                             permanent_neighbours, set_fw, sha256, start_upgrade, status,
                             upgrade_settings, upgrading_agent, write_image)

WAITING, SUCCEEDED, FAILED = 0, 9, 10
FINAL = (SUCCEEDED, FAILED)
TICK = 50


def sim_mac(i):
    return "02:00:00:00:00:%02x" % (i + 1)


def sim_ip(i):
    return "10.77.1.%d" % (100 + i)


def running_in_one_copy(srv):
    """Switches under way (states 1 to 7) in one copy of the upgrade list:
    GET /metrics copies it in one hold of the list's lock, where a sweep of
    GetUpgradeStatus calls sees each switch at another moment."""
    _, _, body = L.http_request(srv.lab.pc, "GET", "/metrics", timeout=30)
    return sum(1 for line in body.decode("utf-8").splitlines()
               if line.startswith("vanta_upgrade_state{") and 1 <= float(line.rsplit(" ", 1)[1]) <= 7)


# Each case: name, switches for a given N, what the simulator does, and the
# outcome per switch (None: left waiting, the list rests).
def _refuses(n):
    return 4, {1: "set {mac} upgradeAccept 2"}, {1: (FAILED, 4)}


def _silent(n):
    return 4, {2: "off {mac}"}, {2: (FAILED, 3)}


def _tftp_error(n):
    # One more switch than places: it is still waiting when the error comes,
    # and the list rests while the others finish.
    count = n + 1
    return count, {0: "set {mac} tftpError 1"}, {0: (FAILED, 9), count - 1: None}


def _all_succeed(n):
    return 9, {}, {}


CASES = {"all succeed": _all_succeed, "one refuses": _refuses, "one never answers": _silent,
         "TFTP error rests the list": _tftp_error}


@pytest.mark.parametrize("parallel", [1, 3, 8])
@pytest.mark.parametrize("case", list(CASES))
def test_fleet(case, parallel, server_factory, sim_factory, lab, tmp_path):
    count, behaviour, outcome = CASES[case](parallel)
    sim = sim_factory(args=["--count", str(count)])
    sim.cmd("set all upgradeRebootTime 1")
    sim.cmd("set all rebootSeconds 0.2")
    sim.cmd("set all eraseSeconds 0")
    srv = server_factory(env=dict(engine_env(tmp_path, parallel), VANTA_TICK_SPEED=str(TICK)))
    try:
        start_engine(srv)
        macs = [service_mac(sim_mac(i)) for i in range(count)]
        discover_until(srv, macs)
        # After the discovery: a silenced switch was found before it went quiet.
        for i, line in behaviour.items():
            sim.cmd(line.format(mac=sim_mac(i)))
        fw = tmp_path / "fw.bin"
        image = write_image(fw, 3000)
        assert set_fw(srv, fw, len(image)) == 0
        for mac in macs:
            add_agent_ex(srv, mac)
        start_upgrade(srv)

        peak = 0
        resting = [i for i, o in outcome.items() if o is None]
        settle = None
        deadline = time.monotonic() + 120
        while True:
            running = running_in_one_copy(srv)
            peak = max(peak, running)
            assert running <= parallel
            states = [status(srv, mac) for mac in macs]
            umac, uip = upgrading_agent(srv)
            if (umac, uip) != ("0", "0"):
                assert uip == sim_ip(macs.index(umac))
            done = [st["upgradeStatus"] in FINAL for st in states]
            if all(d for i, d in enumerate(done) if i not in resting):
                # The resting switch stays waiting also a while after the others ended.
                settle = settle or time.monotonic() + 60 / TICK
                if time.monotonic() > settle:
                    break
            assert time.monotonic() < deadline, f"{case}, N={parallel}: {states}\n{srv.log()[-3000:]}"
            time.sleep(0.02)

        # StartUpgrade fills every place at once; a switch refused at once
        # may end before it is seen.
        assert min(parallel, count - len(resting)) - 1 <= peak <= parallel, peak
        if case == "all succeed":
            assert peak == min(parallel, count)
        for i, st in enumerate(states):
            want = outcome.get(i, (SUCCEEDED, 0))
            if want is None:
                assert (st["upgradeStatus"], st["isupgrading"]) == (WAITING, 0), st
                assert sim.show(sim_mac(i))["upgrade"]["requests"] == 0
                continue
            assert (st["upgradeStatus"], st["failedCode"]) == want, (i, st)
            if want == (SUCCEEDED, 0):
                assert st["transmitedSize"] == len(image)
                assert sim.show(sim_mac(i))["upgrade"]["imageSha256"] == sha256(image)
        assert upgrading_agent(srv) == ("0", "0")
        if case == "all succeed":
            # Each switch was pinned to its own MAC, and only the switches.
            assert permanent_neighbours(lab.pc) == {sim_ip(i): sim_mac(i) for i in range(count)}
        end_upgrade(srv)
        assert permanent_neighbours(lab.pc) == {}
    finally:
        srv.stop()
        flush_permanent_neighbours(lab.pc)


@pytest.mark.parametrize("parallel", [None, 1, 8])
def test_the_page_reads_the_setting(parallel, server_factory, tmp_path):
    srv = server_factory(env=engine_env(tmp_path, parallel))
    assert upgrade_settings(srv) == (200, {"upgrade_parallel": parallel or 1})
