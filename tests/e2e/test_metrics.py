"""GET /metrics in the lab: the answer itself (status, headers, gzip, the
text format as promtool reads it, the request guard), and a real Prometheus,
started here in the PC namespace, scraping the server while simulated
switches are watched: a silenced switch shows 0 and the others 1, a trap
counts, configuration outcomes count, and the committed alert rules load and
fire for a switch that stops answering. Upgrade states on a scrape. A
Prometheus on a LAN host scraping a server opened to the network over HTTPS
with the credential. The committed rules and scrape example, with promtool.

Needs Debian's prometheus package (prometheus and promtool).

Run (as root): VANTA_BUILD_DIR=<build> /usr/bin/python3 -m pytest tests/e2e/test_metrics.py
"""
import gzip
import json
import os
import re
import shutil
import subprocess
import time
import urllib.parse

import pytest

import lab as L
import monitor_helpers as M
import soap
from devcfg_helpers import set_cfg_ex, wait_results
from soap import discover_until
from listener_helpers import PASSWORD as LISTENER_PASSWORD, PC_ADDR, Client, basic, exposed
from soap import envelope, post
import upgrade_helpers as U

REPO = L.REPO
ALERTS = os.path.join(REPO, "packaging", "prometheus", "vanta-alerts.yml")
SCRAPE_EXAMPLE = os.path.join(REPO, "packaging", "prometheus", "scrape-example.yml")
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

SIM1, SIM2, SIM3 = "02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03"
MAC1, MAC2, MAC3 = (soap.service_mac(m) for m in (SIM1, SIM2, SIM3))
IPS = {MAC1: "10.77.1.100", MAC2: "10.77.1.101", MAC3: "10.77.1.102"}
# Every character the text format escapes, in a switch's name.
ODD_NAME = 'Core "7" \\ east'


def need(tool):
    path = shutil.which(tool)
    if not path:
        pytest.skip(f"{tool} not installed (Debian package prometheus; scripts/install-deps.sh)")
    return path


def http_get(ns, port, path, host=None, extra=""):
    return soap.exchange(ns, port=port, raw=(f"GET {path} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\n{extra}"
                               "Connection: close\r\n\r\n").encode("ascii"))


def scrape(server):
    status, headers, body = http_get(server.lab.pc, L.SOAP_PORT, "/metrics")
    assert status == 200, body[:300]
    return headers, body.decode("utf-8")


def samples(text, name):
    """{frozenset(labels): value} of every sample of one metric in a page."""
    out = {}
    for line in text.splitlines():
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$', line)
        if not m or m.group(1) != name:
            continue
        labels = re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(3) or "")
        out[frozenset(labels)] = float(m.group(4))
    return out


def value(text, name, **labels):
    for key, v in samples(text, name).items():
        if all((k, val) in key for k, val in labels.items()):
            return v
    return None


def free_port(ns):
    s = L.ns_socket(ns)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()


LOOPBACK_JOB = f"""\
  - job_name: vanta
    static_configs:
      - targets: ['127.0.0.1:{L.SOAP_PORT}']
        labels:
          site: lab
"""


class Prometheus:
    """A Prometheus server in a namespace of the lab (the PC's by default)
    scraping every second, with the committed alert rules, its data in a
    temporary folder."""

    def __init__(self, lab, folder, ns=None):
        self.lab = lab
        self.ns = ns or lab.pc
        self.folder = str(folder)
        self.port = free_port(self.ns)
        self.proc = None
        self.log_path = os.path.join(self.folder, "prometheus.log")

    def start(self, jobs=LOOPBACK_JOB):
        """jobs: the scrape_configs entries, as YAML text."""
        binary = need("prometheus")
        os.makedirs(self.folder, exist_ok=True)
        shutil.copy(ALERTS, os.path.join(self.folder, "vanta-alerts.yml"))
        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - vanta-alerts.yml\n"
                    f"scrape_configs:\n{jobs}")
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, binary, f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(self.folder, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            cwd=self.folder, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        wait_for(lambda: self.ready(), 60, "Prometheus to come up", self)
        return self

    def ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus ended with {self.proc.returncode}:\n{self.log()[-3000:]}")
        try:
            return http_get(self.ns, self.port, "/-/ready")[0] == 200
        except OSError:
            return False

    def api(self, path, **params):
        status, _, body = http_get(self.ns, self.port, f"{path}?{urllib.parse.urlencode(params)}")
        doc = json.loads(body)
        assert status == 200 and doc["status"] == "success", body[:500]
        return doc["data"]

    def query(self, promql):
        """An instant query: {frozenset(metric labels): value}."""
        data = self.api("/api/v1/query", query=promql)
        return {frozenset(r["metric"].items()): float(r["value"][1]) for r in data["result"]}

    def by_mac(self, promql):
        return {dict(k)["mac"]: v for k, v in self.query(promql).items()}

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._log.close()
        self.proc = None


def wait_for(predicate, timeout, what, prom=None):
    """M.wait_until, with the end of Prometheus's log when it times out."""
    try:
        return M.wait_until(predicate, timeout, step=0.3, what=what)
    except AssertionError as e:
        raise AssertionError(f"{e}\n{prom.log()[-2000:] if prom else ''}") from None


@pytest.fixture
def prometheus(lab, tmp_path):
    started = []

    def make(ns=None):
        started.append(Prometheus(lab, tmp_path / f"prometheus{len(started)}", ns))
        return started[-1]

    try:
        yield make
    finally:
        for prom in started:
            prom.stop()


def start_and_discover(server, sim):
    """The engine started with a one-second polling interval, traps
    delivered, the three switches discovered, the first one renamed."""
    sim.cmd(f"set {SIM1} systemName {ODD_NAME}")
    soap.start_engine(server)
    discover_until(server, [MAC1, MAC2, MAC3])
    assert M.set_refresh(server, 1) == 0
    server.call("SetTrapHwnd", soap.USER)


def watch_all(server):
    for mac, ip in IPS.items():
        assert M.add_monitor(server, ip, mac) == 0


@pytest.fixture
def watched(server, sim):
    start_and_discover(server, sim)
    watch_all(server)
    return server


# ---- the answer itself

def test_answer_headers_format_and_guard(server, sim):
    # Before the engine runs: a page all the same, with nothing watched.
    headers, text = scrape(server)
    assert headers["content-type"] == CONTENT_TYPE
    assert int(headers["content-length"]) == len(text.encode("utf-8"))
    assert value(text, "vanta_engine_up") == 0
    assert value(text, "vanta_switches_watched") == 0
    assert samples(text, "vanta_switch_up") == {}

    # Every family once, its HELP and TYPE before its samples.
    families = re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M)
    names = [n for n, _ in families]
    assert len(names) == len(set(names))
    for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                 "process_start_time_seconds", "process_open_fds", "process_max_fds"):
        assert name in names
    assert dict(families)["vanta_traps_received_total"] == "counter"
    assert dict(families)["vanta_config_operations_total"] == "counter"
    assert abs(value(text, "process_start_time_seconds") - time.time()) < 600
    assert value(text, "process_open_fds") >= 3
    assert value(text, "process_resident_memory_bytes") > 0

    # Compressed when the client asks, as Prometheus does.
    status, headers, body = http_get(server.lab.pc, L.SOAP_PORT, "/metrics", extra="Accept-Encoding: gzip\r\n")
    assert status == 200 and headers["content-type"] == CONTENT_TYPE
    assert headers.get("content-encoding") == "gzip", headers
    assert gzip.decompress(body).startswith(b"# HELP vanta_engine_up ")

    # The same guard as every request: a page of another site cannot read
    # it, nor can a rebound DNS name.
    status, _, _ = http_get(server.lab.pc, L.SOAP_PORT, "/metrics", extra="Origin: http://evil.example\r\n")
    assert status == 403
    status, _, _ = http_get(server.lab.pc, L.SOAP_PORT, "/metrics", host="evil.example")
    assert status == 403

    # Other GET paths are the static files as before; SOAP answers keep their type.
    status, headers, body = http_get(server.lab.pc, L.SOAP_PORT, "/metricsx")
    assert status == 200 and b"should be post" in body and headers["content-type"] != CONTENT_TYPE
    status, headers, body = soap.exchange(server.lab.pc, soap.http_request(soap.envelope("GetRefreshTime", soap.USER)))
    assert status == 200 and headers["content-type"].startswith("text/xml"), headers
    assert b"GetRefreshTimeResponse" in body
    assert server.alive()


def test_promtool_reads_a_scrape_of_watched_switches(server, sim):
    promtool = need("promtool")
    start_and_discover(server, sim)
    _, text = scrape(server)
    assert value(text, "vanta_engine_up") == 1
    assert value(text, "vanta_switches_discovered") == 3
    assert value(text, "vanta_monitor_polling_interval_seconds") == 1
    # Watching a switch moves it out of the discovered list.
    watch_all(server)
    _, text = scrape(server)
    assert value(text, "vanta_switches_discovered") == 0
    assert value(text, "vanta_switches_watched") == 3
    assert len(samples(text, "vanta_switch_up")) == 3
    r = subprocess.run([promtool, "check", "metrics"], input=text.encode("utf-8"), capture_output=True,
                       timeout=30)
    assert r.returncode == 0, (r.stdout + r.stderr).decode()[-2000:] + "\n" + text[:3000]


# ---- a real Prometheus

def test_prometheus_sees_a_silenced_switch_a_trap_and_configuration_outcomes(watched, sim, prometheus):
    prom = prometheus().start()
    wait_for(lambda: prom.query('up{job="vanta"} == 1'), 30, "a first scrape", prom)

    up = wait_for(lambda: (lambda v: v if len(v) == 3 else None)(prom.by_mac("vanta_switch_up")), 30,
                  "three watched switches", prom)
    assert up == {MAC1: 1, MAC2: 1, MAC3: 1}
    # Keyed by the MAC alone; the name with its quote and backslash arrives
    # whole in vanta_switch_info through a real parser; the site label comes
    # from the scrape configuration.
    first = [dict(k) for k in prom.query(f'vanta_switch_up{{mac="{MAC1}"}}')]
    assert set(first[0]) == {"__name__", "job", "instance", "site", "mac"}, first
    info = [dict(k) for k in prom.query(f'vanta_switch_info{{mac="{MAC1}"}}')]
    assert info[0]["name"] == ODD_NAME and info[0]["ip"] == IPS[MAC1] and info[0]["site"] == "lab"

    # Silenced: after three unanswered polls the server and then Prometheus
    # show it at 0 while the others stay at 1.
    sim.cmd(f"off {SIM1}")
    wait_for(lambda: prom.by_mac("vanta_switch_up") == {MAC1: 0, MAC2: 1, MAC3: 1}, 30,
             "the silenced switch at 0, the others at 1", prom)
    age = prom.by_mac("vanta_switch_last_answer_age_seconds")
    assert age[MAC1] >= 2 and age[MAC1] > max(age[MAC2], age[MAC3]), age
    # The committed rule picks it up (pending: its "for" has not passed).
    alerts = wait_for(lambda: [a for a in prom.api("/api/v1/alerts")["alerts"]
                               if a["labels"]["alertname"] == "VantaSwitchNotAnswering"], 15,
                      "the switch alert pending", prom)
    assert [(a["labels"]["mac"], a["state"]) for a in alerts] == [(MAC1, "pending")]
    # Its text names the switch, looked up in vanta_switch_info.
    assert alerts[0]["annotations"]["summary"] == f"Switch {ODD_NAME} ({MAC1}, {IPS[MAC1]}) does not answer"

    # A trap counts once.
    before = prom.query("vanta_traps_received_total")
    before = list(before.values())[0]
    assert sim.cmd(f"trap {SIM2} link down")["sent"] == 1
    wait_for(lambda: list(prom.query("vanta_traps_received_total").values())[0] == before + 1, 15,
             "the trap counted", prom)

    # Configuration outcomes: one taken, one refused for a wrong password.
    sim.cmd(f"set {SIM3} password secret")
    listed = discover_until(watched, [MAC2, MAC3])
    assert set_cfg_ex(watched, listed[MAC2], 0, location="rack 2") == "0"
    assert set_cfg_ex(watched, listed[MAC3], 0, oldPassword="wrong", location="rack 3") == "0"
    results = sorted(o["result"] for o in wait_results(watched, 2))
    assert results[0] == 0 and results[1] > 0, results
    wait_for(lambda: {dict(k)["result"]: v for k, v in prom.query("vanta_config_operations_total").items()}
             == {"completed": 1, "failed": 1, "timed_out": 0}, 15, "the outcomes counted", prom)

    # Back on: up again at its next answer.
    sim.cmd(f"on {SIM1}")
    wait_for(lambda: prom.by_mac("vanta_switch_up") == {MAC1: 1, MAC2: 1, MAC3: 1}, 30,
             "the switch back at 1", prom)
    assert watched.alive()


def test_series_keyed_by_mac_survive_a_rename(watched, sim, prometheus):
    prom = prometheus().start()
    wait_for(lambda: prom.by_mac("vanta_switch_up") == {MAC1: 1, MAC2: 1, MAC3: 1}, 30,
             "three watched switches", prom)
    _, text = scrape(watched)
    up = samples(text, "vanta_switch_up")
    assert up == {frozenset({("mac", mac)}): 1 for mac in IPS}

    # Renamed behind the server's back: its next answer carries the name.
    sim.cmd(f"set {SIM2} systemName Renamed 2")
    info = lambda text: {dict(k)["mac"]: dict(k) for k in samples(text, "vanta_switch_info")}
    text = wait_for(lambda: (lambda t: t if info(t)[MAC2]["name"] == "Renamed 2" else None)(scrape(watched)[1]),
                    10, "the new name on the page")
    # The same series, still at 1; the description beside it has the new name.
    assert samples(text, "vanta_switch_up") == up
    renamed = info(text)[MAC2]
    assert sorted(renamed) == ["firmware", "ip", "location", "mac", "name"]
    assert (renamed["name"], renamed["ip"]) == ("Renamed 2", IPS[MAC2])
    assert len(samples(text, "vanta_switch_info")) == 3

    # In Prometheus: the join of docs/metrics.md gives the new name, and the
    # switch kept one vanta_switch_up series through the rename.
    join = "vanta_switch_up * on(job, instance, mac) group_left(name, ip, location) vanta_switch_info"
    wait_for(lambda: {dict(k)["mac"]: dict(k)["name"] for k in prom.query(join)}.get(MAC2) == "Renamed 2", 30,
             "the new name through the join", prom)
    assert list(prom.query(f'count(last_over_time(vanta_switch_up{{mac="{MAC2}"}}[10m]))').values()) == [1]
    assert list(prom.query(f'count(last_over_time(vanta_switch_info{{mac="{MAC2}"}}[10m]))').values()) == [2]


def test_upgrade_states_per_switch(server_factory, sim_factory, lab):
    srv = server_factory(env={"VANTA_TICK_SPEED": str(U.TICK_SPEED)})
    try:
        sim = sim_factory(args=["--count", "3"])
        sim.cmd(f"set {SIM1} upgradeAccept 2")
        soap.start_engine(srv)
        soap.discover_until(srv, [MAC1, MAC2, MAC3])
        # The image in the server's firmware folder.
        fw = os.path.join(srv.folder, "firmware", "fw.bin")
        os.makedirs(os.path.dirname(fw), exist_ok=True)
        U.write_image(fw, 600)
        assert U.set_fw(srv, fw, 600) == 0
        for mac in (MAC1, MAC2, MAC3):
            U.add_agent_ex(srv, mac)
        _, text = scrape(srv)
        assert {dict(k)["mac"]: v for k, v in samples(text, "vanta_upgrade_state").items()} == \
            {MAC1: 0, MAC2: 0, MAC3: 0}
        U.start_upgrade(srv)
        U.wait_status(srv, MAC2, (9,), timeout=60)
        _, text = scrape(srv)
        state = {dict(k)["mac"]: v for k, v in samples(text, "vanta_upgrade_state").items()}
        assert state[MAC1] == 10 and state[MAC2] == 9, state
        assert value(text, "vanta_upgrade_failure_code", mac=MAC1) == 4
        assert value(text, "vanta_upgrade_failure_code", mac=MAC2) == 0
        assert value(text, "vanta_upgrade_transferred_bytes", mac=MAC2) == 600
        assert value(text, "vanta_upgrade_file_bytes", mac=MAC2) == 600
    finally:
        # A server ended by a signal leaves its static ARP entries behind.
        srv.stop()
        U.flush_permanent_neighbours(lab.pc)


def test_prometheus_on_the_lan_scrapes_over_https_with_the_credential(server_factory, sim, lab, tls_files,
                                                                        prometheus, tmp_path):
    # The server opened to the LAN, as a central Prometheus needs it.
    env = {"VANTA_" + k.upper(): v for k, v in exposed(tls_files, allowed_hosts=PC_ADDR).items()}
    srv = server_factory(env=env)
    client = Client(lab.pc, cafile=tls_files["cert"])

    def call(op, children):
        status, _, body = client.exchange(post(envelope(op, children), extra=basic("admin", LISTENER_PASSWORD)))
        assert status == 200 and b"<errorcode>0</errorcode>" in body, body[:500]

    call("EngineLayerStartup", "<nUserID>0</nUserID><strUserName>admin</strUserName>")
    call("AddMonitorAgent", f"<strIpAddress>{IPS[MAC1]}</strIpAddress><strMacAddr>{MAC1}</strMacAddr>")
    password = tmp_path / "vanta.password"
    password.write_text(LISTENER_PASSWORD)
    wrong = tmp_path / "wrong.password"
    wrong.write_text("guess")

    def job(name, password_file):
        return (f"  - job_name: {name}\n    scheme: https\n"
                f"    basic_auth:\n      username: admin\n      password_file: {password_file}\n"
                f"    tls_config:\n      ca_file: {tls_files['cert']}\n"
                f"    static_configs:\n      - targets: ['{PC_ADDR}:{L.SOAP_PORT}']\n"
                "        labels:\n          site: lan\n")

    prom = prometheus(lab.lan1).start(job("vanta", password) + job("intruder", wrong))
    wait_for(lambda: prom.query("vanta_switch_up") and prom.query('up{job="intruder"}'), 30,
             "scrapes of both jobs", prom)
    assert prom.by_mac("vanta_switch_up") == {MAC1: 1}
    assert list(prom.query('up{job="vanta"}').values()) == [1]
    # A wrong password gets nothing.
    assert list(prom.query('up{job="intruder"}').values()) == [0]
    assert prom.query('vanta_engine_up{job="intruder"}') == {}
    targets = prom.api("/api/v1/targets")["activeTargets"]
    errors = {t["labels"]["job"]: t["lastError"] for t in targets}
    assert errors["vanta"] == "" and "401" in errors["intruder"], errors
    assert LISTENER_PASSWORD not in srv.log()


# ---- the committed rules and scrape example

RULE_TESTS = """
rule_files:
  - {rules}
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'vanta_switch_up{{job="vanta",instance="a:64567",site="hq",mac="02-00-00-00-00-01"}}'
        values: '1 1 0 0 0 0 0 1 1'
      - series: 'vanta_switch_up{{job="vanta",instance="a:64567",site="hq",mac="02-00-00-00-00-02"}}'
        values: '1 1 1 1 1 1 1 1 1'
      # Renamed while down: the alert stays one alert and its text follows.
      - series: 'vanta_switch_info{{job="vanta",instance="a:64567",site="hq",mac="02-00-00-00-00-01",name="core",location="",ip="10.77.1.100",firmware="3.2.0"}}'
        values: '1 1 1 1 stale'
      - series: 'vanta_switch_info{{job="vanta",instance="a:64567",site="hq",mac="02-00-00-00-00-01",name="core-1",location="",ip="10.77.1.100",firmware="3.2.0"}}'
        values: '_ _ _ _ 1 1 1 1 1'
      # The same MAC on another server: not this alert's name.
      - series: 'vanta_switch_info{{job="vanta",instance="b:64567",site="plant",mac="02-00-00-00-00-01",name="elsewhere",location="",ip="10.9.9.9",firmware=""}}'
        values: '1 1 1 1 1 1 1 1 1'
      - series: 'vanta_switch_up{{job="vanta",instance="a:64567",site="hq",mac="02-00-00-00-00-03"}}'
        values: '1 0 0 0 0 0 0 0 0'
      - series: 'up{{job="vanta",instance="a:64567",site="hq"}}'
        values: '1 1 1 1 1 1 1 1 1'
      - series: 'vanta_switches_watched_without_mac{{job="vanta",instance="a:64567",site="hq"}}'
        values: '0 1 1 1 1 1 1 1 0'
    alert_rule_test:
      - eval_time: 3m
        alertname: VantaSwitchNotAnswering
        exp_alerts:
          # No description to look up: the MAC alone.
          - exp_labels: {{severity: warning, job: vanta, instance: "a:64567", site: hq, mac: "02-00-00-00-00-03"}}
            exp_annotations:
              summary: "Switch 02-00-00-00-00-03 does not answer"
              description: "The Vanta server a:64567 (site hq) has had no answer from this switch for more than two minutes."
      - eval_time: 5m
        alertname: VantaSwitchNotAnswering
        exp_alerts:
          - exp_labels: {{severity: warning, job: vanta, instance: "a:64567", site: hq, mac: "02-00-00-00-00-01"}}
            exp_annotations:
              summary: "Switch core-1 (02-00-00-00-00-01, 10.77.1.100) does not answer"
              description: "The Vanta server a:64567 (site hq) has had no answer from this switch for more than two minutes."
          - exp_labels: {{severity: warning, job: vanta, instance: "a:64567", site: hq, mac: "02-00-00-00-00-03"}}
            exp_annotations:
              summary: "Switch 02-00-00-00-00-03 does not answer"
              description: "The Vanta server a:64567 (site hq) has had no answer from this switch for more than two minutes."
      - eval_time: 8m
        alertname: VantaSwitchNotAnswering
        exp_alerts:
          - exp_labels: {{severity: warning, job: vanta, instance: "a:64567", site: hq, mac: "02-00-00-00-00-03"}}
            exp_annotations:
              summary: "Switch 02-00-00-00-00-03 does not answer"
              description: "The Vanta server a:64567 (site hq) has had no answer from this switch for more than two minutes."
      - eval_time: 5m
        alertname: VantaServerDown
        exp_alerts: []
      - eval_time: 5m
        alertname: VantaWatchedAddressNeverAnswered
        exp_alerts: []
      - eval_time: 6m
        alertname: VantaWatchedAddressNeverAnswered
        exp_alerts:
          - exp_labels: {{severity: warning, job: vanta, instance: "a:64567", site: hq}}
            exp_annotations:
              summary: "1 watched address(es) on a:64567 never answered"
              description: "Switches added to the watch list by address alone (site hq) have not answered a poll for five minutes; GetMonitorStatus lists them."
"""


def test_committed_rules_and_scrape_example(tmp_path):
    promtool = need("promtool")
    r = subprocess.run([promtool, "check", "rules", ALERTS], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([promtool, "check", "config", "--syntax-only", SCRAPE_EXAMPLE], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    tests = tmp_path / "rule-tests.yml"
    tests.write_text(RULE_TESTS.format(rules=ALERTS))
    r = subprocess.run([promtool, "test", "rules", str(tests)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
