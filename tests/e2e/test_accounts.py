"""Accounts and roles against the real server: each role against each
operation and path, the login's session, the audit trail's user, label,
peer, operation and switches, and the attacks that used to forge or flush it.
One server for the module (its users file is rewritten by the tests that
need it), started after the first test's own; refusals are counted per
one-second window here."""
import base64
import json
import os
import subprocess
import threading
import time

import pytest

import lab as L
import soap
from listener_helpers import PASSWORD

USERS = {"vera": "viewer", "otto": "operator", "ada": "admin"}
ROLES = ["viewer", "operator", "admin"]

# Every operation and the least role it needs.
OPERATIONS = {
    "viewer": ["GetSwitchInfoList", "GetReqXmlList", "GetReqXmlFile", "GetUtilityGroupInterval", "GetRefreshTime",
               "GetRefreshTimeEx", "GetMonitorStatus", "GetUpgradeStatus", "GetUpgradingAgent", "GetOperateResult"],
    "operator": ["SetDiscoverToAgents", "GetTrapList", "SetTrapHwnd", "AddMonitorAgent", "DelMonitorAgent",
                 "SetDeviceCfg", "SetDeviceCfgEx", "SetFwFilePath", "AddUpgradeAgent", "AddUpgradeAgentEx",
                 "StartUpgrade", "EndUpgrade", "SaveFile", "SaveFileAs", "LoadFile", "EngineLayerStartup"],
    "admin": ["SetUtilityGroupInterval", "SetRefreshTime", "GSoapClose"],
}
# Allowed, but not run here: they end the server or open a dialog.
NOT_RUN = {"GSoapClose", "SaveFileAs"}


def crypt(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, check=True,
                          capture_output=True, text=True).stdout.strip()


def auth(user, password=PASSWORD):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode() + "\r\n"


class Accounts:
    def __init__(self, server, users_file, hashed):
        self.server, self.users_file, self.hashed = server, users_file, hashed
        self.reader = auth("ada")

    def write(self, users):
        text = "".join(f"{name}:{role}:{self.hashed}\n" for name, role in users.items())
        tmp = self.users_file + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o600)
        os.replace(tmp, self.users_file)

    def request(self, method, path, body=b"", extra=""):
        return L.http_request(self.server.lab.pc, method, path, body=body, extra=extra)

    def soap(self, op, children="", extra=""):
        body = soap.envelope(op, children) if isinstance(children, list) else (
            f'<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV='
            f'"http://schemas.xmlsoap.org/soap/envelope/" xmlns:ns="{soap.NS}"><SOAP-ENV:Body>'
            f'<ns:{op}>{children}</ns:{op}></SOAP-ENV:Body></SOAP-ENV:Envelope>').encode()
        status, headers, answer = soap.exchange(self.server.lab.pc, soap.post(body, extra=extra))
        return status, answer

    def rows(self, table, predicate=lambda rows: True, timeout=10):
        """Read through a session: wrong passwords from the same address do
        not lock the reader out."""
        deadline = time.monotonic() + timeout
        while True:
            status, _, body = self.request("GET", f"/history/{table}", extra=self.reader)
            assert status == 200, (status, body)
            got = json.loads(body)
            if predicate(got):
                return got
            assert time.monotonic() < deadline, got
            time.sleep(0.2)


def test_local_trust_makes_loopback_the_local_administrator(lab, server_factory, tmp_path):
    users_file = tmp_path / "users"
    users_file.write_text(f"ada:admin:{crypt(PASSWORD)}\n")
    users_file.chmod(0o600)
    srv = server_factory(env={"VANTA_USERS_FILE": str(users_file), "VANTA_LOCAL_TRUST": "yes",
                              "VANTA_STATE_DIR": str(tmp_path / "state")})
    status, _, body = L.http_request(lab.pc, "GET", "/session", extra="X-Vanta-Client: native\r\n")
    assert json.loads(body) == {"user": "local", "role": "admin", "login": "local"}
    # A credential given is checked all the same: a name claimed is no one's.
    assert L.http_request(lab.pc, "GET", "/state", extra=auth("boss", "x"))[0] == 401
    acc = Accounts(srv, str(users_file), "")
    acc.soap("SetRefreshTime", "<monitorPollingInterval>24</monitorPollingInterval>", extra="X-Vanta-Client: native\r\n")
    row = acc.rows("audit", lambda r: bool(r))[0]
    assert (row["user"], row["client"], row["op"]) == ("local", "native", "SetRefreshTime")


@pytest.fixture(scope="module")
def acc(lab, server_binary, tmp_path_factory):
    d = tmp_path_factory.mktemp("accounts")
    users_file = str(d / "users")
    a = Accounts(None, users_file, crypt(PASSWORD))
    a.write(USERS)
    env = {"VANTA_USERS_FILE": users_file, "VANTA_STATE_DIR": str(d / "state"), "VANTA_LOCAL_TRUST": "no",
           "VANTA_AUDIT_REFUSAL_WINDOW": "1", "VANTA_HISTORY_MAX_ROWS": "1000", "VANTA_SESSION_IDLE": "60"}
    srv = L.Server(lab, server_binary, str(d / "install"), env=env)
    srv.start()
    a.server = srv
    status, headers, _ = a.request("POST", "/login", extra=auth("ada"))
    a.reader = headers["set-cookie"].split(";")[0].join(["Cookie: ", "\r\n"])
    yield a
    srv.stop()


def test_each_role_against_each_operation(acc):
    before = acc.soap("GetRefreshTime", soap.USER, extra=auth("ada"))
    for user, role in USERS.items():
        for least, ops in OPERATIONS.items():
            allowed = ROLES.index(role) >= ROLES.index(least)
            for op in ops:
                if allowed and op in NOT_RUN:
                    continue
                status, answer = acc.soap(op, [], extra=auth(user))
                if allowed:
                    assert status != 403, (user, op, answer)
                else:
                    assert status == 403, (user, op, status)
                    assert f"{op} needs the {least} role".encode() in answer, answer
    # Nothing a refusal asked for happened: the interval is as it was, and the
    # audit holds only what was allowed.
    assert acc.soap("GetRefreshTime", soap.USER, extra=auth("ada"))[1] == before[1]
    audit = acc.rows("audit", lambda r: any(x["op"] == "SetUtilityGroupInterval" for x in r))
    for row in audit:
        least = next(k for k, ops in OPERATIONS.items() if row["op"] in ops)
        assert ROLES.index(USERS[row["user"]]) >= ROLES.index(least), row


PATHS = [
    # method, path, least role (None: anyone)
    ("GET", "/tools/js_client/index.html", None),
    ("GET", "/session", None),
    ("GET", "/state", "viewer"),
    ("GET", "/metrics", "viewer"),
    ("GET", "/history/traps", "viewer"),
    ("GET", "/files/lists", "viewer"),
    ("GET", "/history/audit", "admin"),
    ("GET", "/history/refusals", "admin"),
    ("PUT", "/files/firmware/role-test.bin", "operator"),
    ("GET", "/switches", "viewer"),
    ("GET", "/watched", "viewer"),
    ("GET", "/jobs", "viewer"),
    ("POST", "/plans", "viewer"),          # a plan changes nothing
    ("POST", "/watched", "operator"),
    ("POST", "/jobs", "operator"),
    ("DELETE", "/files/firmware/role-test.bin", "admin"),   # unknown changing request: fails closed
]


def test_each_role_against_each_path(acc):
    for method, path, least in PATHS:
        status, _, _ = acc.request(method, path, body=b"x" if method == "PUT" else b"")
        assert status == (200 if least is None else 401), (method, path, status)
        for user, role in USERS.items():
            status, _, body = acc.request(method, path, body=b"x" if method == "PUT" else b"", extra=auth(user))
            if least is None or ROLES.index(role) >= ROLES.index(least):
                assert status not in (401, 403), (user, method, path, status)
            else:
                assert status == 403 and f"needs the {least} role".encode() in body, (user, method, path, status)
    firmware = os.path.join(acc.server.folder, "firmware", "role-test.bin")
    assert os.path.exists(firmware)


def login(acc, user, client):
    status, headers, body = acc.request("POST", "/login", extra=auth(user) + f"X-Vanta-Client: {client}\r\n")
    assert status == 200, (status, body)
    cookie = headers["set-cookie"]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "Secure" not in cookie   # plain HTTP here
    token = cookie.split(";")[0]
    who = json.loads(body)
    assert who["user"] == user and who["role"] == USERS[user]
    return f"Cookie: {token}\r\nX-Vanta-Client: {client}\r\n", who["csrf"]


def test_two_pages_and_the_cli_each_named_in_the_audit_and_logout_ends_the_session(acc):
    page1, csrf1 = login(acc, "otto", "page one")
    page2, csrf2 = login(acc, "ada", "page two")
    # A wrong password at the form is a plain 401, with no browser dialog.
    status, headers, _ = acc.request("POST", "/login", extra=auth("otto", "wrong"))
    assert status == 401 and "www-authenticate" not in headers
    status, _, body = acc.request("GET", "/session", extra=page1)
    assert json.loads(body)["user"] == "otto" and json.loads(body)["csrf"] == csrf1
    # A change by cookie alone is what another site's page could send: refused.
    add = "<strIpAddress>10.77.1.50</strIpAddress><strMacAddr>02-00-00-00-00-50</strMacAddr>"
    assert acc.soap("AddMonitorAgent", add, extra=page1)[0] == 403
    assert acc.soap("AddMonitorAgent", add, extra=page1 + f"X-Vanta-CSRF: {csrf2}\r\n")[0] == 403
    assert acc.soap("AddMonitorAgent", add, extra=page1 + f"X-Vanta-CSRF: {csrf1}\r\n")[0] == 200
    assert acc.soap("SetRefreshTime", "<monitorPollingInterval>20</monitorPollingInterval>",
                    extra=page2 + f"X-Vanta-CSRF: {csrf2}\r\n")[0] == 200
    # The command line over Basic, as the vanta tool sends it.
    assert acc.soap("DelMonitorAgent", "<strIpAddress>10.77.1.50</strIpAddress>",
                    extra=auth("ada") + "X-Vanta-Client: vanta ada@pc pid 1\r\n")[0] == 200
    audit = acc.rows("audit", lambda r: any(x["client"] == "vanta ada@pc pid 1" for x in r))
    mine = {(r["op"], r["user"], r["client"], r["peer"], r["macs"]) for r in audit
            if r["client"] in ("page one", "page two", "vanta ada@pc pid 1")}
    assert mine == {("AddMonitorAgent", "otto", "page one", "127.0.0.1", "02:00:00:00:00:50,10.77.1.50"),
                    ("SetRefreshTime", "ada", "page two", "127.0.0.1", ""),
                    ("DelMonitorAgent", "ada", "vanta ada@pc pid 1", "127.0.0.1", "10.77.1.50")}
    # Logout ends the session on the server, not only in the browser.
    assert acc.request("POST", "/logout", extra=page1 + f"X-Vanta-CSRF: {csrf1}\r\n")[0] == 200
    assert acc.request("GET", "/state", extra=page1)[0] == 401
    assert json.loads(acc.request("GET", "/session", extra=page1)[2])["user"] is None
    assert acc.request("GET", "/state", extra=page2)[0] == 200


TOOL = os.path.join(L.REPO, "tools", "users", "vanta-users")


def users_tool(acc, *args):
    out = subprocess.run([TOOL, "--file", acc.users_file, *args], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout


def eventually(check, what, timeout=5):
    """The users file is reread within a second of a change."""
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


def test_the_users_tool_adds_changes_and_removes_an_account_and_its_session(acc, tmp_path):
    pw = tmp_path / "pw"
    pw.write_text(PASSWORD + "\n")
    users_tool(acc, "add", "tina", "operator", "--password-file", str(pw))
    try:
        assert "tina\toperator" in users_tool(acc, "list")
        eventually(lambda: acc.request("GET", "/state", extra=auth("tina"))[0] == 200, "tina was not added")
        USERS["tina"] = "operator"
        page, csrf = login(acc, "tina", "page three")
        add = "<strIpAddress>10.77.1.52</strIpAddress><strMacAddr>02-00-00-00-00-52</strMacAddr>"
        assert acc.soap("AddMonitorAgent", add, extra=page + f"X-Vanta-CSRF: {csrf}\r\n")[0] == 200
        # A role taken away holds for the live session at once.
        users_tool(acc, "role", "tina", "viewer")
        eventually(lambda: acc.soap("AddMonitorAgent", add, extra=page + f"X-Vanta-CSRF: {csrf}\r\n")[0] == 403,
                   "the session kept its old role")
        pw.write_text("a new one\n")
        users_tool(acc, "passwd", "tina", "--password-file", str(pw))
        eventually(lambda: acc.request("GET", "/state", extra=auth("tina"))[0] == 401, "the old password still works")
        assert acc.request("GET", "/state", extra=auth("tina", "a new one"))[0] == 200
        # Removed: the session ends within a few seconds, the credential at once.
        users_tool(acc, "remove", "tina")
        eventually(lambda: acc.request("GET", "/state", extra=page)[0] == 401, "the session outlived its account")
        assert acc.request("GET", "/state", extra=auth("tina", "a new one"))[0] == 401
        assert "tina" not in users_tool(acc, "list")
    finally:
        USERS.pop("tina", None)
        acc.write(USERS)


def test_a_credential_is_verified_once_and_cannot_be_doubled_or_claimed(acc):
    earlier = acc.rows("audit")
    # A second Authorization header would let the check read one and the runtime the other.
    status, _ = acc.soap("SetRefreshTime", "<monitorPollingInterval>21</monitorPollingInterval>",
                         extra=auth("ada") + auth("mallory", "x"))
    assert status == 400
    # Texts in headers and comments that look like an operation or a switch are not the request.
    status, _ = acc.soap("SetRefreshTime", "<monitorPollingInterval>22</monitorPollingInterval>"
                         "<!-- 02:00:00:00:00:99 -->", extra=auth("ada") + "X-Vanta-Client: Body\r\n")
    assert status == 200
    status, _ = acc.soap("AddMonitorAgent", "<!-- 02:00:00:00:00:98 --><strIpAddress>10.77.1.51</strIpAddress>"
                         "<strMacAddr>02-00-00-00-00-51</strMacAddr>",
                         extra=auth("otto") + "X-Note: Body<EndUpgrade>\r\n")
    assert status == 200
    audit = [r for r in acc.rows("audit", lambda r: any(x["macs"].startswith("02:00:00:00:00:51") for x in r))
             if r not in earlier]
    body = next(r for r in audit if r["client"] == "Body")
    assert (body["op"], body["user"], body["macs"]) == ("SetRefreshTime", "ada", "")
    note = next(r for r in audit if r["macs"].startswith("02:00:00:00:00:51"))
    assert (note["op"], note["user"], note["macs"]) == ("AddMonitorAgent", "otto", "02:00:00:00:00:51,10.77.1.51")
    assert not any(r["op"] == "EndUpgrade" or "00:99" in r["macs"] or "00:98" in r["macs"] for r in audit)
    assert not any(r["user"] == "mallory" for r in audit)


def test_each_stream_client_is_listed_with_its_user(acc):
    from events_helpers import EventStream
    page, _ = login(acc, "otto", "page four")
    streams = [EventStream(acc.server.lab.pc, extra=page), EventStream(acc.server.lab.pc, client="vanta watch",
                                                                       extra=auth("ada"))]
    try:
        assert [s.status for s in streams] == [200, 200]
        status, _, body = acc.request("GET", "/state", extra=acc.reader)
        listed = {(c["client"], c["user"]) for c in json.loads(body)["clients"]["streams"]}
        assert {("page four", "otto"), ("vanta watch", "ada")} <= listed
    finally:
        for s in streams:
            s.close()


# Last: its wrong passwords spend this address's failure budget for a minute.
def test_a_flood_of_refusals_is_counted_and_pushes_no_change_out(acc):
    acc.soap("SetRefreshTime", "<monitorPollingInterval>23</monitorPollingInterval>",
             extra=auth("ada") + "X-Vanta-Client: before the flood\r\n")
    changes = acc.rows("audit", lambda r: any(x["client"] == "before the flood" for x in r))
    flood, wrong = 1500, 30
    raw = b"GET /state HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"

    def send(n):
        for _ in range(n):
            soap.exchange(acc.server.lab.pc, raw)

    threads = [threading.Thread(target=send, args=(flood // 6,)) for _ in range(6)]
    for t in threads:
        t.start()
    for i in range(wrong):
        acc.request("GET", "/state", extra=auth("otto", f"guess{i}"))
    for t in threads:
        t.join()
    # Every refusal is counted, by the minute (here by the second), with the names tried.
    refusals = acc.rows("refusals", lambda r: sum(x["count"] for x in r) >= flood + wrong, timeout=15)
    assert len(refusals) < 100, "one row per address and window, not per request"
    assert any("otto" in x["names"] for x in refusals)
    assert {s for x in refusals for s in x["status"].split(",")} >= {"401", "429"}
    after = acc.rows("audit")
    assert all(row in after for row in changes)
