#!/usr/bin/python3
"""Soak: the server under a steady mixed load in the lab, for a number of
minutes (default 10).

- 1,000 simulated switches on lan1 (10.78.0.10 and up, in the subnet
  10.78.0.0/22 that the soak adds to the link pc0 - lan1 for its run);
- 200 of them watched, polling interval 1 s;
- traps at 100 per second from the simulator (TRAP and TRAP_EX in turn, each
  with its own text);
- a discovery every 10 s;
- configuration operations in a loop (SetDeviceCfgEx on the watched switches
  in turn, one a second), their results taken by the front-end client;
- a client polling like the front end: GetTrapList, GetOperateResult and
  GetMonitorStatus once a second, GetSwitchInfoList every 5 s, and the push
  channel read all the time;
- once a second a malformed SOAP request and a malformed datagram (agent
  protocol or TFTP port), from the generators of tests/e2e/test_malformed.py.

At the end it prints traps sent and delivered (and delivered twice or
missing), operations started and finished, failed or unanswered SOAP
requests, the server's resident memory at start, after warm-up and at the
end, and every sanitizer report. The server is ended with GSoapClose, so that
a sanitizer build also checks for leaks at exit. Exit status 0 when every
target was met: every trap delivered once, every operation finished, no
valid request failed or unanswered, no malformed request answered as valid,
memory flat after warm-up (judged on a plain build: under AddressSanitizer the
allocator's own caches creep for many minutes, and the leak check at exit
speaks instead), no report.

Needs root (network namespaces) and a build:
  bench/soak.py [--minutes N] [--asan] [--build DIR]
--asan runs the AddressSanitizer/UndefinedBehaviorSanitizer build (default
folder build-asan) with its reports written to files; --build names the
build folder (default build, or VANTA_BUILD_DIR).
"""
import argparse
import os
import random
import shutil
import signal
import socket
import sys
import threading
import time
import traceback

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    p = argparse.ArgumentParser(description="Soak the server in the lab under a mixed load.")
    p.add_argument("--minutes", type=float, default=10.0)
    p.add_argument("--asan", action="store_true", help="run the sanitizer build (default folder build-asan)")
    p.add_argument("--build", help="build folder (default build or build-asan, or VANTA_BUILD_DIR)")
    p.add_argument("--switches", type=int, default=1000)
    p.add_argument("--watched", type=int, default=200)
    p.add_argument("--trap-rate", type=float, default=100.0)
    p.add_argument("--warmup", type=float, default=None,
                   help="seconds of warm-up before the memory baseline (default half the run, 60 to 300)")
    return p.parse_args()


ARGS = parse_args() if __name__ == "__main__" else None
if ARGS is not None:
    build = ARGS.build or os.environ.get("VANTA_BUILD_DIR") or os.path.join(REPO, "build-asan" if ARGS.asan else "build")
    os.environ["VANTA_BUILD_DIR"] = os.path.abspath(build)

import benchlib as B  # noqa: E402
import lab as L  # noqa: E402
import soap  # noqa: E402
import test_malformed as TM  # noqa: E402

# The malformed requests are made only from operations that hand nothing
# over: one that was answered must not take traps or results from the client.
TM.READ_OPS[:] = [op for op in TM.READ_OPS if op[0] not in ("GetTrapList", "GetOperateResult")]
# Malformed datagrams speak for a MAC that no simulated switch has: a watched
# switch's entry takes any answer with its MAC as the switch's own.
TM.SIM_MAC = bytes.fromhex("0200fe000042")
COOKIE = TM.COOKIE            # the malformed datagrams carry it, so they get past the cookie test
FIRST_IP = "10.78.0.10"
USER = B.USER
CFG_EX_FIELDS = __import__("devcfg_helpers").CFG_EX_FIELDS


def switch_ip(n):
    return B.ip_plus(FIRST_IP, n)


switch_mac = B.switch_mac


class Counters:
    """Shared tallies of the load threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = 0
        self.failed = {}          # operation -> count (fault or HTTP error on a valid request)
        self.unanswered = {}      # operation -> count (time-out, connection refused or cut)
        self.examples = []
        self.trap_texts = []
        self.other_traps = 0      # traps from the malformed datagrams
        self.ops_started = []     # MAC per started operation
        self.ops_results = []     # (MAC, result) per finished operation
        self.listed = []          # switches listed after each discovery
        self.monitor_dead = set()
        self.push_words = {}
        self.malformed = {"closed": 0, "fault": 0, "answer": 0, "answer_allowed": 0}
        self.malformed_bad = []
        self.datagrams = 0

    def bump(self, table, key, example):
        with self.lock:
            table[key] = table.get(key, 0) + 1
            if len(self.examples) < 10:
                self.examples.append(example)


class Soak:
    def __init__(self, server, sim, counters, stop):
        self.server = server
        self.sim = sim
        self.c = counters
        self.stop = stop
        self.infos = []           # SwitchInfo dicts of the first discovery, for the operations

    def call(self, op, params=(), timeout=60):
        """A valid request; failures are counted, not raised (None then)."""
        with self.c.lock:
            self.c.calls += 1
        try:
            return self.server.call(op, list(params), timeout=timeout)
        except (soap.SoapFault, soap.HttpError) as e:
            self.c.bump(self.c.failed, op, f"{op}: {e!r}"[:300])
        except (OSError, ValueError) as e:
            self.c.bump(self.c.unanswered, op, f"{op}: {e!r}"[:300])
        return None

    def every(self, period, body):
        """Runs body every period seconds until the stop; exceptions end the soak."""
        try:
            nxt = time.monotonic()
            while not self.stop.is_set():
                body()
                nxt += period
                self.stop.wait(max(0.0, nxt - time.monotonic()))
        except Exception:
            traceback.print_exc()
            self.stop.set()

    # ---- the front end
    def frontend_tick(self, n=[0]):
        n[0] += 1
        r = self.call("GetTrapList", USER)
        if r is not None:
            for item in r:
                if soap.local(item.tag) != "arrList":
                    continue
                text = soap.text(item, "string") or ""
                with self.c.lock:
                    if text.startswith("auto trap "):
                        self.c.trap_texts.append(text)
                    else:
                        self.c.other_traps += 1
        r = self.call("GetOperateResult", USER)
        if r is not None:
            for item in r:
                if soap.local(item.tag) != "arrList":
                    continue
                info = soap.child(item, "agentInfo")
                mac = soap.text(info, "macAddr") if info is not None else ""
                with self.c.lock:
                    self.c.ops_results.append((mac, int(soap.text(item, "result"))))
        r = self.call("GetMonitorStatus", [("monitorNum", ARGS.watched)])
        if r is not None:
            for item in r:
                if soap.local(item.tag) == "arrList" and soap.text(item, "isAlive") == "0":
                    info = soap.child(item, "monitorInfo")
                    with self.c.lock:
                        self.c.monitor_dead.add(soap.text(info, "agentIpAddr") if info is not None else "?")
        if n[0] % 5 == 0:
            self.call("GetSwitchInfoList", [("monitorNum", ARGS.watched)], timeout=120)

    def push_reader(self):
        try:
            client = self.server.push_client()
        except OSError as e:
            print(f"push channel: {e!r}")
            return
        try:
            while not self.stop.is_set():
                for w in client.read(1.0):
                    with self.c.lock:
                        self.c.push_words[w] = self.c.push_words.get(w, 0) + 1
        finally:
            client.close()

    # ---- discovery every 10 s
    def discovery_tick(self):
        if self.call("SetDiscoverToAgents", USER) is None:
            return
        self.stop.wait(4.0)
        r = self.call("GetSwitchInfoList", [("monitorNum", 0)], timeout=120)
        if r is not None:
            infos = [soap.children(e) for e in r if soap.local(e.tag) == "arrList"]
            with self.c.lock:
                self.c.listed.append(len(infos))
            if not self.infos:
                # Operations go to watched switches: SetDeviceCfgEx finds them
                # in the monitor list also while a discovery refills the
                # discovered table, which it empties first.
                watched = {switch_mac(n) for n in range(ARGS.watched)}
                self.infos = [i for i in infos if i.get("macAddr") in watched]

    # ---- configuration operations, one a second
    def operation_tick(self, k=[0]):
        if not self.infos:
            return
        info = dict(self.infos[k[0] % len(self.infos)])
        k[0] += 1
        info["systemName"] = f"soak-{k[0]}"
        info["operate"] = 0
        r = self.call("SetDeviceCfgEx", [(name, info.get(name)) for name in CFG_EX_FIELDS])
        if r is not None and soap.text(r, "errorcode") == "0":
            with self.c.lock:
                self.c.ops_started.append(info["macAddr"])

    # ---- malformed input, once a second each
    def malformed_soap_tick(self, state={}):
        if "gen" not in state:
            state["gen"] = iter(())
            state["round"] = 0
        try:
            name, raw, may_answer, _ = next(state["gen"])
        except StopIteration:
            state["round"] += 1
            state["gen"] = iter(TM.malformed_requests(TM.SEED + state["round"]))
            name, raw, may_answer, _ = next(state["gen"])
        ns_conn = _PcConnector(self.server.lab.pc)
        try:
            kind = TM.classify(TM.exchange(ns_conn, raw, True, timeout=120))
        except Exception as e:   # a fault that is not well-formed XML, for one
            kind = "bad"
            self.c.malformed_bad.append(f"{name}: {e!r}"[:200])
        with self.c.lock:
            if kind == "answer" and may_answer:
                kind = "answer_allowed"
            elif kind == "answer":
                self.c.malformed_bad.append(f"{name} answered as if valid")
            if kind in self.c.malformed:
                self.c.malformed[kind] += 1

    def malformed_datagram_tick(self, state={}):
        if "sock" not in state:
            s = L.ns_socket(self.server.lab.lan1, socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((B.SUBNET_GATEWAY, 0))
            state["sock"] = s
            state["rng"] = random.Random(TM.SEED)
            state["n"] = 0
        rng = state["rng"]
        state["n"] += 1
        pc = B.SUBNET_PC.split("/")[0]
        if state["n"] % 4 == 0:
            data, port = TM.tftp_datagram(rng), TM.TFTP_PORT
        else:
            data, port = TM.random_datagram(rng), rng.choice([L.BASE_PORT, L.BASE_PORT + 1, L.BASE_PORT + 6])
        try:
            state["sock"].sendto(data[:1472], (pc, port))
            with self.c.lock:
                self.c.datagrams += 1
        except OSError:
            pass


class _PcConnector:
    """What test_malformed.exchange needs of a namespace: connect()."""

    def __init__(self, ns):
        self.ns = ns

    def connect(self, host, port, timeout=10.0):
        s = L.ns_socket(self.ns)
        s.settimeout(timeout)
        s.connect((host, port))
        return s


def main():
    # A soak ended from outside still takes its lab down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    seconds = ARGS.minutes * 60
    # The heap reaches its working size in about five minutes under this load
    # (measured: 10 MiB after one, 20 MiB from the fifth on, flat after that).
    warmup = ARGS.warmup if ARGS.warmup is not None else min(300.0, max(60.0, seconds / 2))
    bench = B.Bench("vsoak-", subnet=True).up()
    san_dir = os.path.join(bench.work, "sanitizer")
    os.makedirs(san_dir)
    if ARGS.asan:
        # A small quarantine: freed memory held for use-after-free checks
        # would otherwise hide the memory curve under 256 MiB of its own.
        os.environ["ASAN_OPTIONS"] = (f"detect_leaks=1:abort_on_error=0:quarantine_size_mb=16:"
                                      f"log_path={san_dir}/asan")
        os.environ["UBSAN_OPTIONS"] = f"print_stacktrace=1:halt_on_error=0:log_path={san_dir}/ubsan"
    print(f"soak: {ARGS.minutes:g} min, {ARGS.switches} switches, {ARGS.watched} watched at 1 s, "
          f"{ARGS.trap_rate:g} traps/s, build {os.environ['VANTA_BUILD_DIR']}", flush=True)

    counters = Counters()
    stop = threading.Event()
    threads = []
    ok = True
    try:
        sim = bench.simulator(ARGS.switches, FIRST_IP, B.SUBNET_MASK, switch_mac(0).replace("-", ":"),
                              gateway=B.SUBNET_GATEWAY, cookie=COOKIE, timeout=120)
        server = bench.server(cookie=COOKIE, poll=1, timeout=60)
        pid = B.server_pid(server)
        soak = Soak(server, sim, counters, stop)
        soap.start_engine(server, timeout=60)
        for n in range(ARGS.watched):
            r = server.call("AddMonitorAgent", [("strIpAddress", switch_ip(n)), ("strMacAddr", switch_mac(n))])
            assert soap.text(r, "errorcode") == "0"
        assert soap.text(server.call("SetRefreshTime", [("monitorPollingInterval", 1)]), "errorcode") == "0"
        rss_start = B.memory_kib(pid)["VmRSS"]
        trap_sent0 = sim.stats()["trapsSent"]
        sim.cmd(f"traprate {ARGS.trap_rate:g} mixed")

        jobs = [(1.0, soak.frontend_tick), (10.0, soak.discovery_tick), (1.0, soak.operation_tick),
                (1.0, soak.malformed_soap_tick), (1.0, soak.malformed_datagram_tick)]
        for period, body in jobs:
            threads.append(threading.Thread(target=soak.every, args=(period, body), daemon=True))
        threads.append(threading.Thread(target=soak.push_reader, daemon=True))
        for t in threads:
            t.start()

        start = time.monotonic()
        samples = []
        rss_warm = None
        while time.monotonic() - start < seconds and not stop.is_set():
            stop.wait(2.0)
            if server.proc.poll() is not None:
                print(f"server ended with {server.proc.returncode}")
                stop.set()
                ok = False
                break
            elapsed = time.monotonic() - start
            samples.append((elapsed, B.memory_kib(pid)["VmRSS"]))
            if rss_warm is None and elapsed >= warmup:
                rss_warm = samples[-1][1]
                with counters.lock:
                    # Entries start not alive until their first answer.
                    counters.monitor_dead.clear()
            if len(samples) % 30 == 0:
                with counters.lock:
                    print(f"  {elapsed / 60:5.1f} min: rss {samples[-1][1]} KiB, traps {len(counters.trap_texts)}, "
                          f"ops {len(counters.ops_results)}/{len(counters.ops_started)}, "
                          f"calls {counters.calls}, failed {sum(counters.failed.values())}, "
                          f"unanswered {sum(counters.unanswered.values())}", flush=True)
        elapsed = time.monotonic() - start
        sim.cmd("traprate 0")
        trap_sent = sim.stats()["trapsSent"] - trap_sent0
        # Load ends; the front end goes on until the last traps and results are in.
        stop.set()
        for t in threads:
            t.join(180)
        stop.clear()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (len(counters.trap_texts) < trap_sent
                                               or len(counters.ops_results) < len(counters.ops_started)):
            soak.frontend_tick()
            time.sleep(1.0)
        rss_end = B.memory_kib(pid)["VmRSS"] if server.proc.poll() is None else 0

        # GSoapClose ends the process normally: a sanitizer build checks leaks at exit.
        try:
            server.call("GSoapClose", [("nUserID", 0), ("username", "admin")], timeout=30)
        except Exception:
            pass   # it sends no answer
        try:
            exit_code = server.proc.wait(60)
        except Exception:
            exit_code = None

        c = counters
        texts = c.trap_texts
        expected = {f"auto trap {n}" for n in range(trap_sent0 + 1, trap_sent0 + trap_sent + 1)}
        twice = len(texts) - len(set(texts))
        missing = len(expected - set(texts))
        results_by_mac = {}
        for mac, res in c.ops_results:
            results_by_mac.setdefault(mac, []).append(res)
        unfinished = 0
        for mac in c.ops_started:
            if results_by_mac.get(mac):
                results_by_mac[mac].pop()
            else:
                unfinished += 1
        timed_out = sum(1 for _, res in c.ops_results if res == -2)
        failed = sum(c.failed.values())
        unanswered = sum(c.unanswered.values())
        # Resident memory swings by megabytes with the request in hand (a
        # list of 1,000 switches, a malformed body of 3 MiB) and with the
        # discovered table refilling; its floor over each minute shows a leak.
        minutes = {}
        for t, k in samples:
            minutes.setdefault(int(t // 60), []).append(k)
        # A last minute cut short by the end of the run says little.
        floors = [(m, min(v), max(v)) for m, v in sorted(minutes.items()) if len(v) >= 15]
        after = [f for m, f, _ in floors if m * 60 >= warmup]
        growth = (after[-1] - after[0]) if len(after) >= 2 else None
        reports = sorted(os.listdir(san_dir))

        print(f"ran {elapsed / 60:.1f} min; server exit code after GSoapClose: {exit_code}")
        print(f"traps: sent {trap_sent}, delivered {len(texts)}, delivered twice {twice}, missing {missing}"
              f" (plus {c.other_traps} from malformed datagrams)")
        if missing:
            nums = sorted(int(t.rsplit(" ", 1)[1]) for t in expected - set(texts))
            runs, first, last = [], nums[0], nums[0]
            for v in nums[1:] + [None]:
                if v is not None and v == last + 1:
                    last = v
                    continue
                runs.append(f"{first}-{last}" if last > first else f"{first}")
                if v is not None:
                    first = last = v
            print(f"  missing traps: {', '.join(runs[:20])}{' ...' if len(runs) > 20 else ''}")
        print(f"operations: started {len(c.ops_started)}, finished {len(c.ops_started) - unfinished}"
              f" (timed out {timed_out}), unfinished {unfinished}")
        print(f"discoveries: {len(c.listed)}, switches listed min {min(c.listed) if c.listed else 0}"
              f" max {max(c.listed) if c.listed else 0}")
        print(f"watched switches reported not alive after warm-up: {len(c.monitor_dead)} {sorted(c.monitor_dead)[:10]}")
        print(f"push words: {c.push_words}")
        print(f"SOAP requests: {c.calls} valid, failed {failed} {c.failed or ''}, unanswered {unanswered} "
              f"{c.unanswered or ''}")
        for e in c.examples:
            print(f"  {e}")
        print(f"malformed: {sum(c.malformed.values())} SOAP requests {c.malformed}, {c.datagrams} datagrams;"
              f" wrongly handled: {len(c.malformed_bad)}")
        for e in c.malformed_bad[:10]:
            print(f"  {e}")
        print(f"resident memory: start {rss_start} KiB, after warm-up ({warmup:.0f} s) {rss_warm} KiB, "
              f"end {rss_end} KiB")
        print("  per minute, lowest/highest (MiB): " + ", ".join(f"{lo / 1024:.1f}/{hi / 1024:.1f}"
                                                                 for _, lo, hi in floors))
        print("  growth of the lowest value from the first whole minute after warm-up to the last: "
              + (f"{growth:+d} KiB" if growth is not None else "run too short to tell"))
        print(f"sanitizer reports: {len(reports)}" + (f" in {san_dir}" if reports else ""))
        for name in reports:
            with open(os.path.join(san_dir, name), errors="replace") as f:
                print(f"--- {name}\n" + "".join(f.readlines()[:60]))
        # Flat: the floor grew by at most 2 MiB or 10 % after warm-up.
        flat = growth is not None and growth <= max(2048, after[0] // 10)
        if ARGS.asan:
            # The sanitizer's allocator keeps freed memory in quarantine and
            # per size class and gives little back: its resident size creeps
            # for many minutes without a leak. Leaks are what its check at
            # exit reports; the memory curve is judged on a plain build.
            flat = True
            print("  (memory not judged under AddressSanitizer; leaks are checked at exit)")
        ok = ok and (trap_sent == len(texts) and twice == 0 and missing == 0 and unfinished == 0
                     and failed == 0 and unanswered == 0 and not c.malformed_bad and flat and not reports
                     and exit_code == 0)
        print("result: " + ("all targets met" if ok else "TARGETS MISSED"))
        if reports or not ok:
            keep = os.path.join(REPO, "out", "soak")
            os.makedirs(keep, exist_ok=True)
            for name in reports:
                shutil.copy(os.path.join(san_dir, name), keep)
            shutil.copy(server.log_path, os.path.join(keep, "server.log"))
            print(f"kept the logs in {keep}")
    finally:
        stop.set()
        bench.down()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
