"""Clients of the server's event stream (GET /events) and JSON pages (GET
/state, /operations, /traps), talking raw HTTP from inside a namespace, so
that the tests see the bytes the server sends."""
import json
import time

import lab as L


class EventStream:
    """One GET /events connection. events() yields (id, event, data) as they
    arrive; the head of the answer is in status and headers."""

    def __init__(self, ns, path="/events", last_event_id=None, client=None, host="localhost:64567",
                 extra="", timeout=10):
        self.sock = L.ns_socket(ns)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", L.SOAP_PORT))
        head = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nAccept: text/event-stream\r\n{extra}"
        if last_event_id is not None:
            head += f"Last-Event-ID: {last_event_id}\r\n"
        if client:
            head += f"X-Vanta-Client: {client}\r\n"
        self.sock.sendall((head + "\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ", 2)[1]) if lines and lines[0] else 0
        self.headers = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in lines[1:])}
        self.closed = False

    def _frames(self):
        while b"\n\n" in self.buf:
            frame, _, self.buf = self.buf.partition(b"\n\n")
            ev = {"id": None, "event": "message", "data": []}
            comment = True
            for line in frame.decode("utf-8").split("\n"):
                if line.startswith(":"):
                    continue
                comment = False
                field, _, value = line.partition(":")
                value = value[1:] if value.startswith(" ") else value
                if field == "data":
                    ev["data"].append(value)
                elif field in ("id", "event"):
                    ev[field] = value
            if comment or (not ev["data"] and ev["event"] == "message"):
                continue
            data = "\n".join(ev["data"])
            yield ev["id"], ev["event"], json.loads(data) if data else {}

    def read(self, timeout=1.0):
        """Every event that arrives within timeout (fewer when none comes)."""
        out = list(self._frames())

        def take(chunk):
            self.buf += chunk
            out.extend(self._frames())
        if not self.closed:
            self.closed = not L.read_arriving(self.sock, timeout, take)
        return out

    def wait_for(self, predicate, timeout=10):
        """Reads until predicate(events so far) holds; returns the events."""
        got = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.closed:
            got += self.read(0.2)
            if predicate(got):
                return got
        raise AssertionError(f"events not as expected within {timeout} s: {got}")

    def close(self):
        self.sock.close()


def get_json(ns, path, client=None, extra=""):
    if client:
        extra += f"X-Vanta-Client: {client}\r\n"
    status, _, body = L.http_request(ns, "GET", path, extra=extra)
    assert status == 200, (path, status, body)
    return json.loads(body)


def of_kind(events, kind):
    return [e for e in events if e[1] == kind]
