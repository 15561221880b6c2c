"""Device lists and firmware images stay in their folders: the real server in
the lab, attacked through SaveFile, LoadFile and SetFwFilePath the way a
local process or a client of the service would, and shown to refuse with
nothing changed: the other file's bytes and time, the watched list, and no
upgrade request or TFTP byte at the simulated switch.

Run (as root): VANTA_BUILD_DIR=$PWD/build VANTA_INSTALL_DIR=$PWD/install \
    /usr/bin/python3 -m pytest tests/e2e/test_folders.py
"""
import json
import os
import shutil
import time

import pytest

import lab as L
import monitor_helpers as M
import soap
from soap import discover_until, service_mac
from upgrade_helpers import add_agent_ex, set_fw, start_upgrade, status, write_image

SIM1, SIM2 = "02:00:00:00:00:01", "02:00:00:00:00:02"
IP1, IP2 = "10.77.1.100", "10.77.1.101"
RECORD = 1976
# The server answers a refused name at once: a FIFO or /dev/zero once held
# the single serving thread until a writer came or memory ran out.
PROMPT = 5.0


@pytest.fixture
def sims(sim_factory, tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    return sim_factory(args=["--count", "2", "--store", str(store)])


@pytest.fixture
def folder_engine(server_factory, tmp_path):
    """A server whose lists and firmware folders are the defaults below its
    installation, at most 3 records a list and 4 KiB an image, watching two
    switches."""
    srv = server_factory(env={"VANTA_MAX_LIST_RECORDS": "3", "VANTA_MAX_FIRMWARE_BYTES": "4096"})
    soap.start_engine(srv)
    for ip, mac in ((IP1, SIM1), (IP2, SIM2)):
        assert M.add_monitor(srv, ip, soap.service_mac(mac)) == 0
    srv.lists = os.path.join(srv.folder, "lists")
    srv.firmware = os.path.join(srv.folder, "firmware")
    srv.define_ecf_path = os.path.join(srv.folder, "cfg", "define.ecf")
    return srv


def watched(server):
    """The watched list: GetMonitorStatus faults when asked for more entries than there are."""
    entries = []
    while True:
        try:
            entries = M.monitor_status(server, len(entries) + 1)
        except soap.SoapFault:
            return [(s["agentIpAddr"], s["macAddr"], s["productName"], s["systemName"]) for s in entries]


def save(server, name):
    return int(soap.text(server.call("SaveFile", [("filepath", name)]), "errorcode"))


def load(server, name):
    """LoadFile: (nErrorCode, nMonitorNum, seconds it took)."""
    t0 = time.monotonic()
    r = server.call("LoadFile", [("filepath", name)])
    r = soap.child(r, "result") if soap.child(r, "result") is not None else r
    return int(soap.text(r, "nErrorCode")), int(soap.text(r, "nMonitorNum")), time.monotonic() - t0


def snapshot(path):
    """Bytes and modification time of a file, to show it untouched."""
    st = os.lstat(path)
    with open(path, "rb") as f:
        return f.read(), st.st_mtime_ns


def test_folders_are_made_at_start_and_lists_round_trip(folder_engine, sims):
    assert os.path.isdir(folder_engine.lists) and os.path.isdir(folder_engine.firmware)
    before = watched(folder_engine)
    assert save(folder_engine, "two.cfg") == 0
    with open(os.path.join(folder_engine.lists, "two.cfg"), "rb") as f:
        assert len(f.read()) == 2 * RECORD
    # An absolute name inside the folder is the same file.
    assert save(folder_engine, os.path.join(folder_engine.lists, "again.cfg")) == 0
    assert M.del_monitor(folder_engine, IP2) == 0
    assert load(folder_engine, "two.cfg")[:2] == (0, 2)
    assert watched(folder_engine) == before
    assert load(folder_engine, os.path.join(folder_engine.lists, "again.cfg"))[:2] == (0, 2)


def test_load_refuses_what_is_not_a_list_in_the_folder(folder_engine, sims, tmp_path):
    assert save(folder_engine, "two.cfg") == 0
    two = os.path.join(folder_engine.lists, "two.cfg")
    # A valid list outside the folder is refused all the same.
    outside = tmp_path / "outside.cfg"
    shutil.copy(two, outside)
    with open(two, "rb") as f:
        record = f.read(RECORD)
    with open(os.path.join(folder_engine.lists, "four.cfg"), "wb") as f:
        f.write(record * 4)     # one more than max_list_records
    os.mkfifo(os.path.join(folder_engine.lists, "pipe.cfg"))
    os.mkdir(os.path.join(folder_engine.lists, "folder.cfg"))
    os.symlink(str(outside), os.path.join(folder_engine.lists, "link.cfg"))
    os.symlink("/dev/zero", os.path.join(folder_engine.lists, "zero.cfg"))
    assert M.del_monitor(folder_engine, IP2) == 0
    before = watched(folder_engine)
    for name in ["/dev/zero", "pipe.cfg", "folder.cfg", "/etc/services", "../cfg/define.ecf",
                 str(outside), "../../outside.cfg", "link.cfg", "zero.cfg", "four.cfg", ""]:
        code, count, took = load(folder_engine, name)
        assert (name, code, count) == (name, 1, 0)
        assert took < PROMPT, name
        assert watched(folder_engine) == before, name


def test_save_reaches_no_file_outside_the_folder(folder_engine, sims, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"an unrelated file")
    os.symlink(str(victim), os.path.join(folder_engine.lists, "link.cfg"))
    os.mkfifo(os.path.join(folder_engine.lists, "pipe.cfg"))
    os.mkdir(os.path.join(folder_engine.lists, "folder.cfg"))
    guarded = [str(victim), folder_engine.define_ecf_path]
    before = {p: snapshot(p) for p in guarded}
    fresh = tmp_path / "fresh.cfg"
    time.sleep(0.05)   # a rewrite would show in the modification time
    for name in [str(victim), "../cfg/define.ecf", os.path.join(folder_engine.folder, "cfg", "define.ecf"),
                 "link.cfg", "pipe.cfg", "folder.cfg", str(fresh), "../../fresh.cfg", ""]:
        assert (name, save(folder_engine, name)) == (name, 1)
    assert {p: snapshot(p) for p in guarded} == before
    assert os.path.islink(os.path.join(folder_engine.lists, "link.cfg"))
    assert not os.path.exists(fresh)
    # Nothing but the planted entries is left in the folder (no temporary file).
    assert sorted(os.listdir(folder_engine.lists)) == ["folder.cfg", "link.cfg", "pipe.cfg"]


def nothing_sent(sims, mac):
    up = sims.show(mac)["upgrade"]
    return up["requests"] == 0 and up["imageSize"] == 0


def test_firmware_path_refused_outside_the_folder_and_nothing_sent(folder_engine, sims, tmp_path):
    fw = folder_engine.firmware
    outside = tmp_path / "image.bin"
    write_image(outside, 1000)
    os.symlink("/etc/passwd", os.path.join(fw, "passwd.bin"))
    os.mkfifo(os.path.join(fw, "pipe.bin"))
    os.mkdir(os.path.join(fw, "folder.bin"))
    write_image(os.path.join(fw, "big.bin"), 4097)
    for name in ["/etc/passwd", "../cfg/define.ecf", str(outside), "../../image.bin", "passwd.bin",
                 "pipe.bin", "folder.bin", "big.bin", "missing.bin", ""]:
        assert (name, set_fw(folder_engine, name, 1000)) == (name, 1)
    discover_until(folder_engine, [service_mac(SIM1)])
    add_agent_ex(folder_engine, service_mac(SIM1))
    with pytest.raises(soap.SoapFault):
        start_upgrade(folder_engine)
    assert status(folder_engine, service_mac(SIM1))["failedCode"] == 1
    time.sleep(1)
    assert nothing_sent(sims, SIM1)


def test_image_swapped_for_a_link_after_it_was_set_is_not_sent(folder_engine, sims):
    image = os.path.join(folder_engine.firmware, "fw.bin")
    write_image(image, 1000)
    assert set_fw(folder_engine, "fw.bin", 1000) == 0
    discover_until(folder_engine, [service_mac(SIM1)])
    add_agent_ex(folder_engine, service_mac(SIM1))
    os.unlink(image)
    os.symlink("/etc/passwd", image)
    with pytest.raises(soap.SoapFault):
        start_upgrade(folder_engine)
    time.sleep(1)
    assert nothing_sent(sims, SIM1)


def test_image_in_the_folder_is_sent_whole(folder_engine, sims):
    os.makedirs(os.path.join(folder_engine.firmware, "v2"))
    data = write_image(os.path.join(folder_engine.firmware, "v2", "fw.bin"), 3000)
    assert set_fw(folder_engine, "v2/fw.bin", len(data)) == 0
    discover_until(folder_engine, [service_mac(SIM1)])
    add_agent_ex(folder_engine, service_mac(SIM1))
    start_upgrade(folder_engine)
    deadline = time.monotonic() + 30
    while sims.show(SIM1)["upgrade"]["imageSize"] != len(data):
        assert time.monotonic() < deadline, sims.show(SIM1)["upgrade"]
        time.sleep(0.2)
    # The switch is told the image's full path inside the folder.
    assert sims.show(SIM1)["upgrade"]["path"] == os.path.join(os.path.realpath(folder_engine.firmware), "v2", "fw.bin")


# ---- the folders over HTTP: listings and the firmware upload

def http(server, method, path, body=b"", host="localhost:64567", extra=""):
    """One request on its own connection: (status, parsed JSON or raw body)."""
    status, _, payload = L.http_request(server.lab.pc, method, path, body, host, extra)
    try:
        return status, json.loads(payload)
    except ValueError:
        return status, payload


def test_listings_show_the_regular_files_of_each_folder(folder_engine, tmp_path):
    write_image(os.path.join(folder_engine.firmware, "b.bin"), 10)
    write_image(os.path.join(folder_engine.firmware, "a.bin"), 20)
    os.symlink("/etc/passwd", os.path.join(folder_engine.firmware, "link.bin"))
    os.mkdir(os.path.join(folder_engine.firmware, "dir"))
    write_image(os.path.join(folder_engine.firmware, ".hidden"), 5)
    write_image(os.path.join(folder_engine.firmware.encode(), b"bad-\xff.bin"), 5)   # not UTF-8: cannot be picked
    status, body = http(folder_engine, "GET", "/files/firmware")
    assert status == 200
    assert [(f["name"], f["size"]) for f in body["files"]] == [("a.bin", 20), ("b.bin", 10)]
    assert save(folder_engine, "site.cfg") == 0
    status, body = http(folder_engine, "GET", "/files/lists?x=1")
    assert (status, [f["name"] for f in body["files"]]) == (200, ["site.cfg"])


def test_upload_writes_the_image_whole_and_refuses_everything_else(folder_engine, sims, tmp_path):
    image = os.urandom(3000)
    status, body = http(folder_engine, "PUT", "/files/firmware/fw-2.1_a.bin", image)
    assert (status, body) == (201, {"name": "fw-2.1_a.bin", "size": 3000})
    with open(os.path.join(folder_engine.firmware, "fw-2.1_a.bin"), "rb") as f:
        assert f.read() == image
    assert set_fw(folder_engine, "fw-2.1_a.bin", 3000) == 0

    victim = tmp_path / "victim"
    victim.write_bytes(b"an unrelated file")
    os.symlink(str(victim), os.path.join(folder_engine.firmware, "link.bin"))
    before = snapshot(str(victim))
    listing = sorted(os.listdir(folder_engine.firmware))
    for path, expect in [
        ("/files/firmware/..%2Fvictim", 400),
        ("/files/firmware/../cfg/define.ecf", 400),
        ("/files/firmware/sub/x.bin", 400),
        ("/files/firmware/.hidden", 400),
        ("/files/firmware/", 400),
        ("/files/firmware/link.bin", 409),
        ("/files/lists/x.cfg", 405),
    ]:
        assert (path, http(folder_engine, "PUT", path, b"payload")[0]) == (path, expect)
    # Over max_firmware_bytes: refused, and the earlier image of that name stays.
    assert http(folder_engine, "PUT", "/files/firmware/fw-2.1_a.bin", b"x" * 4097)[0] == 413
    # The guard of every request applies: a foreign Host is refused.
    assert http(folder_engine, "PUT", "/files/firmware/evil.bin", b"x", host="rebind.attacker.example")[0] == 403
    assert snapshot(str(victim)) == before
    assert sorted(os.listdir(folder_engine.firmware)) == listing
    with open(os.path.join(folder_engine.firmware, "fw-2.1_a.bin"), "rb") as f:
        assert f.read() == image


def test_upload_larger_than_a_soap_request(server_factory):
    """Images are larger than any SOAP request: with the default settings a
    10 MiB image goes in whole (max_request_bytes is 8 MiB), and one over
    max_firmware_bytes (here 12 MiB) is refused before its body is taken."""
    srv = server_factory(env={"VANTA_MAX_FIRMWARE_BYTES": str(12 << 20), "VANTA_REQUEST_TIMEOUT": "30"})
    image = os.urandom(10 << 20)
    status, body = http(srv, "PUT", "/files/firmware/big.bin", image)
    assert (status, body) == (201, {"name": "big.bin", "size": len(image)})
    with open(os.path.join(srv.folder, "firmware", "big.bin"), "rb") as f:
        assert f.read() == image
    status, _ = http(srv, "PUT", "/files/firmware/bigger.bin", b"\0" * ((12 << 20) + 1))
    assert status == 413
    assert sorted(os.listdir(os.path.join(srv.folder, "firmware"))) == ["big.bin"]
