"""Monitoring and traps through the service, in the lab with simulated
switches: liveness of watched switches, how answers are matched, moving
switches between the discovered and the watched list, the polling interval
and define.ecf, traps in the trap list and on the push channel.

Short polling intervals (0 to 2 s) keep the cases quick. Liveness is checked
against the simulator's own count of the polls it received, not against the
clock. An outage of a known length, as the history, the log and the metrics
give it.

Run (as root): VANTA_BUILD_DIR=/work/main/build /usr/bin/python3 -m pytest tests/e2e/test_monitor.py
"""
import datetime
import json
import re
import subprocess
import time

import pytest

import lab as L
import monitor_helpers as M
import soap
from soap import SoapFault

COOKIE = 0x5EED0042
MAC1, MAC2, MAC3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"
IP1, IP2, IP3 = "10.77.1.100", "10.77.1.101", "10.77.1.102"
TIME_FORM = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}$")


@pytest.fixture
def sims(sim_factory):
    """Three switches on lan1: 10.77.1.100..102, 02:00:00:00:00:01..03."""
    return sim_factory(cookie=COOKIE, args=["--count", "3"])


@pytest.fixture
def watching_engine(server_factory):
    srv = server_factory(cookie=COOKIE)
    soap.start_engine(srv)
    return srv


def status(server, n=1):
    return M.monitor_status(server, n)


def near_now(text, slack=5):
    """The service's local time text is within slack seconds of ours."""
    assert TIME_FORM.match(text), text
    t = datetime.datetime.strptime(text, "%Y/%m/%d %H:%M:%S")
    return abs((datetime.datetime.now() - t).total_seconds()) <= slack


# ---- liveness

def test_switched_off_turns_dead_at_third_evaluation_and_back_at_next_answer(watching_engine, sims):
    assert M.set_refresh(watching_engine, 2) == 0
    sims.cmd(f"off {MAC1}")
    # Requests the switch saw, answered or not (no discovery runs here).
    polls = lambda: M.agent_counters(sims, MAC1)["requests"]
    assert M.add_monitor(watching_engine, IP1, soap.service_mac(MAC1)) == 0

    # Polls 1 and 2 leave with alive 1; the third evaluation clears it and
    # sends poll 3. Whenever the switch has seen poll 3, alive must be 0.
    deadline = time.monotonic() + 20
    while True:
        seen_before = polls()
        s = status(watching_engine)[0]
        if s["isAlive"] == 0:
            break
        assert seen_before <= 2, "alive still 1 after the third poll went out"
        assert s["recvFlag"] == 0
        assert time.monotonic() < deadline, "never turned alive 0"
        time.sleep(0.1)
    assert M.wait_until(lambda: polls() >= 3, 5, what="poll 3") and polls() == 3

    # It stays unreachable while it keeps silent.
    M.wait_until(lambda: polls() >= 5, 10, what="two more polls")
    assert status(watching_engine)[0]["isAlive"] == 0

    # Switched on: the next poll's answer makes it reachable at once.
    sims.cmd(f"on {MAC1}")
    at_on = polls()
    s = M.wait_until(lambda: (lambda x: x if x["isAlive"] == 1 else None)(status(watching_engine)[0]), 10, 0.1,
                     "alive 1 again")
    assert s["recvFlag"] == 1
    assert polls() <= at_on + 1
    assert M.agent_counters(sims, MAC1)["answers"] >= 1


def test_answering_every_other_poll_stays_alive(watching_engine, sims):
    assert M.set_refresh(watching_engine, 1) == 0
    sims.cmd(f"every-other {MAC2} on")
    assert M.add_monitor(watching_engine, IP2, soap.service_mac(MAC2)) == 0
    flags = set()
    deadline = time.monotonic() + 30
    while M.agent_counters(sims, MAC2)["monitorPolls"] < 8:
        s = status(watching_engine)[0]
        assert s["isAlive"] == 1
        flags.add(s["recvFlag"])
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert flags == {0, 1}
    c = M.agent_counters(sims, MAC2)
    assert c["answers"] in (c["monitorPolls"] // 2, (c["monitorPolls"] + 1) // 2)


def test_answer_counts_against_the_newest_poll(watching_engine, sims):
    # Each answer arrives 1.5 intervals after its poll, half an interval
    # after the next one: it counts, and the switch stays reachable.
    assert M.set_refresh(watching_engine, 1) == 0
    sims.cmd(f"set {MAC3} delayMs 1500")
    assert M.add_monitor(watching_engine, IP3, soap.service_mac(MAC3)) == 0
    flags = set()
    while M.agent_counters(sims, MAC3)["monitorPolls"] < 7:
        s = status(watching_engine)[0]
        assert s["isAlive"] == 1
        flags.add(s["recvFlag"])
        time.sleep(0.1)
    assert 1 in flags


def test_with_interval_zero_no_answer_is_in_time(watching_engine, sims):
    # Every turn polls, and every answer comes one interval (0 ms) or more
    # after the last poll: none counts, so the switch turns alive 0 although
    # it answers each poll.
    assert M.set_refresh(watching_engine, 0) == 0
    assert M.add_monitor(watching_engine, IP1, soap.service_mac(MAC1)) == 0
    while M.agent_counters(sims, MAC1)["monitorPolls"] < 5:
        assert status(watching_engine)[0]["recvFlag"] == 0
        time.sleep(0.1)
    assert M.agent_counters(sims, MAC1)["answers"] >= 5
    s = status(watching_engine)[0]
    assert (s["isAlive"], s["recvFlag"]) == (0, 0)
    # The description stays what was given: no answer was taken.
    assert s["systemName"] == "" and s["macAddr"] == "00-00-00-00-00-00"


# ---- matching answers to entries

def test_added_by_address_learns_mac_then_follows_new_address(watching_engine, sims):
    assert M.set_refresh(watching_engine, 2) == 0
    # Never discovered, no MAC given: the entry starts with the address alone.
    assert M.add_monitor(watching_engine, IP2, "") == 0
    s = status(watching_engine)[0]
    assert (s["agentIpAddr"], s["macAddr"], s["systemName"]) == (IP2, "00-00-00-00-00-00", "")

    s = M.wait_until(lambda: (lambda x: x if x["recvFlag"] == 1 else None)(status(watching_engine)[0]), 10, 0.1,
                     "first answer")
    assert (s["agentIpAddr"], s["macAddr"], s["isAlive"]) == (IP2, soap.service_mac(MAC2), 1)
    assert s["systemName"] == sims.show(MAC2)["desc"]["systemName"]

    # The switch moves. Its answer to a discovery, from the new address,
    # is recognised by its MAC and the entry follows it.
    sims.cmd(f"move {MAC2} 10.77.1.150")
    soap.discover(watching_engine)
    M.wait_until(lambda: status(watching_engine)[0]["agentIpAddr"] == "10.77.1.150", 10, what="new address")
    # Polls now reach it at its new address, and it stays reachable.
    polls = M.agent_counters(sims, MAC2)["monitorPolls"]
    M.wait_until(lambda: M.agent_counters(sims, MAC2)["monitorPolls"] >= polls + 2, 10, what="polls")
    s = status(watching_engine)[0]
    assert (s["agentIpAddr"], s["macAddr"], s["isAlive"]) == ("10.77.1.150", soap.service_mac(MAC2), 1)
    # Listed once, as the watched switch.
    listed = soap.switch_list(watching_engine, 1)
    assert [x["macAddr"] for x in listed].count(soap.service_mac(MAC2)) == 1
    assert listed[0]["agentIpAddr"] == "10.77.1.150"


# ---- the operations

def test_adding_an_address_twice_is_a_fault(watching_engine, sims):
    soap.discover(watching_engine)
    assert M.add_monitor(watching_engine, IP1, soap.service_mac(MAC1)) == 0
    for mac in (soap.service_mac(MAC1), soap.service_mac(MAC2), ""):
        with pytest.raises(SoapFault):
            M.add_monitor(watching_engine, IP1, mac)
    # Malformed addresses are refused as well, and deleting one changes nothing.
    for bad in ("10.77.1.300", "10.77.1", "switch-1", "10.77.1.100 "):
        with pytest.raises(SoapFault):
            M.add_monitor(watching_engine, bad, soap.service_mac(MAC2))
        with pytest.raises(SoapFault):
            M.del_monitor(watching_engine, bad)
    s = status(watching_engine)
    assert [(x["agentIpAddr"], x["macAddr"]) for x in s] == [(IP1, soap.service_mac(MAC1))]
    with pytest.raises(SoapFault):
        status(watching_engine, 2)


def test_add_then_delete_moves_the_record_out_and_back(watching_engine, sims):
    macs = lambda lst: [x["macAddr"] for x in lst]
    soap.discover(watching_engine)
    assert sorted(macs(soap.switch_list(watching_engine))) == [soap.service_mac(m) for m in (MAC1, MAC2, MAC3)]

    assert M.add_monitor(watching_engine, IP1, soap.service_mac(MAC1)) == 0
    # Out of the discovered table; listed first as a watched switch.
    assert sorted(macs(soap.switch_list(watching_engine, 0))) == [soap.service_mac(MAC2), soap.service_mac(MAC3)]
    listed = soap.switch_list(watching_engine, 1)
    assert macs(listed)[0] == soap.service_mac(MAC1) and len(listed) == 3
    # Watched with the discovered description from the start.
    assert status(watching_engine)[0]["systemName"] == sims.show(MAC1)["desc"]["systemName"]

    # Monitoring sees a new description.
    assert M.set_refresh(watching_engine, 1) == 0
    sims.cmd(f"set {MAC1} name renamed-1")
    M.wait_until(lambda: status(watching_engine)[0]["systemName"] == "renamed-1", 10, what="new name")

    assert M.del_monitor(watching_engine, IP1) == 0
    back = soap.switch_list(watching_engine, 0)
    assert macs(back)[-1] == soap.service_mac(MAC1) and len(back) == 3
    assert back[-1]["systemName"] == "renamed-1"
    with pytest.raises(SoapFault):
        status(watching_engine, 1)
    # Deleting an address that is not watched succeeds and changes nothing.
    assert M.del_monitor(watching_engine, IP1) == 0
    assert macs(soap.switch_list(watching_engine, 0)) == macs(back)


def test_monitor_status_lists_in_order_and_refuses_more_than_watched(watching_engine, sims):
    for ip, mac in ((IP3, MAC3), (IP1, MAC1), (IP2, "")):
        assert M.add_monitor(watching_engine, ip, soap.service_mac(mac) if mac else "") == 0
    two = status(watching_engine, 2)
    assert [x["agentIpAddr"] for x in two] == [IP3, IP1]
    three = status(watching_engine, 3)
    assert [x["agentIpAddr"] for x in three] == [IP3, IP1, IP2]
    for x in three:
        assert near_now(x["time"])
        assert x["isAlive"] == 1
    with pytest.raises(SoapFault):
        status(watching_engine, 4)
    assert status(watching_engine, 0) == [] and status(watching_engine, -1) == []


def test_refresh_time_read_back_and_kept_through_restart(server_factory, tmp_path):
    folder = tmp_path / "install"
    ecf = folder / "cfg" / "define.ecf"
    srv = server_factory(folder=str(folder), cookie=COOKIE, poll=15, igmp=120)
    soap.start_engine(srv)
    assert M.get_refresh(srv) == 15
    assert M.set_refresh(srv, 30) == 0
    assert (M.get_refresh(srv), M.get_refresh(srv, ex=True)) == (30, 30)

    # Beyond four digits: a fault, and neither the interval nor the file changes.
    written = ecf.read_bytes()
    for bad in (10000, 4294968, 4294967295):
        with pytest.raises(SoapFault):
            M.set_refresh(srv, bad)
    assert M.get_refresh(srv) == 30
    assert ecf.read_bytes() == written
    shown = subprocess.run([L.ecftool_path(), "show", str(ecf)], capture_output=True, text=True)
    assert shown.returncode == 0 and "monitor_polling_interval=30\n" in shown.stdout
    assert "igmp_report_interval=120\n" in shown.stdout
    srv.stop()

    # A new process reads it back from define.ecf.
    again = server_factory(folder=str(folder), cookie=COOKIE, define_ecf=False)
    soap.start_engine(again)
    assert (M.get_refresh(again), M.get_refresh(again, ex=True)) == (30, 30)
    # 0 and 9999 are valid.
    for ok in (0, 9999):
        assert M.set_refresh(again, ok) == 0
        assert M.get_refresh(again) == ok


# ---- traps

def test_traps_in_arrival_order_each_once(watching_engine, sims):
    r = watching_engine.call("SetTrapHwnd", soap.USER)
    assert r is not None
    sims.cmd(f"set {MAC3} location Dock 4")
    # A switch whose names are in its legacy code page.
    sims.cmd(f"set {MAC2} utf8 0")
    sims.cmd(f"set {MAC2} location Zürich")
    sent = [("trap", MAC1, "link down"), ("trapex", MAC3, "fan failure"),
            ("trap", MAC2, "port 7 up"), ("trapex", MAC2, "cold start")]
    for kind, mac, text in sent:
        assert sims.cmd(f"{kind} {mac} {text}")["sent"] == 1
        time.sleep(0.05)
    got = M.collect_traps(watching_engine, len(sent))
    assert [(t["ip"], t["string"], t["location"]) for t in got] == [
        (IP1, "link down", ""),
        (IP3, "fan failure", "Dock 4"),
        (IP2, "port 7 up", ""),
        (IP2, "cold start", "Zürich"),
    ]
    for t in got:
        assert near_now(t["time"])
    # Handed over once: the list is empty now.
    assert M.trap_list(watching_engine) == (0, [])
    time.sleep(0.5)
    assert M.trap_list(watching_engine) == (0, [])


def test_trap_texts_are_bounded_and_well_formed(watching_engine, lab):
    sender = M.TrapSender(lab.lan1)
    try:
        datagrams = [
            M.trap_datagram("10.77.1.100", b"A" * 300, COOKIE),
            M.trap_datagram("10.77.1.100", b"B" * 300, COOKIE, terminate=False),
            M.trap_datagram("10.77.1.100", b"caf\xe9 \x01bell", COOKIE),
            # Shorter than 44 bytes: the missing address bytes read as zero.
            M.trap_datagram("10.77.9.9", b"", COOKIE, terminate=False)[:42],
            M.trap_ex_datagram([(4, bytes([10, 77, 1, 7])), (3, b"Z\xfcrich"), (31, b"C" * 300)], COOKIE),
            M.trap_ex_datagram([(31, b"no address")], COOKIE),
        ]
        for d in datagrams:
            sender.send(d)
            time.sleep(0.05)
        got = M.collect_traps(watching_engine, len(datagrams))
    finally:
        sender.close()
    assert [(t["ip"], t["string"], t["location"]) for t in got] == [
        ("10.77.1.100", "A" * 255, ""),
        ("10.77.1.100", "B" * 255, ""),
        ("10.77.1.100", "café \ufffdbell", ""),
        ("10.77.0.0", "", ""),
        ("10.77.1.7", "C" * 255, "Zürich"),
        ("0.0.0.0", "no address", ""),
    ]


def test_push_word_per_trap_and_wrong_cookie_changes_nothing(watching_engine, sims, lab):
    push = watching_engine.push_client()
    try:
        M.wait_until(lambda: "we can send messge now!" in watching_engine.log(), 10, what="push client taken")
        sender = M.TrapSender(lab.lan1)
        try:
            # Wrong cookies: a forged trap, and a switch that sends them.
            sender.send(M.trap_datagram("10.77.1.100", b"forged", COOKIE ^ 1))
            sims.cmd(f"set {MAC1} wrongCookie 1")
            sims.cmd(f"trap {MAC1} wrong cookie")
            sims.cmd(f"trapex {MAC1} wrong cookie too")
            time.sleep(0.3)
            sims.cmd(f"trap {MAC2} one")
            sims.cmd(f"trapex {MAC3} two")
            sender.send(M.trap_datagram("10.77.1.100", b"three", COOKIE))
        finally:
            sender.close()
        words = push.wait_for("trap", 3, timeout=10)
        words += push.read(1.0)
    finally:
        push.close()
    assert words == ["trap"] * 3
    got = M.collect_traps(watching_engine, 3)
    assert sorted(t["string"] for t in got) == ["one", "three", "two"]
    assert M.trap_list(watching_engine) == (0, [])
    log = watching_engine.log()
    assert log.count("recv a trap packet.\n") == 3
    # The administrator's record: one line per trap delivered, at info.
    lines = [l for l in log.splitlines() if " info: receive trap number : " in l]
    assert sorted(l.split(", ", 1)[1] for l in lines) == [
        "trap from 02:00:00:00:00:02 (10.77.1.101): one",
        "trap from 02:00:00:00:00:03 (10.77.1.102): two",
        "trap from 02:00:00:00:00:09 (10.77.1.100): three",
    ]
    assert sorted(l.split(" info: ", 1)[1].split(",")[0] for l in lines) == [
        "receive trap number : %d" % n for n in (1, 2, 3)]


# ---- an outage as it was

def test_outage_of_known_length_in_history_log_and_metrics(server_factory, sims, tmp_path):
    srv = server_factory(cookie=COOKIE, env={"VANTA_STATE_DIR": str(tmp_path / "state")})
    soap.start_engine(srv)
    assert M.set_refresh(srv, 1) == 0
    assert M.add_monitor(srv, IP1, soap.service_mac(MAC1)) == 0
    M.wait_until(lambda: M.agent_counters(sims, MAC1)["answers"] >= 2, 10, what="answers")
    name = status(srv)[0]["systemName"]

    # Silent for 40 s: its last answer is at most one poll (1 s) before the
    # silence, its first answer after at most one poll after it.
    sims.cmd(f"off {MAC1}")
    off = time.time()
    time.sleep(40)
    sims.cmd(f"on {MAC1}")
    on = time.time()

    def events():
        code, _, body = L.http_request(srv.lab.pc, "GET", f"/history/events?mac={MAC1}")
        assert code == 200
        got = json.loads(body)
        return got if [e["kind"] for e in got] == ["reachable", "unreachable"] else None
    back, down = M.wait_until(events, 10, what="the outage's two rows")
    silent = (on - off) * 1000
    assert back["outage_ms"] == pytest.approx(40000, abs=2000) and \
        back["outage_ms"] == pytest.approx(silent, abs=2000), (back, silent)
    # Declared at the third unanswered poll, the fourth after the one last
    # answered: about 4 s (polls go out at least 1 s apart, later under load).
    detection = down["detection_ms"]
    assert 3500 <= detection <= 7000 and back["detection_ms"] == detection, (down, back)
    assert down["outage_ms"] is None
    # The rows' times: the declaration and the first answer after the silence.
    utc = lambda t: datetime.datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    assert utc(down["time"]) - detection / 1000 == pytest.approx(off, abs=2)
    assert utc(back["time"]) == pytest.approx(on, abs=2)

    # The log: the start once, with the time of the last answer and the
    # detection delay, and the end once, with the whole length.
    who = f"{MAC1} {IP1} {name}"
    log = srv.log()
    starts = re.findall(re.escape(who) + r" unreachable \(no answer since (\d\d:\d\d:\d\d), (\d+) s\)\n", log)
    ends = re.findall(re.escape(who) + r" reachable again after (\d+) s\n", log)
    assert [int(s) for _, s in starts] == [(detection + 500) // 1000], log[-3000:]
    assert [int(n) for n in ends] == [(back["outage_ms"] + 500) // 1000], log[-3000:]
    last_answer = utc(down["time"]) - detection / 1000
    assert starts[0][0] in [time.strftime("%H:%M:%S", time.localtime(last_answer + d)) for d in (-1, 0, 1)]

    # The metrics: the same numbers.
    code, _, body = L.http_request(srv.lab.pc, "GET", "/metrics")
    assert code == 200
    text = body.decode("utf-8")
    key = f'{{mac="{soap.service_mac(MAC1)}"}}'
    assert f"vanta_switch_outages_total{key} 1\n" in text
    assert f"vanta_switch_last_outage_seconds{key} {back['outage_ms'] / 1000:.3f}\n" in text
    assert f"vanta_switch_last_outage_detection_seconds{key} {detection / 1000:.3f}\n" in text
    assert f"vanta_switch_up{key} 1\n" in text
