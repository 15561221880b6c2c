"""The event push channel of the real server, as front ends use it: which
front ends it keeps, when it takes a new one, and that events reach a front
end from the moment its connection is accepted. The events are traps written
out by hand and sent from a LAN, as a switch sends them.

Run (as root): VANTA_BUILD_DIR=<build> /usr/bin/python3 -m pytest tests/e2e/test_push.py
"""
import socket
import subprocess
import time

import pytest

import lab as L
import monitor_helpers as M
import soap

ACCEPTED = "Accept connection from"
GIVEN_UP = "Cmd Send: trap. fail! Ret=-2."


@pytest.fixture
def push_engine(server):
    soap.start_engine(server)
    return server


@pytest.fixture
def trap(lab):
    sender = M.TrapSender(lab.lan1)
    yield lambda: sender.send(M.trap_datagram("10.77.1.100", b"event", 0))
    sender.close()


def accepted(server, hello=None):
    """A front end on the push port, once the server has accepted it; hello
    (bytes) is written right after connecting, None writes nothing."""
    before = server.log().count(ACCEPTED)
    client = L.PushClient(server.lab.pc, hello=hello)
    M.wait_until(lambda: server.log().count(ACCEPTED) > before, 10, what="connection accepted")
    return client


def refused(server):
    s = L.ns_socket(server.lab.pc)
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", L.PUSH_PORT))
        return False
    except ConnectionRefusedError:
        return True
    finally:
        s.close()


def receives(client, trap):
    trap()
    return client.wait_for("trap", 1, timeout=5).count("trap") == 1


def silent(server, trap):
    # Says nothing, for longer than a front end was once given to speak.
    c = accepted(server)
    assert receives(c, trap), "events flow from the accept on"
    time.sleep(6)
    assert receives(c, trap)
    c.sock.sendall(b"late words")
    M.wait_until(lambda: "Recive packet OK from 127.0.0.1: late words" in server.log(), 5,
                 what="first message printed")
    assert receives(c, trap)
    return c


def half_closed(server, trap):
    c = accepted(server, hello=b"hello")
    c.sock.shutdown(socket.SHUT_WR)
    M.wait_until(lambda: "Recive packet OK from 127.0.0.1: hello" in server.log(), 5, what="hello printed")
    time.sleep(0.5)   # the end of its sending side has been read by now
    assert receives(c, trap)
    assert receives(c, trap)
    return c


def half_closed_without_words(server, trap):
    c = accepted(server)
    c.sock.shutdown(socket.SHUT_WR)
    M.wait_until(lambda: "Recive packet OK from 127.0.0.1: \n" in server.log(), 5, what="empty message printed")
    assert receives(c, trap)
    return c


def gone_then_new(server, trap):
    first = accepted(server, hello=b"first")
    first.close()
    time.sleep(0.5)
    # Nothing has been sent to it yet: the server cannot tell it from a front
    # end that only closed its sending side, and keeps it.
    assert refused(server)
    # The first send after its end is taken by the system; a later one fails
    # and gives the client up.
    for _ in range(20):
        trap()
        time.sleep(0.2)
        if GIVEN_UP in server.log():
            break
    assert GIVEN_UP in server.log()
    second = accepted(server, hello=b"second")
    assert receives(second, trap)
    return second


def second_refused(server, trap):
    c = accepted(server, hello=b"hello")
    assert refused(server), "one front end at a time; the one served stays"
    assert receives(c, trap)
    assert server.log().count(ACCEPTED) == 1
    return c


@pytest.mark.parametrize("case", [silent, half_closed, half_closed_without_words, gone_then_new, second_refused],
                         ids=lambda f: f.__name__)
def test_push_front_ends(push_engine, trap, case):
    client = case(push_engine, trap)
    try:
        assert push_engine.alive()
    finally:
        client.close()


def test_a_program_of_another_user_cannot_hold_the_channel(push_engine, trap):
    # Any local program, or a browser's fetch, of a user who could not run
    # the service: closed at once, and the channel stays free for the front end.
    code = ("import socket; s = socket.create_connection(('127.0.0.1', %d)); s.settimeout(5); "
            "print(repr(s.recv(16)))" % L.PUSH_PORT)
    for _ in range(2):
        r = subprocess.run(["ip", "netns", "exec", push_engine.lab.pc, "setpriv", "--reuid=nobody", "--regid=nogroup",
                            "--clear-groups", "/usr/bin/python3", "-c", code], capture_output=True, text=True, timeout=20)
        assert r.stdout.strip() == "b''", r
    assert push_engine.log().count("Push channel: refused a connection from 127.0.0.1 of uid") == 2
    client = accepted(push_engine)
    assert receives(client, trap)
    client.close()
