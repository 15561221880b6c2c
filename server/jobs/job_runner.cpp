// The job runner's records, its thread and its turns.
#include "jobs/job_runner.h"
#include "jobs/job_clock.h"
#include "jobs/upgrade_job.h"
#include "devcfg/commands.h"
#include "engine/agent_fields.h"
#include "engine/agent_info.h"
#include "engine/agent_table.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/text_forms.h"
#include "engine/wire.h"
#include "monitor/known_switch.h"
#include "monitor/monitor.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/log_text.h"
#include "platform/sync.h"
#include "state/history.h"
#include "state/job_store.h"
#include "upgrade/upgrade_list.h"
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <thread>

// One switch of a job: its planned field changes, its progress and, once something is sent, the
// token that ties an answer back to it. The token is not part of the JSON, so every switch loaded
// from the store starts with token 0.
struct JobSwitch {
    std::string mac, ip, name;
    bool watched = false;
    std::vector<PlanChange> changes;
    // pending, sent, done, failed, not started, unconfirmed; an upgrade's
    // queued and upgrading in place of sent
    std::string state = "pending";
    std::string result;
    // Set when the command goes out; Advance fails a sent switch once now minus sentMs exceeds
    // JOB_ANSWER_TIMEOUT_MS.
    long long sentMs = 0;
    // Zero until a command or a read-back check is sent. TakeAnswers matches it against
    // JobAnswer::token, and AdvanceConfigure uses 0 on an unconfirmed switch to tell that it was
    // loaded after a restart.
    uint32_t token = 0;
};

// One job, stored and posted as the JSON that ToJson makes. Its switch passwords are kept apart in
// s_passwords, and the JSON holds only whether they were given.
struct Job {
    int64_t id = 0;
    std::string kind = "configure";
    std::string state;               // scheduled, waiting for passwords, running, finished, stopped, cancelled, ended
    std::string reason;
    std::string createdBy, user, cancelledBy;
    long long createdMs = 0, atMs = 0, untilMs = 0, startedMs = 0, endedMs = 0;
    // parallel caps the configuration commands in flight at once. stopAfter 0 means no limit;
    // otherwise the job stops starting switches once failures reaches it.
    uint32_t parallel = 1, stopAfter = 0, failures = 0;
    bool stopping = false;           // no switch starts any more
    std::vector<JobSwitch> switches;
    UpgradeJobImage image;           // an upgrade's
    bool listTaken = false;          // an upgrade's: it started the upgrade list
    long long retryMs = 0;           // an upgrade's: when a start that waited is tried again
};

// The outcome for one switch, either from the switch's answer or from SendOne's own verdict. It
// waits in s_answers until TakeAnswers matches it to a switch by token.
struct JobAnswer {
    uint32_t token;
    int32_t status;                  // the switch's status; -1: nothing to compare, see note
    AgentRecord rec;
    std::string note;
};

// Ranked with the engine's state: above the pending actions (a command's
// answer is handed over under g_actionMutex) and the engine's lists, below
// the history and the database, which a job records into while holding it.
static SyncMutex s_jobsLock(RANK_ENGINE_STATE, "s_jobsLock");
// Woken by an answer, a new job, a cancel, new passwords or a stop, so that the runner turns at
// once instead of after its 100 ms wait.
static std::condition_variable_any s_wake;
static std::vector<Job> s_jobs;                  // oldest first
// Passwords by job id, kept in memory only and erased when Advance sees the job end. After a
// restart, each job that still has switches to start therefore waits for them again.
static std::map<int64_t, JobPasswords> s_passwords;
// Filled by JobAnswerCallback and SendOne, and emptied under s_jobsLock by TakeAnswers at the
// start of each turn, matched or not.
static std::vector<JobAnswer> s_answers;
// Ids start at 1 and, after a load, lie above every stored id; JobCreate returns 0 only when it
// refuses.
static int64_t s_nextId = 1;
static uint32_t s_nextToken = 1;
static bool s_stop;
// Made and joined by JobsStart/JobsStop; never a static object, whose
// destructor would end a process that exits with it still running.
static std::thread *s_thread;

// A state that no turn moves on from; Advance skips such jobs whole.
static bool Ended(const std::string &state)
{
    return state == "finished" || state == "stopped" || state == "cancelled" || state == "ended";
}

// A switch the job has not seen through yet.
static bool Open(const JobSwitch &s)
{
    // Pending, sent, unconfirmed, queued and upgrading switches are still open; a running job ends
    // only when none of them is left.
    return s.state == "pending" || s.state == "sent" || s.state == "unconfirmed" || s.state == "queued" ||
           s.state == "upgrading";
}

// Zero means not set and gives an empty string; otherwise the time is UTC, e.g. 1000 ms gives
// 1970-01-01T00:00:01Z.
static std::string IsoTime(long long ms)
{
    if (!ms)
        return "";
    time_t t = (time_t)(ms / 1000);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return buf;
}

// ---- records as JSON: the stored form and the clients' form are one

static nlohmann::json ToJson(const Job &j, bool withSwitches)
{
    // counts maps each switch state to its number, e.g. two done and one failed give {done:2,
    // failed:1}. It is filled even when the switch list is left out.
    std::map<std::string, int> counts;
    nlohmann::json list = nlohmann::json::array();
    for (const JobSwitch &s : j.switches) {
        counts[s.state]++;
        if (withSwitches)
            list.push_back({{"macAddr", s.mac}, {"ip", s.ip}, {"systemName", s.name}, {"watched", s.watched},
                            {"changes", PlanChangesJson(s.changes)}, {"state", s.state}, {"result", s.result},
                            {"sentMs", s.sentMs}});
    }
    // Only whether passwords were given goes into the JSON, never the passwords themselves.
    auto pw = s_passwords.find(j.id);
    nlohmann::json out = {{"id", j.id}, {"kind", j.kind}, {"state", j.state}, {"reason", j.reason},
                          {"createdBy", j.createdBy}, {"user", j.user}, {"cancelledBy", j.cancelledBy},
                          {"createdMs", j.createdMs}, {"atMs", j.atMs}, {"untilMs", j.untilMs},
                          {"startedMs", j.startedMs}, {"endedMs", j.endedMs}, {"created", IsoTime(j.createdMs)},
                          {"at", IsoTime(j.atMs)}, {"until", IsoTime(j.untilMs)}, {"parallel", j.parallel},
                          {"stopAfter", j.stopAfter}, {"failures", j.failures}, {"stopping", j.stopping},
                          {"passwords", pw != s_passwords.end() && pw->second.given}, {"counts", counts}};
    if (withSwitches)
        out["switches"] = list;
    if (j.kind == "upgrade") {
        out["firmware"] = {{"file", j.image.file}, {"type", j.image.type}, {"size", j.image.size}};
        out["listTaken"] = j.listTaken;
    }
    return out;
}

// Reads back what ToJson wrote. A missing id, state, switches, macAddr or change field, or any
// value of the wrong type, throws and the job is reported unreadable. counts and the ISO time
// texts are not read, and tokens stay 0.
static bool FromJson(const nlohmann::json &d, Job *j)
{
    try {
        j->id = d.at("id").get<int64_t>();
        j->kind = d.value("kind", "configure");
        j->state = d.at("state").get<std::string>();
        j->reason = d.value("reason", "");
        j->createdBy = d.value("createdBy", "");
        j->user = d.value("user", "");
        j->cancelledBy = d.value("cancelledBy", "");
        j->createdMs = d.value("createdMs", 0LL);
        j->atMs = d.value("atMs", 0LL);
        j->untilMs = d.value("untilMs", 0LL);
        j->startedMs = d.value("startedMs", 0LL);
        j->endedMs = d.value("endedMs", 0LL);
        // A missing parallel reads as 1, like a new job's default.
        j->parallel = d.value("parallel", 1u);
        j->stopAfter = d.value("stopAfter", 0u);
        j->failures = d.value("failures", 0u);
        j->stopping = d.value("stopping", false);
        j->listTaken = d.value("listTaken", false);
        if (d.contains("firmware")) {
            const nlohmann::json &f = d["firmware"];
            j->image.file = f.value("file", "");
            j->image.type = f.value("type", "firmware");
            j->image.size = f.value("size", 0);
        }
        // A job with no switch list throws here, so the whole job is rejected.
        for (const nlohmann::json &s : d.at("switches")) {
            JobSwitch w;
            w.mac = s.at("macAddr").get<std::string>();
            w.ip = s.value("ip", "");
            w.name = s.value("systemName", "");
            w.watched = s.value("watched", false);
            w.state = s.value("state", "pending");
            w.result = s.value("result", "");
            w.sentMs = s.value("sentMs", 0LL);
            for (const nlohmann::json &c : s.at("changes"))
                w.changes.push_back({c.at("field").get<std::string>(), c.at("old").get<std::string>(),
                                     c.at("new").get<std::string>()});
            j->switches.push_back(w);
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Compact JSON in which invalid UTF-8, for example in a switch name, is replaced instead of
// throwing, so that one bad byte cannot stop a job from being stored or posted.
static std::string Dump(const nlohmann::json &j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Linear search by id. Callers hold s_jobsLock, and the pointer is good only until s_jobs next
// grows or shrinks.
static Job *FindJob(int64_t id)
{
    for (Job &j : s_jobs)
        if (j.id == id)
            return &j;
    return nullptr;
}

// Caller holds s_jobsLock. A job that has not ended, or null with *why.
static Job *OpenJob(int64_t id, std::string *why)
{
    Job *j = FindJob(id);
    if (!j)
        *why = "no such job";
    else if (Ended(j->state))
        *why = "the job has ended (" + j->state + ")";
    // A job that exists but has ended yields null as well, with its state named in *why.
    return j && !Ended(j->state) ? j : nullptr;
}

// ---- what a switch answered

static int JobAnswerCallback(const uint8_t *data, uint32_t len, uint32_t context)
{
    // An answer too short to hold the two status bytes at OFF_STATUS is dropped, so its switch is
    // left to time out.
    if (len < (uint32_t)OFF_STATUS + 2)
        return 1;
    JobAnswer a;
    // Zeroed first, so any field that ParseAgentInfo leaves unset reads as zero.
    memset(&a.rec, 0, sizeof a.rec);
    ParseAgentInfo(data, len, &a.rec);
    // context is the token that SendOne passed to SetCfgToAgent; this is how the answer finds its
    // switch.
    a.token = context;
    a.status = GetBe16(data + OFF_STATUS);
    {
        // Only the queueing happens under the lock; the switch is judged later, on the runner's
        // thread, in TakeAnswers.
        std::lock_guard<SyncMutex> g(s_jobsLock);
        s_answers.push_back(a);
    }
    s_wake.notify_all();
    // An accepted answer also refreshes the agent table with the description it carries.
    if (a.status == 0)
        UpdateAgentTableEntry(a.rec);
    return 1;
}

// The planned fields the description does not show: "" when it shows them all.
static std::string Mismatch(const AgentRecord &rec, const std::vector<PlanChange> &changes)
{
    // Compares each planned value with that field's text in the description, and the first
    // difference wins, e.g. a planned systemName core-2 read back as core-1 gives: systemName
    // reads "core-1", not "core-2". An unknown field name reads as empty text.
    for (const PlanChange &c : changes) {
        const AgentField *f = FindAgentField(c.field.c_str());
        std::string now = f ? FieldValueText(rec, *f) : "";
        if (now != c.after)
            return c.field + " reads \"" + now + "\", not \"" + c.after + "\"";
    }
    return "";
}

// Closes one switch as done or failed and counts any failure. It records history for each planned
// change only on success, one audit line either way, and one log line.
static void Finish(Job &j, JobSwitch &s, bool ok, const std::string &result)
{
    s.state = ok ? "done" : "failed";
    s.result = result;
    if (!ok)
        j.failures++;
    uint8_t mac[6], ip[4];
    TextToMac(s.mac, mac);
    TextToIp(s.ip, ip);
    // The history credit names the job, whoever created it and, when set, the user.
    std::string approved = "job " + std::to_string(j.id) + " approved by " + j.createdBy +
                           (j.user.empty() ? "" : " (user " + j.user + ")");
    if (ok)
        for (const PlanChange &c : s.changes)
            HistoryRecordChange(mac, ip, approved, c.field, c.before, c.after);
    HistoryRecordAudit(j.createdBy, j.user, "Job " + std::to_string(j.id) + " " + j.kind, HistoryMacText(mac),
                       ok ? "done" : "failed: " + result, "");
    Log(ok ? LOG_INFO : LOG_WARNING, "Job %lld: %s %s: %s", (long long)j.id, s.mac.c_str(), ok ? "done" : "failed",
        LogSafeText(result, 200).c_str());
}

// Caller holds s_jobsLock.
static void TakeAnswers(std::vector<int64_t> *dirty)
{
    // Each answer is checked against every switch of every job. Only a switch still sent or
    // unconfirmed with the same token is closed, so an answer that comes after its switch timed
    // out finds the switch failed and is dropped.
    for (const JobAnswer &a : s_answers)
        for (Job &j : s_jobs)
            for (JobSwitch &s : j.switches) {
                if (s.token != a.token || (s.state != "sent" && s.state != "unconfirmed"))
                    continue;
                // A negative status is SendOne's own verdict, and the note says why; any other
                // nonzero status is the switch refusing the command.
                if (a.status < 0)
                    Finish(j, s, false, a.note);
                else if (a.status != 0)
                    Finish(j, s, false, "refused by the switch, status " + std::to_string(a.status) +
                                            " (a wrong password?)");
                else {
                    // Even an accepted command counts as done only if the description the switch
                    // sent back shows every planned value.
                    std::string wrong = Mismatch(a.rec, s.changes);
                    if (wrong.empty())
                        Finish(j, s, true, a.note.empty() ? "done, read back as planned" : a.note);
                    else
                        Finish(j, s, false, "answered done but " + wrong);
                }
                dirty->push_back(j.id);
            }
    s_answers.clear();
}

// ---- one turn

struct Send {
    // One command or read-back check, picked under the lock and carried out by SendOne after the
    // lock is released; sw is a copy of the switch as it was when picked.
    int64_t job;
    JobSwitch sw;
    std::string password;
    bool verify;   // unconfirmed after a restart: compare, never send again
};

// An upgrade job that found the list another's tries again this much later.
static const long long UPGRADE_RETRY_MS = 2000;

// What an upgrade job asks of the upgrade list, done outside s_jobsLock.
struct UpgradeStep {
    // START queues switches and takes the list for the job, LEAVE takes waiting switches back out,
    // and END gives the list back.
    enum What { START, LEAVE, END } what;
    int64_t job;
    std::string createdBy;
    UpgradeJobImage image;
    std::string key;
    std::vector<UpgradeJobSwitch> switches;   // START: to queue; LEAVE: to take out
};

// Switches that never started become not started, with the reason. Those already sent, queued or
// upgrading keep going.
static void LeavePending(Job &j, const std::string &why)
{
    for (JobSwitch &s : j.switches)
        if (s.state == "pending") {
            s.state = "not started";
            s.result = why;
        }
}

// Caller holds s_jobsLock: the configuration commands a job sends this
// turn, up to its switches at once (inflight of them are under way).
static void AdvanceConfigure(Job &j, long long now, bool engine, const JobPasswords *pw, size_t inflight,
                             std::vector<Send> *sends, std::vector<int64_t> *dirty)
{
    for (JobSwitch &s : j.switches) {
        // Cut short by a restart: compared with the plan, never sent again.
        if (s.state == "unconfirmed" && !s.token && engine) {
            s.token = s_nextToken++;
            sends->push_back({j.id, s, "", true});
            continue;
        }
        // inflight counts the switches already sent, e.g. with parallel 2 and one switch sent, one
        // more pending switch goes this turn.
        if (!engine || j.stopping || !pw || s.state != "pending" || inflight >= j.parallel)
            continue;
        // Marked sent, with its time and token, before the Send is made, so the copy in sends
        // carries the same token.
        s.state = "sent";
        s.sentMs = now;
        s.token = s_nextToken++;
        inflight++;
        // A password given for this MAC is used before the shared one.
        auto own = pw->perMac.find(s.mac);
        sends->push_back({j.id, s, own != pw->perMac.end() ? own->second : pw->all, false});
        dirty->push_back(j.id);
    }
}

// Caller holds s_jobsLock: an upgrade job's steps of this turn. Switches
// are marked queued before they are queued, as a configuration is stored
// as sent before it is sent.
static void AdvanceUpgrade(Job &j, long long now, bool engine, const JobPasswords *pw,
                           std::vector<UpgradeStep> *steps)
{
    // A stopping job asks the list to take back its switches that still wait there; switches
    // already upgrading are left to finish.
    if (j.stopping) {
        UpgradeStep leave = {UpgradeStep::LEAVE, j.id, j.createdBy, {}, "", {}};
        for (const JobSwitch &s : j.switches)
            if (s.state == "queued")
                leave.switches.push_back({s.mac, ""});
        if (!leave.switches.empty())
            steps->push_back(leave);
        return;
    }
    // Nothing is queued while the engine is down, while passwords are missing, while the job
    // already holds the list, or before retryMs after a start that had to wait.
    if (!engine || !pw || j.listTaken || now < j.retryMs)
        return;
    UpgradeStep start = {UpgradeStep::START, j.id, j.createdBy, j.image, pw->key, {}};
    for (JobSwitch &s : j.switches) {
        if (s.state != "pending")
            continue;
        auto own = pw->perMac.find(s.mac);
        start.switches.push_back({s.mac, own != pw->perMac.end() ? own->second : pw->all});
        // Marked queued under the lock. RunUpgradeSteps sets it back to pending if the start
        // waits, or fails it if the list refuses it.
        s.state = "queued";
    }
    if (!start.switches.empty())
        steps->push_back(start);
}

// Caller holds s_jobsLock: moves each job on by the clock, and picks the
// switches to start.
static void Advance(long long now, std::vector<Send> *sends, std::vector<UpgradeStep> *steps,
                    std::vector<int64_t> *dirty)
{
    // Read once per turn, so every job in the turn sees the same engine state.
    bool engine = EngineRunning();
    for (Job &j : s_jobs) {
        if (Ended(j.state))
            continue;
        std::string before = j.state;
        auto pw = s_passwords.find(j.id);
        bool havePw = pw != s_passwords.end() && pw->second.given;
        // Once the window has passed, the job starts no more switches; those under way still run
        // to their end.
        if (j.untilMs && now >= j.untilMs && !j.stopping) {
            j.stopping = true;
            j.reason = "the window ended at " + IsoTime(j.untilMs);
            LeavePending(j, "not started: " + j.reason);
        }
        // A scheduled or waiting job runs from atMs on once passwords are given, and atMs 0 means
        // at once. Without passwords it waits, and keeps any reason it already has, such as the
        // restart note.
        if (j.state == "scheduled" || j.state == "waiting for passwords") {
            if (j.stopping) {
                j.state = "ended";
            } else if (now >= j.atMs) {
                if (!havePw) {
                    j.state = "waiting for passwords";
                    if (j.reason.empty())
                        j.reason = "the switch passwords are needed (give them with vanta job resume)";
                } else {
                    j.state = "running";
                    j.reason.clear();
                    // The first start time is kept, so a job that waited for passwords after a
                    // restart keeps its original start.
                    j.startedMs = j.startedMs ? j.startedMs : now;
                }
            }
        }
        if (j.state == "running") {
            size_t inflight = 0, open = 0;
            for (JobSwitch &s : j.switches) {
                // A sent switch with no answer past JOB_ANSWER_TIMEOUT_MS fails. Unconfirmed
                // switches are not timed out here.
                if (s.state == "sent" && now - s.sentMs > JOB_ANSWER_TIMEOUT_MS) {
                    Finish(j, s, false, "no answer within " + std::to_string(JOB_ANSWER_TIMEOUT_MS / 1000) + " s");
                    dirty->push_back(j.id);
                }
                // Counted after the timeouts, so a switch that timed out frees its place for a
                // pending one in the same turn.
                inflight += s.state == "sent";
            }
            // The failure limit takes effect only while the job runs, and it is checked after this
            // turn's timeouts.
            if (j.stopAfter && j.failures >= j.stopAfter && !j.stopping) {
                j.stopping = true;
                j.reason = "stopped after " + std::to_string(j.failures) + " failures";
                LeavePending(j, "not started: the job " + j.reason);
            }
            if (j.kind == "upgrade")
                AdvanceUpgrade(j, now, engine, havePw ? &pw->second : nullptr, steps);
            else
                AdvanceConfigure(j, now, engine, havePw ? &pw->second : nullptr, inflight, sends, dirty);
            for (const JobSwitch &s : j.switches)
                open += Open(s);
            if (!open && j.listTaken) {
                // It ends on the next turn, once its list is ended: whoever
                // sees it ended finds the list gone too.
                steps->push_back({UpgradeStep::END, j.id, j.createdBy, {}, "", {}});
                continue;
            }
            // With no open switch left, a job that was not stopped finishes. A stopping job ends
            // as ended if its window has passed, or as stopped otherwise, and a recorded cancel
            // overrides both, e.g. reaching stopAfter inside the window gives stopped.
            if (!open) {
                j.state = j.stopping && j.state != "cancelled" ? (j.untilMs && now >= j.untilMs ? "ended" : "stopped")
                                                               : "finished";
                if (!j.cancelledBy.empty())
                    j.state = "cancelled";
            }
        }
        // Runs once per job: endedMs marks that the end has been logged and audited, and the
        // passwords are dropped at the same time.
        if (Ended(j.state) && !j.endedMs) {
            j.endedMs = now;
            s_passwords.erase(j.id);
            size_t done = 0;
            for (const JobSwitch &s : j.switches)
                done += s.state == "done";
            Log(LOG_INFO, "Job %lld %s: %zu of %zu switches done, %u failed%s%s.", (long long)j.id, j.state.c_str(),
                done, j.switches.size(), j.failures, j.reason.empty() ? "" : "; ", j.reason.c_str());
            HistoryRecordAudit(j.createdBy, j.user, "Job " + std::to_string(j.id) + " " + j.state, "",
                               std::to_string(done) + " of " + std::to_string(j.switches.size()) + " done", "");
        }
        // Any change of state is stored and posted after the lock is released.
        if (j.state != before)
            dirty->push_back(j.id);
    }
}

// The planned fields laid over the switch's description, as the stored
// record's own bytes for every other field.
static void LayChanges(AgentRecord *rec, const std::vector<PlanChange> &changes)
{
    // Writes each planned value into its field according to the field's kind; an unknown field
    // name is skipped.
    for (const PlanChange &c : changes) {
        const AgentField *f = FindAgentField(c.field.c_str());
        if (!f)
            continue;
        switch (f->value) {
        case VALUE_IP:
            TextToIp(c.after, FieldBytes(rec, *f));
            break;
        case VALUE_U16:
        case VALUE_U32:
            // strtoul reads text that does not start with a number as 0.
            SetFieldNumber(rec, *f, (uint32_t)strtoul(c.after.c_str(), nullptr, 10));
            break;
        case VALUE_NAME:
            // A switch that does not announce FUN_UTF8_NAMES gets the name converted to the legacy
            // code page.
            SetFieldRawText(rec, *f, (rec->funBitmap0 & FUN_UTF8_NAMES) ? c.after : Utf8ToLegacy(c.after));
            break;
        default:
            SetFieldRawText(rec, *f, c.after);
            break;
        }
    }
}

// Runs outside s_jobsLock. Except when the command is handed to the engine, it puts its own
// verdict into s_answers: status 0 for a read-back that matches the plan, -1 with a note
// otherwise.
static void SendOne(const Send &s)
{
    JobAnswer failed;
    failed.token = s.sw.token;
    failed.status = -1;
    AgentRecord rec;
    bool watched = false;
    if (!FindKnownSwitch(s.sw.mac, &rec, &watched)) {
        failed.note = s.verify ? "the server stopped while waiting for its answer, and the switch is not discovered "
                                 "now: its outcome is unknown; not sent again"
                               : "no longer discovered or watched: not sent";
    } else if (watched && !s.verify && !MonitorDescriptionComplete(rec.macAddr)) {
        failed.note = "not heard since the server started: its stored description lacks the keys the server never "
                      "stores, and a command would send them blank; not sent";
    } else if (s.verify) {
        std::string wrong = Mismatch(rec, s.sw.changes);
        failed.status = wrong.empty() ? 0 : -1;
        failed.rec = rec;
        failed.note = wrong.empty() ? "the server stopped while waiting for its answer; its description shows the "
                                      "plan: not sent again"
                                    : "the server stopped while waiting for its answer; " + wrong + ": not sent again";
    } else {
        // The current address is saved before the changes are laid on, because a planned IP change
        // overwrites agentIpAddr.
        uint8_t current[4];
        memcpy(current, rec.agentIpAddr, 4);
        LayChanges(&rec, s.sw.changes);
        // Both password fields are cleared first, and the old one then gets the job's password,
        // cut to leave a terminating zero.
        memset(rec.oldPassword, 0, sizeof rec.oldPassword);
        memset(rec.newPasseord, 0, sizeof rec.newPasseord);
        strncpy(rec.oldPassword, s.password.c_str(), sizeof rec.oldPassword - 1);
        // As SetDeviceCfgEx sends: to every switch by broadcast, to a watched
        // one at the address it has now (the new one travels in the command).
        if (SetCfgToAgent(rec, watched ? 1 : 0, JobAnswerCallback, s.sw.token, watched ? current : nullptr))
            return;
        failed.note = "the command could not be sent";
    }
    std::lock_guard<SyncMutex> g(s_jobsLock);
    s_answers.push_back(failed);
}

// Sorted and deduplicated, so each job is stored and posted once per call. The JSON is built under
// the lock, and the store and the event go out without it. A store failure is only logged, and the
// job goes on.
static void SaveAndPost(std::vector<int64_t> dirty)
{
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
    for (int64_t id : dirty) {
        std::string doc;
        {
            std::lock_guard<SyncMutex> g(s_jobsLock);
            Job *j = FindJob(id);
            if (!j)
                continue;
            doc = Dump(ToJson(*j, true));
        }
        if (!JobStoreSave({id, doc}))
            Log(LOG_WARNING, "Job %lld: the state database did not take its progress.", (long long)id);
        PostEvent("job", doc);
    }
}

// The progress of the upgrade jobs' switches in the list, read outside
// s_jobsLock and laid over the jobs under it.
struct UpgradeReading {
    // One upgrade switch's progress, read from the list without s_jobsLock and laid over its job
    // afterwards.
    int64_t job;
    std::string mac, state, result;
};

// Reads each switch's progress; caller does not hold s_jobsLock.
static void ReadProgress(std::vector<UpgradeReading> *readings)
{
    // An empty state means the list no longer holds the switch; TakeReadings then fails it with
    // the text in result.
    for (UpgradeReading &r : *readings)
        r.state = UpgradeJobProgress(r.mac, &r.result);
}

// Collects the switches under the lock, then queries the list after the lock is released, so the
// list is never asked while s_jobsLock is held.
static std::vector<UpgradeReading> ReadUpgrades()
{
    std::vector<UpgradeReading> readings;
    {
        std::lock_guard<SyncMutex> g(s_jobsLock);
        for (const Job &j : s_jobs)
            if (j.kind == "upgrade" && j.listTaken && !Ended(j.state))
                for (const JobSwitch &s : j.switches)
                    if (s.state == "queued" || s.state == "upgrading")
                        readings.push_back({j.id, s.mac, "", ""});
    }
    ReadProgress(&readings);
    return readings;
}

// Caller holds s_jobsLock.
static JobSwitch *FindSwitchOf(Job *j, const std::string &mac)
{
    for (JobSwitch &s : j->switches)
        if (s.mac == mac)
            return &s;
    return nullptr;
}

// Caller holds s_jobsLock.
static void TakeReadings(const std::vector<UpgradeReading> &readings, std::vector<int64_t> *dirty)
{
    // A reading is dropped if its job or switch is gone, if the switch has left queued or
    // upgrading in the meantime, or if the state has not changed.
    for (const UpgradeReading &r : readings) {
        Job *j = FindJob(r.job);
        JobSwitch *s = j ? FindSwitchOf(j, r.mac) : nullptr;
        if (!s || (s->state != "queued" && s->state != "upgrading") || r.state == s->state)
            continue;
        // done and failed close the switch. An empty state fails it as not upgraded. Any other
        // state, such as upgrading, is just copied.
        if (r.state == "done" || r.state == "failed")
            Finish(*j, *s, r.state == "done", r.result);
        else if (r.state.empty())
            Finish(*j, *s, false, "not upgraded: " + r.result);
        else
            s->state = r.state;
        dirty->push_back(j->id);
    }
}

// Does the steps, then lays what they came to over the jobs.
static void RunUpgradeSteps(const std::vector<UpgradeStep> &steps, std::vector<int64_t> *dirty)
{
    // Each step talks to the upgrade list without s_jobsLock, then takes the lock to apply the
    // outcome to its job; a job that is gone by then is skipped.
    for (const UpgradeStep &st : steps) {
        std::vector<std::string> macs;
        UpgradeJobStart started;
        std::vector<UpgradeReading> readings;
        if (st.what == UpgradeStep::END) {
            // Clearing listTaken below lets the next turn end the job, once the list has been
            // given back.
            EndUpgradeJob(st.job, st.createdBy);
        } else if (st.what == UpgradeStep::START) {
            started = StartUpgradeJob(st.job, st.createdBy, st.image, st.key, st.switches);
            // The first switches start at once: stored as upgrading with the
            // job, so that a restart never writes them again.
            if (started.started) {
                for (const UpgradeJobSwitch &w : st.switches)
                    readings.push_back({st.job, w.mac, "", ""});
                ReadProgress(&readings);
            }
        } else {
            for (const UpgradeJobSwitch &w : st.switches)
                macs.push_back(w.mac);
            // Only the switches that the list still held waiting come back. Those become not
            // started; the others were already taken up and are followed to their end.
            macs = RemoveWaitingUpgradeRecords(macs);
        }
        std::lock_guard<SyncMutex> g(s_jobsLock);
        Job *j = FindJob(st.job);
        if (!j)
            continue;
        if (st.what == UpgradeStep::END) {
            j->listTaken = false;
            continue;
        }
        if (st.what == UpgradeStep::LEAVE) {
            for (const std::string &mac : macs)
                if (JobSwitch *s = FindSwitchOf(j, mac)) {
                    s->state = "not started";
                    s->result = "not started: " + j->reason;
                    dirty->push_back(j->id);
                }
            continue;
        }
        // A start that waits changes nothing but, once, the reason.
        std::string reason = started.started ? "" : started.why;
        if (started.started || !started.notQueued.empty() || reason != j->reason)
            dirty->push_back(j->id);
        j->listTaken = started.started;
        j->reason = reason;
        // A start that waits is tried again 2000 ms later, e.g. a wait at 10000 ms gives retryMs
        // 12000, and AdvanceUpgrade skips the job until then.
        j->retryMs = started.started ? 0 : JobNowMs() + UPGRADE_RETRY_MS;
        // Switches the list refused fail with its reason. When the start waited, the rest go back
        // to pending.
        for (const UpgradeJobSwitch &w : st.switches) {
            JobSwitch *s = FindSwitchOf(j, w.mac);
            if (!s || s->state != "queued")
                continue;
            auto refused = std::find_if(started.notQueued.begin(), started.notQueued.end(),
                                        [&](const std::pair<std::string, std::string> &n) { return n.first == w.mac; });
            if (refused != started.notQueued.end())
                Finish(*j, *s, false, refused->second);
            else if (!started.started)
                s->state = "pending";   // tried again on the next turn
        }
        // Readings taken right after a successful start move the first switches to upgrading in
        // the same step.
        TakeReadings(readings, dirty);
    }
}

void JobsTurn()
{
    std::vector<Send> sends;
    std::vector<UpgradeStep> steps;
    std::vector<int64_t> dirty;
    // Read before the lock is taken, because ReadUpgrades takes s_jobsLock itself and then queries
    // the list without it.
    std::vector<UpgradeReading> readings = ReadUpgrades();
    {
        std::lock_guard<SyncMutex> g(s_jobsLock);
        TakeAnswers(&dirty);
        TakeReadings(readings, &dirty);
        // Advance runs after the answers and readings are in, so a switch that answered this turn
        // is not also timed out.
        Advance(JobNowMs(), &sends, &steps, &dirty);
    }
    // Stored as sent before it is sent: after a restart such a switch is
    // compared with the plan, never sent twice.
    SaveAndPost(dirty);
    // Sent only after the save above, so the store already holds each switch as sent.
    for (const Send &s : sends)
        SendOne(s);
    // The upgrade steps collect their own set of jobs, stored in a second save.
    dirty.clear();
    RunUpgradeSteps(steps, &dirty);
    SaveAndPost(dirty);
}

// Waits up to 100 ms or until woken, then runs a turn with the lock released, since JobsTurn takes
// s_jobsLock itself. s_stop is read under the lock before and after each wait.
static void RunnerThread()
{
    std::unique_lock<SyncMutex> g(s_jobsLock);
    while (!s_stop) {
        s_wake.wait_for(g, std::chrono::milliseconds(100));
        if (s_stop)
            break;
        g.unlock();
        JobsTurn();
        g.lock();
    }
}

// ---- start, stop, requests

void JobsStart()
{
    std::vector<JobRow> rows;
    // Without a wanted store nothing is loaded; a failed load is logged and the runner starts
    // anyway.
    if (JobStoreWanted() && !JobStoreLoad(&rows))
        Log(LOG_WARNING, "Jobs: the stored jobs could not be read.");
    {
        std::lock_guard<SyncMutex> g(s_jobsLock);
        for (const JobRow &r : rows) {
            Job j;
            // Parsed without exceptions; a stored document that is not JSON comes back discarded
            // and is skipped like an unreadable one.
            nlohmann::json d = nlohmann::json::parse(r.doc, nullptr, false);
            if (d.is_discarded() || !FromJson(d, &j)) {
                Log(LOG_WARNING, "Jobs: stored job %lld is unreadable: left out.", (long long)r.id);
                continue;
            }
            if (!Ended(j.state)) {
                bool pending = false;
                // The upgrade list does not outlive the process: a switch
                // that only waited in it is queued again, one being written
                // is reported, never written twice.
                j.listTaken = false;
                for (JobSwitch &s : j.switches) {
                    // A switch whose answer never came is checked against the plan later, and is
                    // not sent again.
                    if (s.state == "sent") {
                        s.state = "unconfirmed";
                        s.result = "the server stopped while waiting for its answer";
                    } else if (s.state == "queued") {
                        s.state = "pending";
                    } else if (s.state == "upgrading") {
                        s.state = "failed";
                        s.result = "the server stopped during its upgrade: its outcome is unknown (see the switch's "
                                   "firmware version); not written again";
                        j.failures++;
                    }
                    pending = pending || s.state == "pending";
                }
                // Nothing left to send: what was under way is compared and reported.
                if (!pending && j.state == "running") {
                    // Such a job keeps its running state and needs no passwords, since a verify
                    // sends nothing.
                    s_nextId = std::max(s_nextId, j.id + 1);
                    s_jobs.push_back(j);
                    continue;
                }
                // Every other open job, scheduled ones included, waits for passwords again, with a
                // reason that names the resume command.
                j.state = "waiting for passwords";
                j.reason = "the server restarted: switch passwords are kept in memory only; give them again "
                           "(vanta job resume " + std::to_string(j.id) + ")";
                Log(LOG_INFO, "Job %lld waits for its switch passwords after the restart.", (long long)j.id);
            }
            // Ended jobs are loaded too, so they can still be listed and undone.
            s_nextId = std::max(s_nextId, j.id + 1);
            s_jobs.push_back(j);
        }
        // Reset so that the runner can be started again after JobsStop.
        s_stop = false;
    }
    s_thread = new std::thread(RunnerThread);
}

void JobsStop()
{
    {
        std::lock_guard<SyncMutex> g(s_jobsLock);
        // Set under the lock, which the runner holds whenever it reads s_stop, so the stop cannot
        // slip in between its check and its wait.
        s_stop = true;
    }
    s_wake.notify_all();
    if (s_thread) {
        s_thread->join();
        delete s_thread;
        s_thread = nullptr;
    }
}

// The switches of an upgrade job, as the server knows them now.
static bool UpgradeSwitches(const JobOrder &order, std::vector<JobSwitch> *out, std::string *why)
{
    // The image is checked first; then every MAC must be a known switch, and none may appear
    // twice.
    if (!UpgradeJobCheckImage(order.image, why))
        return false;
    for (const std::string &mac : order.macs) {
        JobSwitch s;
        AgentRecord rec;
        if (!FindKnownSwitch(mac, &rec, &s.watched)) {
            *why = "no discovered or watched switch has MAC " + LogSafeText(mac, 40);
            return false;
        }
        // The first duplicate refuses the whole order.
        for (const JobSwitch &o : *out)
            if (o.mac == mac) {
                *why = mac + " is named twice";
                return false;
            }
        s.mac = mac;
        s.ip = IpToText(rec.agentIpAddr);
        s.name = FieldValueText(rec, *FindAgentField("systemName"));
        out->push_back(s);
    }
    return true;
}

int64_t JobCreate(const JobOrder &order, std::string *why)
{
    // Returns the new id, or 0 with *why. Nothing is kept once it refuses.
    if (order.kind == "configure" && !order.plan.Applicable()) {
        *why = "the plan cannot be applied (see its problems)";
        return 0;
    }
    Job j;
    j.kind = order.kind;
    j.image = order.image;
    if (order.kind == "upgrade" && !UpgradeSwitches(order, &j.switches, why))
        return 0;
    j.createdBy = order.createdBy;
    j.user = order.user;
    j.createdMs = JobNowMs();
    j.atMs = order.atMs;
    j.untilMs = order.untilMs;
    // parallel 0 is taken as 1.
    j.parallel = order.parallel ? order.parallel : 1;
    j.stopAfter = order.stopAfter;
    j.state = "scheduled";
    // Plan entries without changes add no switch.
    for (const PlanEntry &e : order.plan.entries) {
        if (e.changes.empty())
            continue;
        JobSwitch s;
        s.mac = e.mac;
        s.ip = e.ip;
        s.name = e.name;
        s.watched = e.watched;
        s.changes = e.changes;
        j.switches.push_back(s);
    }
    // Passwords given only per MAC must cover every switch. With a shared password, or with none
    // given yet, this check does not apply.
    for (const JobSwitch &s : j.switches)
        if (order.passwords.given && order.passwords.all.empty() && !order.passwords.perMac.empty() &&
            !order.passwords.perMac.count(s.mac)) {
            *why = "no password is given for " + s.mac;
            return 0;
        }
    if (j.switches.empty()) {
        *why = order.kind == "upgrade" ? "no switch is named" : "the plan changes nothing";
        return 0;
    }
    // untilMs 0 means no end. Otherwise the window must end after both its start and the creation
    // time, e.g. created at 1000 ms with untilMs 900 is refused.
    if (j.untilMs && j.untilMs <= std::max(j.atMs, j.createdMs)) {
        *why = "the window ends before it starts";
        return 0;
    }
    std::string doc;
    {
        std::lock_guard<SyncMutex> g(s_jobsLock);
        // The id is taken under the lock, so two jobs created at once get different ids.
        j.id = s_nextId++;
        s_passwords[j.id] = order.passwords;
        s_jobs.push_back(j);
        doc = Dump(ToJson(j, true));
    }
    // If the store refuses the job, the job and its passwords are taken back out, so a job that is
    // not stored does not run.
    if (!JobStoreSave({j.id, doc})) {
        std::lock_guard<SyncMutex> g(s_jobsLock);
        s_jobs.pop_back();
        s_passwords.erase(j.id);
        *why = "the state database did not take the job";
        return 0;
    }
    Log(LOG_INFO, "Job %lld set up by %s%s: %zu switches, %u at once, stop after %u failures%s%s.", (long long)j.id,
        LogSafeText(j.createdBy, 120).c_str(), j.user.empty() ? "" : (" (user " + LogSafeText(j.user, 40) + ")").c_str(),
        j.switches.size(), j.parallel, j.stopAfter, j.atMs ? ", window from " : "",
        j.atMs ? (IsoTime(j.atMs) + (j.untilMs ? " to " + IsoTime(j.untilMs) : "")).c_str() : "");
    HistoryRecordAudit(j.createdBy, j.user, "Job " + std::to_string(j.id) + " set up", "", "ok", "");
    PostEvent("job", doc);
    s_wake.notify_all();
    return j.id;
}

bool JobCancel(int64_t id, const std::string &who, const std::string &user, bool admin, std::string *why)
{
    std::string doc;
    {
        std::lock_guard<SyncMutex> g(s_jobsLock);
        Job *j = OpenJob(id, why);
        if (!j)
            return false;
        // Without admin, both the creator and the user must match those recorded on the job.
        if (!admin && (who != j->createdBy || user != j->user)) {
            *why = "only whoever set the job up, or an administrator, may cancel it";
            return false;
        }
        // Pending switches are left at once. A running job keeps its sent or queued switches until
        // they end, and Advance then marks it cancelled because cancelledBy is set.
        j->stopping = true;
        j->cancelledBy = who + (user.empty() ? "" : " (user " + user + ")");
        j->reason = "cancelled by " + j->cancelledBy;
        LeavePending(*j, "not started: " + j->reason);
        if (j->state != "running")
            j->state = "cancelled";
        doc = Dump(ToJson(*j, true));
    }
    JobStoreSave({id, doc});
    HistoryRecordAudit(who, user, "Job " + std::to_string(id) + " cancel", "", "ok", "");
    Log(LOG_INFO, "Job %lld cancelled by %s.", (long long)id, LogSafeText(who, 120).c_str());
    PostEvent("job", doc);
    s_wake.notify_all();
    return true;
}

bool JobGivePasswords(int64_t id, const JobPasswords &pw, std::string *why)
{
    {
        std::lock_guard<SyncMutex> g(s_jobsLock);
        Job *j = OpenJob(id, why);
        if (!j)
            return false;
        // Replaces any earlier passwords and marks them given. The next turn moves a waiting job
        // to running once atMs has come.
        s_passwords[id] = pw;
        s_passwords[id].given = true;
        if (j->state == "waiting for passwords")
            j->reason.clear();
    }
    s_wake.notify_all();
    return true;
}

nlohmann::json JobsJson(bool withSwitches)
{
    nlohmann::json a = nlohmann::json::array();
    std::lock_guard<SyncMutex> g(s_jobsLock);
    // s_jobs is kept oldest first, so walking it backwards lists the newest job first.
    for (auto it = s_jobs.rbegin(); it != s_jobs.rend(); ++it)
        a.push_back(ToJson(*it, withSwitches));
    return a;
}

bool JobJson(int64_t id, nlohmann::json *out)
{
    std::lock_guard<SyncMutex> g(s_jobsLock);
    Job *j = FindJob(id);
    if (j)
        *out = ToJson(*j, true);
    return j != nullptr;
}

// Builds a plan that writes back each planned field's before-value. Only configuration jobs that
// have ended qualify, and only switches that ended done contribute rows.
bool JobUndoRows(int64_t id, std::vector<PlanRow> *rows, std::string *why)
{
    std::lock_guard<SyncMutex> g(s_jobsLock);
    Job *j = FindJob(id);
    if (!j) {
        *why = "no such job";
        return false;
    }
    if (j->kind != "configure") {
        *why = "an upgrade has no plan to undo it: write the former image with another upgrade";
        return false;
    }
    if (!Ended(j->state)) {
        *why = "the job has not ended: cancel it first";
        return false;
    }
    for (const JobSwitch &s : j->switches) {
        if (s.state != "done")
            continue;
        PlanRow r;
        r.mac = s.mac;
        for (const PlanChange &c : s.changes)
            r.fields.emplace_back(c.field, c.before);
        rows->push_back(r);
    }
    return true;
}
