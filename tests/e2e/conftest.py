"""Fixtures of the end-to-end tests: one lab per session (per worker under
pytest-xdist, each worker's lab under its own prefix, see lab.py),
simulators and servers per test, all torn down also when a test fails.
Test modules give fixtures of their own names of their own (cli_server,
upgrade_engine, ...), never these.

    lab            the namespaces (session); skipped when not root
    sim_factory    start(ns=None, args=(), **kw) -> lab.Simulator, stopped after the test
    sim            three switches on lan1 (10.77.1.100..102, 02:00:00:00:00:01..03)
    server_factory start(**settings) -> lab.Server in the PC namespace
    server         a started server with the default settings
    tls_files      a certificate, its key and a password hash for an HTTPS
                   listener (module), see listener_helpers.py
"""
import json
import os
import shutil
import subprocess

import pytest

import lab as lablib
from listener_helpers import PASSWORD, PC_ADDR


def _need_root():
    if os.geteuid() != 0:
        pytest.skip("the lab needs root: it builds network namespaces with ip netns "
                    "(run the end-to-end tests as root)")
    if not shutil.which("ip"):
        pytest.skip("the lab needs iproute2 (ip)")


# Each test's seconds in a full run (tests/e2e/durations.py writes the file).
with open(os.path.join(os.path.dirname(__file__), "durations.json")) as _f:
    DURATIONS = json.load(_f)


@pytest.hookimpl(trylast=True)   # after the -m selection
def pytest_collection_modifyitems(config, items):
    """The longest tests start first (a new test, not yet in the file, last):
    the parallel workers then share out the short ones at the end instead of
    the whole run waiting on one long test that started late. pytest-xdist
    hands each worker its first items as one consecutive run, so those are
    dealt out one per worker in turn, not the longest all to the first."""
    items.sort(key=lambda item: DURATIONS.get(item.nodeid.removeprefix("tests/e2e/"), 0), reverse=True)
    workers = getattr(config, "workerinput", {}).get("workercount", 1)
    if workers > 1 and len(items) >= 2 * workers:
        chunk = max(len(items) // workers // 4, 2)
        first = [items[i] for w in range(workers) for i in range(w, workers * chunk, workers)]
        items[:] = first + items[workers * chunk:]


@pytest.fixture(scope="session")
def lab():
    _need_root()
    the_lab = lablib.Lab()
    the_lab.up()
    try:
        yield the_lab
    finally:
        the_lab.down()


@pytest.fixture(scope="session")
def switchsim_binary():
    path = lablib.switchsim_path()
    if not os.access(path, os.X_OK):
        pytest.fail(f"switchsim not built: {path} (set VANTA_BUILD_DIR)")
    return path


@pytest.fixture(scope="session")
def server_binary():
    path = lablib.server_path()
    if not os.access(path, os.X_OK):
        pytest.fail(f"VantaServer not built: {path} (set VANTA_BUILD_DIR)")
    return path


@pytest.fixture
def sim_factory(lab, switchsim_binary, tmp_path):
    started = []

    def start(ns=None, args=(), **kw):
        ns = ns or lab.lan1
        kw.setdefault("iface", "lan2" if ns == lab.lan2 else "lan1")
        kw.setdefault("log_path", str(tmp_path / f"switchsim-{len(started)}.log"))
        sim = lablib.Simulator(ns, args, binary=switchsim_binary, **kw)
        started.append(sim)
        return sim.start()

    yield start
    for sim in reversed(started):
        sim.stop()


@pytest.fixture
def sim(sim_factory):
    return sim_factory(args=["--count", "3"])


@pytest.fixture
def server_factory(lab, server_binary, tmp_path):
    started = []

    def start(folder=None, **settings):
        folder = folder or str(tmp_path / f"install{len(started)}")
        srv = lablib.Server(lab, server_binary, folder, **settings)
        started.append(srv)
        return srv.start()

    yield start
    for srv in reversed(started):
        srv.stop()


@pytest.fixture
def server(server_factory):
    return server_factory()


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    """A self-signed certificate for localhost and the PC's address, and a
    crypt(3) hash of PASSWORD, made with openssl as an administrator would."""
    d = tmp_path_factory.mktemp("tls")
    cert, key = str(d / "cert.pem"), str(d / "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", f"subjectAltName=DNS:localhost,IP:127.0.0.1,IP:{PC_ADDR}",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=PASSWORD, check=True,
                            capture_output=True, text=True).stdout.strip()
    return {"cert": cert, "key": key, "hash": hashed}
