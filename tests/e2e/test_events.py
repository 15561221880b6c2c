"""Many clients, one server: the event stream (GET /events), the feeds that
hand nothing out (GET /traps, GET /operations), the server's state
(GET /state) and the upgrade list that no client silently undoes. The real
server in the lab, simulated switches, several clients at once."""
import json
import time

import pytest

import lab as L
import soap
from devcfg_helpers import CFG_EX_FIELDS, operate_results
from events_helpers import EventStream, get_json, of_kind
from soap import discover_until, service_mac, start_engine

SIM1, SIM2 = "02:00:00:00:00:01", "02:00:00:00:00:02"
MAC1, MAC2 = service_mac(SIM1), service_mac(SIM2)
IP1 = "10.77.1.100"


def soap_as(ns, client, operation, params=(), force=False):
    """One SOAP call naming its client in X-Vanta-Client (and, with force,
    acting on another client's upgrade list)."""
    status, _, body = L.http_request(ns, "POST", "/", soap.envelope(operation, params),
                                     extra='Content-Type: text/xml; charset=utf-8\r\nSOAPAction: ""\r\n'
                                           f"X-Vanta-Client: {client}\r\n" +
                                           ("X-Vanta-Force: 1\r\n" if force else ""))
    return soap.parse_response(body)


def traps_of(events):
    return [(d["seq"], d["ip"], d["string"]) for _, kind, d in events if kind == "trap"]


def test_every_client_gets_every_event_in_order(server, sim, lab):
    start_engine(server)
    a = EventStream(lab.pc, client="page a")
    b = EventStream(lab.pc, path="/events?client=page%20b")
    push = server.push_client()
    try:
        for s in (a, b):
            assert s.status == 200 and s.headers["content-type"].startswith("text/event-stream")
            hello = s.wait_for(lambda ev: of_kind(ev, "hello"))
            assert of_kind(hello, "hello")[0][2]["client"] in ("page a", "page b")
        deadline = time.monotonic() + 5
        while not get_json(lab.pc, "/state")["clients"]["pushChannel"] and time.monotonic() < deadline:
            time.sleep(0.1)
        clients = get_json(lab.pc, "/state")["clients"]
        assert sorted(c["client"] for c in clients["streams"]) == ["page a", "page b"]
        assert clients["pushChannel"] is True
        texts = [f"port {i} link down" for i in range(1, 6)]
        for t in texts:
            sim.cmd(f"trap {SIM1} {t}")
        seen = [s.wait_for(lambda ev: len(traps_of(ev)) >= 5) for s in (a, b)]
        for events in seen:
            traps = traps_of(events)
            assert [t[2] for t in traps] == texts, traps
            assert [t[0] for t in traps] == sorted(t[0] for t in traps)
            ids = [int(e[0]) for e in events if e[1] not in ("hello", "clients")]
            assert ids == sorted(set(ids)), "ids rise, each once"
        assert traps_of(seen[0]) == traps_of(seen[1])
        # The native front end still gets its words, one per trap.
        assert push.wait_for("trap", 5).count("trap") == 5
    finally:
        a.close()
        b.close()
        push.close()


def test_reconnection_replays_what_was_missed(server, sim, lab):
    start_engine(server)
    s = EventStream(lab.pc)
    sim.cmd(f"trap {SIM1} first")
    got = s.wait_for(lambda ev: traps_of(ev))
    last_id = [e for e in got if e[1] == "trap"][-1][0]
    s.close()
    for t in ("second", "third"):
        sim.cmd(f"trap {SIM1} {t}")
    # Both traps are in the feed before the client comes back.
    deadline = time.monotonic() + 10
    while len(get_json(lab.pc, "/traps?after=0")["traps"]) < 3 and time.monotonic() < deadline:
        time.sleep(0.1)
    for how in ({"last_event_id": last_id}, {"path": f"/events?after={last_id}"}):
        again = EventStream(lab.pc, **how)
        try:
            events = again.wait_for(lambda ev: len(traps_of(ev)) >= 2)
            assert [t[2] for t in traps_of(events)] == ["second", "third"], (how, events)
            assert of_kind(events, "hello")[0][0] == last_id, "the stream resumes where the client was"
        finally:
            again.close()
    # An id the server never gave (a server started again since) counts as "from now".
    fresh = EventStream(lab.pc, last_event_id="999999999")
    try:
        assert traps_of(fresh.read(1.0)) == []
    finally:
        fresh.close()


def test_trap_feed_hands_nothing_out(server, sim, lab):
    start_engine(server)
    for t in ("one", "two"):
        sim.cmd(f"trap {SIM1} {t}")
    deadline = time.monotonic() + 10
    while get_json(lab.pc, "/state")["counts"]["traps"] < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    feed = get_json(lab.pc, "/traps?after=0")
    assert [(t["seq"], t["string"], t["ip"]) for t in feed["traps"]] == [(1, "one", IP1), (2, "two", IP1)]
    assert feed["last"] == 2 and feed["first"] == 1
    assert get_json(lab.pc, "/traps?after=1")["traps"][0]["string"] == "two"
    # GetTrapList still hands each trap out once to the native front end ...
    r = server.call("GetTrapList", [("nUserID", 0), ("strUserName", "")])
    assert soap.text(r, "nTrapNum") == "2"
    r = server.call("GetTrapList", [("nUserID", 0), ("strUserName", "")])
    assert soap.text(r, "nTrapNum") == "0"
    # ... and that took nothing from the feed.
    assert len(get_json(lab.pc, "/traps?after=0")["traps"]) == 2
    for bad in ("/traps?after=x", "/operations?after=-1"):
        status, _, _ = L.http_request(lab.pc, "GET", bad)
        assert status == 400, bad


def test_results_reach_their_sender_while_another_client_polls(server, sim, lab):
    start_engine(server)
    info = discover_until(server, [MAC1, MAC2])
    stream = EventStream(lab.pc, client="watcher")
    before = get_json(lab.pc, "/state")["feeds"]["lastOperation"]
    for mac, client, name in ((MAC1, "cli one", "eins"), (MAC2, "page two", "zwei")):
        values = dict(info[mac], systemName=name, operate=0, oldPassword="")
        soap_as(lab.pc, client, "SetDeviceCfgEx", [(n, values.get(n)) for n in CFG_EX_FIELDS])
    # Another client polls GetOperateResult meanwhile and takes both results.
    taken = []
    deadline = time.monotonic() + 15
    while len(taken) < 2 and time.monotonic() < deadline:
        taken += operate_results(server)[1]
        time.sleep(0.2)
    assert sorted(o["agentInfo"]["macAddr"] for o in taken) == [MAC1, MAC2]
    # The feed still has each result, with its sender.
    feed = get_json(lab.pc, f"/operations?after={before}")["operations"]
    by_mac = {o["agentInfo"]["macAddr"]: o for o in feed}
    assert by_mac[MAC1]["sender"].startswith("cli one (") and by_mac[MAC1]["result"] == 0
    assert by_mac[MAC2]["sender"].startswith("page two (") and by_mac[MAC2]["agentInfo"]["systemName"] == "zwei"
    assert [o["seq"] for o in feed] == sorted(o["seq"] for o in feed)
    # The stream announced each with its sender (device_set, as on the push channel).
    events = stream.wait_for(lambda ev: len(of_kind(ev, "device_set")) >= 2)
    announced = [op for _, _, d in of_kind(events, "device_set") for op in d["operations"]]
    assert {(op["macAddr"], op["sender"].split(" (")[0]) for op in announced} == {(MAC1, "cli one"), (MAC2, "page two")}
    stream.close()


def test_streams_do_not_take_request_slots(server_factory, lab):
    server = server_factory(env={"VANTA_MAX_CONNECTIONS": "2", "VANTA_MAX_EVENT_STREAMS": "3"})
    streams = [EventStream(lab.pc) for _ in range(3)]
    try:
        assert [s.status for s in streams] == [200, 200, 200]
        # More streams than max_connections, and requests are still served.
        assert get_json(lab.pc, "/state")["engine"]["state"] == "not started"
        r = server.call("GetRefreshTime", [("nUserID", 0), ("strUserName", "")])
        assert r is not None
        # One stream over max_event_streams is refused, and the others go on.
        extra = EventStream(lab.pc)
        assert extra.status == 503
        extra.close()
        assert len(get_json(lab.pc, "/state")["clients"]["streams"]) == 3
    finally:
        for s in streams:
            s.close()
    # A closed stream gives its place back.
    deadline = time.monotonic() + 5
    while get_json(lab.pc, "/state")["clients"]["streams"] and time.monotonic() < deadline:
        time.sleep(0.2)
    assert get_json(lab.pc, "/state")["clients"]["streams"] == []


@pytest.mark.parametrize("host, extra, status", [
    ("evil.example", "", 403),
    ("localhost", "Origin: http://evil.example\r\n", 403),
])
def test_stream_has_the_same_guard(server, lab, host, extra, status):
    s = EventStream(lab.pc, host=host, extra=extra)
    try:
        assert s.status == status
        assert s.read(0.5) == []
    finally:
        s.close()


def test_stream_needs_the_credential(server_factory, lab, tls_files):
    from listener_helpers import PASSWORD
    import base64
    server_factory(env={"VANTA_AUTH_USER": "admin", "VANTA_AUTH_HASH": tls_files["hash"]})
    refused = EventStream(lab.pc)
    assert refused.status == 401
    refused.close()
    token = base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
    ok = EventStream(lab.pc, extra=f"Authorization: Basic {token}\r\n")
    try:
        assert ok.status == 200 and of_kind(ok.wait_for(lambda ev: of_kind(ev, "hello")), "hello")
    finally:
        ok.close()


def test_engine_and_watched_events_and_state(server, sim, lab):
    s = EventStream(lab.pc)
    try:
        assert get_json(lab.pc, "/state")["engine"] == {
            "state": "not started", "errorcode": -1, "startedBy": "",
            "why": "the engine has not been started (EngineLayerStartup)"}
        start_engine(server)
        ev = s.wait_for(lambda e: of_kind(e, "engine"))
        assert of_kind(ev, "engine")[0][2]["state"] == "running"
        discover_until(server, [MAC1])
        server.call("AddMonitorAgent", [("strIpAddress", IP1), ("strMacAddr", MAC1)])
        # Added, then its first answer to a poll (the "no answer yet" of every page goes).
        whys = lambda e: [w[2]["why"] for w in of_kind(e, "watched")]
        ev = s.wait_for(lambda e: "answered" in whys(e), timeout=10)
        assert whys(ev) == ["added", "answered"], whys(ev)
        assert of_kind(ev, "watched")[1][2] == {"why": "answered", "macs": [MAC1], "count": 1}
        assert get_json(lab.pc, "/watched")["watched"][0]["recvFlag"] == 1
        st = get_json(lab.pc, "/state")
        assert st["switches"]["watched"] == 1 and st["switches"]["discovered"] >= 2
        assert {a["name"] for a in st["adapters"]} >= {"pc0", "pc1"}
    finally:
        s.close()


def test_new_firmware_refused_while_a_switch_is_written(server_factory, sim, lab, tmp_path):
    fw = tmp_path / "firmware"
    fw.mkdir()
    for name in ("a.bin", "b.bin"):
        (fw / name).write_bytes(bytes(range(256)) * 400)
    server = server_factory(env={"VANTA_FIRMWARE_DIR": str(fw)})
    start_engine(server)
    discover_until(server, [MAC1])
    stream = EventStream(lab.pc, client="page y")
    # A switch that does not answer keeps its upgrade request in state 1
    # (resent for several seconds): a switch between start and end.
    sim.cmd(f"off {SIM1}")

    def set_fw(client, name):
        r = soap_as(lab.pc, client, "SetFwFilePath", [("strFwFilePath", name), ("strUpType", "firmware"),
                                                      ("strEncryptKey", ""), ("intFileSize", 102400)])
        return int(soap.text(r, "errorcode"))

    assert set_fw("cli x", "a.bin") == 0
    soap_as(lab.pc, "cli x", "AddUpgradeAgentEx", [("macAddr", MAC1), ("password", ""), ("strUpType", ""),
                                                   ("strEncryptKey", ""), ("intFileSize", 0)])
    soap_as(lab.pc, "cli x", "StartUpgrade", [("nUserID", 0), ("strUserName", "")])
    up = get_json(lab.pc, "/state")["upgrade"]
    assert up["writing"] and up["startedBy"].startswith("cli x (") and up["switches"][0]["state"] == 1
    events = stream.wait_for(lambda ev: any(d.get("startedBy") for _, _, d in of_kind(ev, "upgrade")))
    assert of_kind(events, "upgrade")[-1][2]["switches"][0]["macAddr"] == MAC1

    # Another client's new settings would discard the list and cut the switch off: refused, nothing changes.
    assert set_fw("page y", "b.bin") == 1
    after = get_json(lab.pc, "/state")["upgrade"]
    assert after["firmware"] == up["firmware"] and after["firmware"]["path"].endswith("/a.bin")
    assert [s["macAddr"] for s in after["switches"]] == [MAC1] and 1 <= after["switches"][0]["state"] <= 5
    assert after["startedBy"] == up["startedBy"]
    r = server.call("GetUpgradeStatus", [("strMacAddr", MAC1)])
    assert 1 <= int(soap.text(r, "upgradeStatus")) <= 5

    # EndUpgrade stays the explicit way, for another client only when it
    # says so (the page asks first); who ended it is kept for the others to see.
    with pytest.raises(soap.SoapFault):
        soap_as(lab.pc, "page y", "EndUpgrade", [("nUserID", 0), ("strUserName", "")])
    soap_as(lab.pc, "page y", "EndUpgrade", [("nUserID", 0), ("strUserName", "")], force=True)
    ended = get_json(lab.pc, "/state")["upgrade"]
    assert ended["switches"] == [] and ended["lastEndedBy"].startswith("page y (")
    assert ended["lastEndedWhy"] == "EndUpgrade"
    assert set_fw("page y", "b.bin") == 0
    stream.close()


def test_hello_names_the_run_and_a_restart_changes_it(server_factory, lab):
    srv = server_factory()
    s = EventStream(lab.pc)
    boot = of_kind(s.wait_for(lambda ev: of_kind(ev, "hello")), "hello")[0][2]["boot"]
    s.close()
    assert get_json(lab.pc, "/state")["boot"] == boot
    folder = srv.folder
    srv.stop()
    again = server_factory(folder=folder)
    s = EventStream(lab.pc)
    try:
        assert of_kind(s.wait_for(lambda ev: of_kind(ev, "hello")), "hello")[0][2]["boot"] not in ("", boot)
    finally:
        s.close()
        again.stop()


# ---- the event stream under a reconnect storm

def test_reconnect_storm_neither_resets_a_resuming_client_nor_floods_the_list(server, lab):
    steady = EventStream(lab.pc, client="steady")
    hello = of_kind(steady.wait_for(lambda ev: of_kind(ev, "hello")), "hello")[0]
    resume_at = hello[0]
    steady.close()
    watcher = EventStream(lab.pc, client="watcher")
    refused = 0
    started = time.monotonic()
    while time.monotonic() - started < 3:
        s = EventStream(lab.pc, client="churn")
        refused += s.status == 503
        s.close()
    seen = watcher.read(1.5)
    watcher.close()
    # The list of clients comes at most once a second, outside the ring.
    lists = of_kind(seen, "clients")
    assert 1 <= len(lists) <= 6, len(lists)
    assert all(e[0] is None for e in lists)
    # Connects beyond the address's budget were refused.
    assert refused > 0
    back = EventStream(lab.pc, last_event_id=resume_at, client="steady")
    try:
        got = back.read(1.0)
        assert not of_kind(got, "reset"), got
    finally:
        back.close()
