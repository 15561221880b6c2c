"""The server's end on SIGTERM with clients still connected: the listener's
acceptor, reaper and connection threads and the push channel's thread are
joined before it exits, and it still exits 0 within seconds."""
import time

import pytest

import lab as L
from lab import PUSH_PORT, SOAP_PORT, copy_install, have_root_and_ip

pytestmark = pytest.mark.skipif(not have_root_and_ip(), reason="needs root and iproute2")

HOST = f"Host: localhost:{SOAP_PORT}\r\n".encode()


@pytest.fixture
def ns():
    with L.one_adapter_ns("exit") as n:
        yield n


def test_sigterm_joins_the_threads_of_connected_clients(ns, tmp_path):
    srv = L.Server(ns, None, copy_install(tmp_path / "inst")).start()
    clients = []
    try:
        # A connection thread in each of its waits: for a head, for the rest
        # of a body, and serving an event stream; and the push channel's client.
        clients.append(ns.connect("127.0.0.1", SOAP_PORT))
        half = ns.connect("127.0.0.1", SOAP_PORT)
        half.sendall(b"POST / HTTP/1.1\r\n" + HOST + b"Content-Length: 100\r\n\r\n<soap")
        clients.append(half)
        stream = ns.connect("127.0.0.1", SOAP_PORT)
        stream.sendall(b"GET /events HTTP/1.1\r\n" + HOST + b"\r\n")
        clients.append(stream)
        srv.wait_for_log("event stream 1 opened")
        push = ns.connect("127.0.0.1", PUSH_PORT)
        push.sendall(b"hello")
        clients.append(push)
        srv.wait_for_log("Recive packet OK")

        began = time.monotonic()
        assert srv.stop() == 0
        assert time.monotonic() - began < 5
        log = srv.log()
        assert "VantaServer stopped." in log
        assert "did not end" not in log and "did not stop" not in log, log[-2000:]
    finally:
        for c in clients:
            c.close()
        srv.stop()


@pytest.mark.parametrize("after_ms", [0, 5, 20, 60])
def test_sigterm_during_the_start_stops_what_was_started(ns, tmp_path, after_ms):
    """A signal while the parts start (the database, the port, the history,
    the service, the jobs, the engine): the part being started finishes, the
    ones started are stopped, the rest are never started, and it exits 0."""
    srv = L.Server(ns, None, copy_install(tmp_path / "inst")).start(wait=False)
    try:
        time.sleep(after_ms / 1000)
        began = time.monotonic()
        rc = srv.stop()
        assert time.monotonic() - began < 5
        log = srv.log()
        if "VantaServer stopping" not in log:
            # Ended by the signal before the process took signals: nothing ran.
            assert rc == -15 and "Starting the" not in log, (rc, log[-2000:])
            return
        assert rc == 0 and "VantaServer stopped." in log, (rc, log[-2000:])
        # Nothing started after the signal was taken.
        after = log.split("VantaServer stopping")[1]
        assert "Starting the" not in after, log[-2000:]
        assert "did not end" not in log and "did not stop" not in log, log[-2000:]
    finally:
        srv.stop()
