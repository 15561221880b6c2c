"""Generated SOAP clients as users build them from the served description,
driven alike from the tests: zeep (Debian's python3-zeep) in this process,
Node's soap package (tests/interop/client.js) in a child process. Both run
inside the lab's PC namespace.

    front = ZeepFront(lab, url)   or   NodeFront(lab, url)
    front.operations              the operation names the client built
    front.call(op, args)          -> Answer(value, fault, raw)

value is the answer in one plain form for both: dicts and lists as they
are, every simple value as its text, and an answer of one simple element as
that value alone. raw is the answer's bytes as the server sent them.
"""
import fcntl
import hashlib
import json
import os
import subprocess
from collections import namedtuple

import requests

import lab as L

INTEROP_DIR = os.path.join(L.REPO, "tests", "interop")

Answer = namedtuple("Answer", "value fault raw")


def plain(value):
    if isinstance(value, dict):
        out = {k: plain(v) for k, v in value.items()}
        if len(out) == 1:
            only = next(iter(out.values()))
            if not isinstance(only, (dict, list)):
                return only
        return out
    if isinstance(value, list):
        return [plain(v) for v in value]
    if value is None:
        return None
    return str(value)


class ZeepFront:
    def __init__(self, lab, url):
        import zeep
        from zeep.transports import Transport

        class Recording(Transport):
            """Keeps the bytes of the last answer."""
            last = b""

            def post(self, address, message, headers):
                response = super().post(address, message, headers)
                self.last = response.content
                return response

        self._zeep = zeep
        self.lab = lab
        self.transport = Recording()
        with L.netns(lab.pc):
            self.client = zeep.Client(url, transport=self.transport)
        self.operations = sorted(op for service in self.client.wsdl.services.values()
                                 for port in service.ports.values() for op in port.binding.all())

    def call(self, op, args):
        from zeep.helpers import serialize_object
        self.transport.last = b""
        try:
            with L.netns(self.lab.pc):
                result = getattr(self.client.service, op)(**args)
        except self._zeep.exceptions.Fault as e:
            return Answer(None, e.message, self.transport.last)
        except (self._zeep.exceptions.Error, requests.RequestException) as e:
            # No answer at all (the server ended): no fault text either.
            return Answer(None, f"no answer: {e}", self.transport.last)
        return Answer(plain(serialize_object(result, dict)), None, self.transport.last)

    def close(self):
        self.transport.session.close()


class NodeFront:
    def __init__(self, lab, url):
        self.proc = subprocess.Popen(["ip", "netns", "exec", lab.pc, "node", "client.js", url],
                                     cwd=INTEROP_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, encoding="utf-8")
        first = self._read()
        if "operations" not in first:
            self.close()
            raise RuntimeError(f"the Node client was not built: {first}")
        self.operations = sorted(first["operations"])

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the Node client ended ({self.proc.poll()})")
        return json.loads(line)

    def call(self, op, args):
        self.proc.stdin.write(json.dumps({"op": op, "args": args}) + "\n")
        self.proc.stdin.flush()
        reply = self._read()
        raw = (reply.get("raw") or "").encode("utf-8")
        if "fault" in reply:
            return Answer(None, reply["fault"], raw)
        return Answer(plain(reply["result"]), None, raw)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


FRONTS = {"zeep": ZeepFront, "node": NodeFront}


def install_node_client():
    """npm ci in tests/interop: the soap package pinned by its lock file, once
    per test run. Parallel workers share the folder, and npm ci first removes
    node_modules: a second install would pull the package from under a worker
    already using it, so the first worker installs and the others find it
    done (the run's id and the lock file's hash in a stamp)."""
    with open(os.path.join(INTEROP_DIR, "package-lock.json"), "rb") as f:
        want = os.environ.get("PYTEST_XDIST_TESTRUNUID", str(os.getpid())) + " " + hashlib.sha256(f.read()).hexdigest()
    stamp = os.path.join(INTEROP_DIR, "node_modules", ".installed-for")
    with open(os.path.join(INTEROP_DIR, ".install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(stamp) as f:
                if f.read() == want:
                    return
        except OSError:
            pass
        out = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=INTEROP_DIR,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if out.returncode != 0:
            raise RuntimeError(f"npm ci in {INTEROP_DIR} failed (the npm registry is needed once):\n{out.stdout}")
        with open(stamp, "w") as f:
            f.write(want)
