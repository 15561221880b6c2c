// Plans and jobs over HTTP: the request's JSON to the job runner and back.
#include "host/http/jobs_http.h"
#include "host/access/roles.h"
#include "host/http/http_answer.h"
#include "jobs/job_runner.h"
#include "jobs/plan_inputs.h"
#include "service/requester.h"
#include "state/history.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <cstring>

using nlohmann::json;

static int Reply(struct soap *soap, int status, const json &body)
{
    return SendGeneratedPage(soap, status, "application/json; charset=utf-8",
                             body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Scans the head one line at a time, starting after the first CRLF so the request line is never
// taken for a header. A name matches case-insensitively only when a colon follows it directly, so
// "Transfer-Encodings:" is not "Transfer-Encoding". Only leading spaces are skipped, not tabs. The
// first match wins. An absent header and an empty one both give "". Example: "POST /jobs
// HTTP/1.1\r\nTransfer-Encoding: chunked" with no trailing CRLF finds no end, so the value runs to
// the end of the head: "chunked".
static std::string HeaderValue(const std::string &head, const char *name)
{
    size_t n = strlen(name);
    for (size_t p = head.find("\r\n"); p != std::string::npos && p < head.size(); p = head.find("\r\n", p + 2)) {
        if (strncasecmp(head.c_str() + p + 2, name, n) == 0 && head[p + 2 + n] == ':') {
            size_t b = p + 3 + n, e = head.find("\r\n", b);
            while (b < e && head[b] == ' ')
                b++;
            return head.substr(b, e - b);
        }
    }
    return "";
}

// The account the host verified (never a name the request merely carries).
static std::string VerifiedUser(struct soap *soap)
{
    // A request with no requester attached counts as no user at all, never as a default account.
    const Requester *r = RequesterOf(soap);
    return r ? r->user : "";
}

static bool RequesterIsAdmin(struct soap *soap)
{
    const Requester *r = RequesterOf(soap);
    // Roles are ordered, so any role at or above ROLE_ADMIN passes.
    return r && r->role >= ROLE_ADMIN;
}

// A string "csv" takes precedence. A "csv" of any other type falls through to "select". In the
// pattern form, non-string MACs are dropped silently, while a non-string "set" value is reported
// and the remaining patterns are still used. With neither form, no rows come back and one problem
// explains what to send.
static std::vector<PlanRow> RowsOf(const json &in, const std::vector<PlanSwitch> &known, std::vector<std::string> *problems)
{
    if (in.contains("csv") && in["csv"].is_string())
        return PlanRowsFromCsv(in["csv"].get<std::string>(), problems);
    std::vector<PlanRow> rows;
    if (in.contains("select") && in["select"].is_array()) {
        std::vector<std::string> macs;
        std::vector<std::pair<std::string, std::string>> patterns;
        for (const json &m : in["select"])
            if (m.is_string())
                macs.push_back(m.get<std::string>());
        if (in.contains("set") && in["set"].is_object()) {
            for (auto it = in["set"].begin(); it != in["set"].end(); ++it) {
                if (it.value().is_string())
                    patterns.emplace_back(it.key(), it.value().get<std::string>());
                else
                    problems->push_back("set: " + it.key() + " is not a text");
            }
        }
        return PlanRowsFromPattern(macs, patterns, known);
    }
    problems->push_back("give csv (the text of vanta list --csv), or select and set");
    return rows;
}

// The plan is computed even when the input gave problems or no rows. The input's problems go in
// front of the plan's own, so the cause is listed first.
static Plan PlanOf(const json &in)
{
    std::vector<PlanSwitch> known;
    std::vector<PlanSubnet> subnets;
    PlanInputs(&known, &subnets);
    std::vector<std::string> problems;
    std::vector<PlanRow> rows = RowsOf(in, known, &problems);
    Plan plan = ComputePlan(rows, known, subnets);
    plan.problems.insert(plan.problems.begin(), problems.begin(), problems.end());
    return plan;
}

// A missing or null member is 0 and leaves *ok alone. A number is taken as milliseconds. A string
// must parse as a history time. Anything else clears *ok. *ok is only ever cleared, so the caller
// can read several members and check once.
static long long TimeMember(const json &in, const char *name, bool *ok)
{
    if (!in.contains(name) || in[name].is_null())
        return 0;
    if (in[name].is_number())
        return in[name].get<long long>();
    long long ms = 0;
    if (in[name].is_string() && HistoryParseTime(in[name].get<std::string>(), &ms))
        return ms;
    *ok = false;
    return 0;
}

// "password" applies to every switch and "passwords" gives them per MAC; both may come together.
// given turns true as soon as either member has the right type, even for an empty object.
// Non-string per-MAC entries are skipped. The result is only meaningful for a freshly made
// JobPasswords.
static bool PasswordsOf(const json &in, JobPasswords *pw)
{
    if (in.contains("password") && in["password"].is_string()) {
        pw->given = true;
        pw->all = in["password"].get<std::string>();
    }
    if (in.contains("passwords") && in["passwords"].is_object()) {
        pw->given = true;
        for (auto it = in["passwords"].begin(); it != in["passwords"].end(); ++it)
            if (it.value().is_string())
                pw->perMac[it.key()] = it.value().get<std::string>();
    }
    return pw->given;
}

// An upgrade's order: {"kind": "upgrade", "macs": [...], "firmware":
// {"file", "type", "size"}, "key"}; false with *why.
static bool UpgradeOrderOf(const json &in, JobOrder *order, std::string *why)
{
    order->kind = "upgrade";
    // An absent "firmware" yields an empty object, which passes the check below. A present
    // non-object value fails it.
    const json fw = in.value("firmware", json::object());
    if (!in.contains("macs") || !in["macs"].is_array() || !fw.is_object()) {
        *why = "an upgrade names its switches (macs) and its image (firmware: file, type, size)";
        return false;
    }
    for (const json &m : in["macs"])
        if (m.is_string())
            order->macs.push_back(m.get<std::string>());
    order->image.file = fw.value("file", "");
    order->image.type = fw.value("type", "firmware");
    // Only an integer size is taken; a missing or non-integer one leaves 0.
    order->image.size = fw.contains("size") && fw["size"].is_number_integer() ? fw["size"].get<int32_t>() : 0;
    if (in.contains("key") && in["key"].is_string())
        order->passwords.key = in["key"].get<std::string>();
    return true;
}

static int ServeCreate(struct soap *soap, const json &in)
{
    JobOrder order;
    std::string why;
    // Any kind other than "upgrade", including a missing one, builds a configure plan from the
    // same input as POST /plans.
    if (in.value("kind", "configure") == "upgrade") {
        if (!UpgradeOrderOf(in, &order, &why))
            return Reply(soap, 400, {{"error", why}});
    } else {
        order.plan = PlanOf(in);
        // The refusal carries the plan itself so the caller can see its problems.
        if (!order.plan.Applicable())
            return Reply(soap, 409, {{"error", "the plan cannot be applied"}, {"plan", PlanJson(order.plan)}});
    }
    bool ok = true;
    // Both times are read before the single check, so a bad "at" and a bad "until" give one
    // answer.
    order.atMs = TimeMember(in, "at", &ok);
    order.untilMs = TimeMember(in, "until", &ok);
    if (!ok)
        return Reply(soap, 400, {{"error", "at and until are times (ms since 1970 or ISO 8601 with a zone)"}});
    // in.value throws when the member has another type; ServeJobsRequest turns that into a 400.
    order.parallel = in.value("parallel", 1u);
    order.stopAfter = in.value("stopAfter", 0u);
    if (order.parallel < 1 || order.parallel > 256)
        return Reply(soap, 400, {{"error", "parallel is 1 to 256"}});
    if (!PasswordsOf(in, &order.passwords))
        return Reply(soap, 400, {{"error", "the switch passwords are needed: password, or passwords by MAC"}});
    // createdBy is the requester's label; user is the verified account, which JobCancel is later
    // given to compare against.
    order.createdBy = RequesterLabel(soap);
    order.user = VerifiedUser(soap);
    int64_t id = JobCreate(order, &why);
    // An upgrade has no plan to show, so its refusal carries only the reason.
    if (!id && order.kind == "upgrade")
        return Reply(soap, 409, {{"error", why}});
    if (!id)
        return Reply(soap, 409, {{"error", why}, {"plan", PlanJson(order.plan)}});
    json job;
    JobJson(id, &job);
    // 201 returns both the new id and the job as JobJson describes it right after creation.
    return Reply(soap, 201, {{"id", id}, {"job", job}});
}

static int ServeJob(struct soap *soap, const std::string &method, const std::string &rest, const json &in)
{
    // rest is the path after "/jobs/". Example: "12/cancel" gives id "12" and action "cancel";
    // "12" and "12/" both give an empty action.
    size_t slash = rest.find('/');
    std::string idText = rest.substr(0, slash), action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // Digits only and at most 18 of them, so std::stoll below cannot overflow or throw: 18 nines
    // is below 2^63.
    if (idText.empty() || idText.size() > 18 || idText.find_first_not_of("0123456789") != std::string::npos)
        return Reply(soap, 404, {{"error", "no such job"}});
    int64_t id = std::stoll(idText);
    std::string why;
    if (method == "GET" && action.empty()) {
        json job;
        return JobJson(id, &job) ? Reply(soap, 200, job) : Reply(soap, 404, {{"error", "no such job"}});
    }
    if (method == "GET" && action == "undo") {
        std::vector<PlanRow> rows;
        if (!JobUndoRows(id, &rows, &why))
            return Reply(soap, why == "no such job" ? 404 : 409, {{"error", why}});
        std::string csv = PlanRowsCsv(rows);
        // The undo rows become CSV and then pass through PlanOf, just as a POST /plans with that
        // CSV would. The caller gets both the text and the plan it yields.
        return Reply(soap, 200, {{"csv", csv}, {"plan", PlanJson(PlanOf({{"csv", csv}}))}});
    }
    if (method == "POST" && action == "cancel") {
        if (!JobCancel(id, RequesterLabel(soap), VerifiedUser(soap), RequesterIsAdmin(soap), &why))
            return Reply(soap, why == "no such job" ? 404 : why.find("only") == 0 ? 403 : 409, {{"error", why}});
        json job;
        JobJson(id, &job);
        return Reply(soap, 200, job);
    }
    if (method == "POST" && action == "passwords") {
        JobPasswords pw;
        if (!PasswordsOf(in, &pw))
            return Reply(soap, 400, {{"error", "give password, or passwords by MAC"}});
        if (!JobGivePasswords(id, pw, &why))
            return Reply(soap, why == "no such job" ? 404 : 409, {{"error", why}});
        {
            const Requester *r = RequesterOf(soap);
            // The audit line names the job and the outcome but not the passwords. Client and peer
            // are empty when no requester is attached.
            HistoryRecordAudit(r ? r->client : "", VerifiedUser(soap), "Job " + idText + " passwords", "", "ok",
                               r ? r->peer : "");
        }
        json job;
        JobJson(id, &job);
        return Reply(soap, 200, job);
    }
    // Also reached for an unknown action, or a known action with the wrong method.
    return Reply(soap, 405, {{"error", "not a request of a job"}});
}

static void Route(struct soap *soap, const std::string &method, const std::string &path, const json &in)
{
    // Only the exact path "/plans" reaches here, so the branches below need not test for its
    // prefix.
    if (path == "/plans" && method == "POST")
        Reply(soap, 200, PlanJson(PlanOf(in)));
    else if (path == "/plans")
        Reply(soap, 405, {{"error", "POST the plan's input"}});
    else if (path == "/jobs" && method == "GET")
        Reply(soap, 200, {{"jobs", JobsJson(true)}});
    else if (path == "/jobs" && method == "POST")
        ServeCreate(soap, in);
    else if (path == "/jobs")
        Reply(soap, 405, {{"error", "GET or POST"}});
    else
        ServeJob(soap, method, path.substr(6), in);
}

bool ServeJobsRequest(struct soap *soap, const std::string &request)
{
    // The method and target are cut at the first two spaces. Without a second space the request is
    // not taken here, and false hands it on.
    size_t sp = request.find(' ');
    size_t sp2 = sp == std::string::npos ? sp : request.find(' ', sp + 1);
    if (sp2 == std::string::npos)
        return false;
    std::string method = request.substr(0, sp), target = request.substr(sp + 1, sp2 - sp - 1);
    // The query string is dropped and ignored by every route.
    std::string path = target.substr(0, target.find('?'));
    bool plans = path == "/plans", jobs = path == "/jobs" || path.compare(0, 6, "/jobs/") == 0;
    if (!plans && !jobs)
        return false;
    size_t headEnd = request.find("\r\n\r\n");
    std::string head = request.substr(0, headEnd);
    // Without a blank line the whole request is the head and the body is empty.
    std::string body = headEnd == std::string::npos ? "" : request.substr(headEnd + 4);
    json in = json::object();
    if (method == "POST") {
        // The body is taken raw after the head, so any Transfer-Encoding, whatever its value, is
        // refused rather than parsed with its chunk framing.
        if (!HeaderValue(head, "Transfer-Encoding").empty()) {
            Reply(soap, 411, {{"error", "send the body with a Content-Length"}});
            return true;
        }
        in = json::parse(body.empty() ? "{}" : body, nullptr, false);
        if (in.is_discarded() || !in.is_object()) {
            Reply(soap, 400, {{"error", "the body is not a JSON object"}});
            return true;
        }
    } else if (method != "GET") {
        Reply(soap, 405, {{"error", "GET or POST"}});
        return true;
    }
    try {
        // Only json::exception is caught: a type error from reading a member counts as the
        // request's fault.
        Route(soap, method, path, in);
    } catch (const json::exception &) {
        // A member of the wrong type ("parallel": "x"): the request's fault.
        Reply(soap, 400, {{"error", "a member of the request has the wrong type"}});
    }
    // True whenever the path was one of ours, whatever status was answered.
    return true;
}
