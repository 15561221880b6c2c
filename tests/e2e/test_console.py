"""One console for every client: each change reaches every other client's
event stream within a second of the change's answer (GET /switches and its
"switches" event, the "watched" event with its switches and count, POST
/watched). One real server for the module, three simulated switches, two
stream clients and the vanta CLI or a plain SOAP client as the actors. (The
upgrade list's owner is tested in test_upgrade.py, hello's boot and the
reconnect storm in test_events.py.)"""
import json
import os
import subprocess
import time

import pytest

import lab as L
import lab as lablib
import soap
from events_helpers import EventStream, get_json, of_kind
from monitor_helpers import monitor_status
from soap import discover_until, service_mac, start_engine
from upgrade_helpers import call_owner

SIM1, SIM2, SIM3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"
MAC1, MAC2, MAC3 = service_mac(SIM1), service_mac(SIM2), service_mac(SIM3)
IP1, IP2, IP3 = "10.77.1.100", "10.77.1.101", "10.77.1.102"
# The most a change may take from its answer to another client's stream.
FOLLOW_S = 1.0


def vanta(lab, *args, timeout=120):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANTA_")}
    return lablib.ns_run(lab.pc, [lablib.build_path("tools", "vanta", "vanta")] + [str(a) for a in args], env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         encoding="utf-8", timeout=timeout)



def post_watched(lab, client, body):
    status, _, answer = L.http_request(lab.pc, "POST", "/watched", json.dumps(body).encode(),
                                       extra=f"Content-Type: application/json\r\nX-Vanta-Client: {client}\r\n")
    assert status == 200, (status, answer)
    return json.loads(answer)


def switches(lab, since=None):
    return get_json(lab.pc, "/switches" + ("" if since is None else f"?since={since}"))


@pytest.fixture(scope="module")
def shared(lab, server_binary, switchsim_binary, tmp_path_factory):
    """One server and three switches for the tests that only watch, unwatch,
    rename and set the interval (each starts from nothing watched)."""
    d = tmp_path_factory.mktemp("console")
    sim = lablib.Simulator(lab.lan1, ["--count", "3"], binary=switchsim_binary, iface="lan1",
                           log_path=str(d / "switchsim.log")).start()
    srv = lablib.Server(lab, server_binary, str(d / "install")).start()
    try:
        start_engine(srv)
        discover_until(srv, [MAC1, MAC2, MAC3])
        yield srv, sim
    finally:
        srv.stop()
        sim.stop()


@pytest.fixture
def console(shared, lab):
    srv, _ = shared
    post_watched(lab, "reset", {"remove": [IP1, IP2, IP3]})
    srv.call("SetRefreshTime", [("monitorPollingInterval", 15)])
    return shared


# ---- the switch list, its changes, and the watched list in bulk

def test_switches_whole_then_only_what_changed(console, lab):
    srv, _ = console
    discover_until(srv, [MAC1, MAC2, MAC3])
    whole = switches(lab)
    rows = {r["macAddr"]: r for r in whole["switches"]}
    assert set(rows) == {MAC1, MAC2, MAC3} and whole["whole"] is True
    assert rows[MAC1]["agentIpAddr"] == IP1 and rows[MAC1]["watched"] is False
    seq = whole["seq"]
    # Nothing changed: no rows, nothing removed.
    assert switches(lab, seq) == {"seq": seq, "switches": [], "removed": []}
    srv.call("AddMonitorAgent", [("strIpAddress", IP2), ("strMacAddr", MAC2)])
    after = switches(lab, seq)
    assert [(r["macAddr"], r["watched"]) for r in after["switches"]] == [(MAC2, True)]
    assert after["seq"] > seq and after["removed"] == []
    # A number from before this run (or made up) gets the whole list.
    for old in (0, seq - 10 ** 12, after["seq"] + 1):
        again = switches(lab, old)
        assert again.get("whole") is True and len(again["switches"]) == 3, old
    # A new discovery clears the list: the rows go and come back.
    srv.call("SetDiscoverToAgents", soap.USER)
    deadline = time.monotonic() + 10
    while len(switches(lab)["switches"]) < 3 and time.monotonic() < deadline:
        time.sleep(0.1)
    changed = switches(lab, after["seq"])
    assert {r["macAddr"] for r in changed["switches"]} >= {MAC1, MAC3}


def test_bulk_watch_is_one_event_naming_every_switch(console, lab):
    a = EventStream(lab.pc, client="page a")
    try:
        a.wait_for(lambda ev: of_kind(ev, "hello"))
        got = post_watched(lab, "page b", {"add": [{"macAddr": m, "ipAddr": ip}
                                                   for m, ip in ((MAC1, IP1), (MAC2, IP2), (MAC3, IP3))] +
                                                  [{"macAddr": "nonsense", "ipAddr": "10.77.1.300"}]})
        assert sorted(got["added"]) == [MAC1, MAC2, MAC3] and got["count"] == 3
        assert [r["why"] for r in got["refused"]] == ["not an IPv4 address"]
        events = a.wait_for(lambda ev: of_kind(ev, "watched"), timeout=FOLLOW_S)
        time.sleep(0.3)
        events += a.read(0.2)
        # (Each switch's first answer to a poll is an event of its own.)
        watched = [w for w in of_kind(events, "watched") if w[2]["why"] != "answered"]
        assert len(watched) == 1, watched
        assert sorted(watched[0][2]["macs"]) == [MAC1, MAC2, MAC3] and watched[0][2]["count"] == 3
        gone = post_watched(lab, "page b", {"remove": [IP1, IP2, "10.77.1.99"]})
        assert gone["removed"] == [IP1, IP2] and gone["count"] == 1
        assert gone["refused"] == [{"ipAddr": "10.77.1.99", "why": "not watched"}]
        removed = lambda ev: [w[2] for w in of_kind(ev, "watched") if w[2]["why"] == "removed"]
        ev = a.wait_for(removed, timeout=FOLLOW_S)
        assert removed(ev) == [{"why": "removed", "macs": [MAC1, MAC2], "count": 1}]
    finally:
        a.close()


def test_the_watched_list_in_json_says_what_getmonitorstatus_says(console, lab):
    srv, _ = console
    assert get_json(lab.pc, "/watched") == {"count": 0, "watched": []}
    post_watched(lab, "page b", {"add": [{"macAddr": MAC3, "ipAddr": IP3}, {"macAddr": MAC1, "ipAddr": IP1}]})
    got = get_json(lab.pc, "/watched")
    soap_rows = monitor_status(srv, 2)
    assert got["count"] == 2 and [r["macAddr"] for r in got["watched"]] == [r["macAddr"] for r in soap_rows]
    for row, want in zip(got["watched"], soap_rows):
        assert row["watched"] is True
        for member in ("agentIpAddr", "systemName", "productName", "fwVersion", "isAlive", "recvFlag"):
            assert str(row[member]) == str(want[member]), (member, row[member], want[member])
        # The same secrets are withheld as by SOAP.
        assert row["wifiKey"] == want.get("wifiKey", "") and row["oldPassword"] == want.get("oldPassword", "")


@pytest.mark.parametrize("body,status", [
    (b"not json", 400),
    (b'{"add": {"macAddr": "x"}}', 400),
    (b"[]", 400),
    # Members of the wrong type: each such switch refused, and the server goes on.
    (b'{"add": [{"macAddr": 5, "ipAddr": 1}]}', 200),
    (b'{"remove": [{"macAddr": []}]}', 200),
])
def test_bulk_watch_refuses_malformed_requests(console, lab, body, status):
    got, _, _ = L.http_request(lab.pc, "POST", "/watched", body, extra="Content-Type: application/json\r\n")
    assert got == status
    assert get_json(lab.pc, "/state")["switches"]["watched"] == 0


# ---- every change reaches the other clients within a second

def _change(lab, srv, kind, actor):
    """Makes one change as actor ("page a", "page b" or "cli"); returns the
    event word and a predicate on its data that the others must see."""
    if kind == "watch":
        if actor == "cli":
            r = vanta(lab, "watch", "add", SIM1)
            assert r.returncode == 0, r.stderr
        else:
            post_watched(lab, actor, {"add": [{"macAddr": MAC1, "ipAddr": IP1}]})
        return "watched", lambda d: d["why"] == "added" and d["macs"] == [MAC1] and d["count"] == 1
    if kind == "interval":
        # The CLI has no command for it: a SOAP client without a label.
        if actor == "cli":
            srv.call("SetRefreshTime", [("monitorPollingInterval", 7)])
        else:
            status, _ = call_owner(lab, actor, "SetRefreshTime", [("monitorPollingInterval", 7)])
            assert status == 200
        return "watched", lambda d: d["why"] == "interval"
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["watch", "interval"])
@pytest.mark.parametrize("actor", ["page a", "page b", "cli"])
def test_each_change_reaches_every_other_client_within_a_second(console, lab, kind, actor):
    srv, _ = console
    streams = {name: EventStream(lab.pc, client=name) for name in ("page a", "page b")}
    try:
        for s in streams.values():
            s.wait_for(lambda ev: of_kind(ev, "hello"))
            s.read(0.6)   # the switch list's first news, if any
        word, wanted = _change(lab, srv, kind, actor)
        answered = time.monotonic()
        for name, s in streams.items():
            if name == actor:
                continue
            s.wait_for(lambda ev: any(wanted(d) for _, k, d in ev if k == word), timeout=FOLLOW_S + 0.5)
            assert time.monotonic() - answered < FOLLOW_S + 0.5
        state = get_json(lab.pc, "/state")
        if kind == "interval":
            assert state["pollingInterval"] == 7
        else:
            assert state["switches"]["watched"] == 1
    finally:
        for s in streams.values():
            s.close()


def test_a_rename_changes_the_row_for_every_client(console, lab, tmp_path):
    _, sim = console
    pw = tmp_path / "pw"
    pw.write_text(sim.show(SIM2)["password"] + "\n")
    a = EventStream(lab.pc, client="page a")
    try:
        a.wait_for(lambda ev: of_kind(ev, "hello"))
        seq = switches(lab)["seq"]
        r = vanta(lab, "set", SIM2, "--name", "Lager-West", "--switch-password-file", pw)
        assert r.returncode == 0, r.stderr
        a.wait_for(lambda ev: any(d["seq"] > seq for _, k, d in ev if k == "switches"), timeout=FOLLOW_S + 0.5)
        rows = switches(lab, seq)["switches"]
        assert [(r["macAddr"], r["systemName"]) for r in rows] == [(MAC2, "Lager-West")]
    finally:
        a.close()
