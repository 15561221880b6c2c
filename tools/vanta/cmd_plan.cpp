// plan FILE, apply FILE, jobs, job cancel|resume|show ID, undo ID: planned
// changes of many switches, applied by the server as a job.
#include "cmd_plan.h"
#include "http_json.h"
#include "secret.h"
#include "service.h"
#include "text.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

using nlohmann::json;

// Seconds between polls of a followed job. FollowJob turns 0.3 into usleep(300000).
static const double FOLLOW_POLL = 0.3;

// The service's words for a refusal, or its status where it gave none.
static std::string WhyRefused(const json &answer, int status)
{
    // An answer with an "error" text gives that text. One without it, for example with status 409,
    // gives "HTTP 409".
    std::string why = answer.value("error", "");
    return why.empty() ? "HTTP " + std::to_string(status) : why;
}

// Reads the whole file in binary, so line endings reach the server as they are. It fails only when
// the file cannot be opened.
static bool ReadFile(const std::string &path, std::string *text)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::stringstream s;
    s << f.rdbuf();
    *text = s.str();
    return true;
}

// Accepts HH:MM, or a date with T and HH:MM, optional :SS, then nothing (local time), Z (UTC) or
// ±HH:MM. The result is milliseconds since 1970, counted in whole seconds.
bool ParseWhen(const std::string &text, long long nowMs, long long *ms)
{
    int hh, mm, n = 0;
    // %n must reach the end of the text, so 02:00x is rejected and falls through to the date form,
    // which then fails. One-digit fields such as 9:5 are read as 09:05.
    if (sscanf(text.c_str(), "%2d:%2d%n", &hh, &mm, &n) == 2 && (size_t)n == text.size() && hh < 24 && mm < 60) {
        time_t now = (time_t)(nowMs / 1000);
        struct tm t;
        localtime_r(&now, &t);
        t.tm_hour = hh, t.tm_min = mm, t.tm_sec = 0, t.tm_isdst = -1;
        time_t at = mktime(&t);
        // HH:MM means the next such time. At 14:30, 02:00 gives tomorrow's 02:00, and 14:30 itself
        // also goes to tomorrow because the test is <=. mktime normalizes a tm_mday past the
        // month's end, and tm_isdst is cleared again so a DST change overnight is recomputed.
        if (at <= now) {
            t.tm_mday += 1;
            t.tm_isdst = -1;
            at = mktime(&t);
        }
        *ms = (long long)at * 1000;
        return true;
    }
    struct tm t;
    memset(&t, 0, sizeof t);
    int sec = 0;
    n = 0;
    // n marks where optional seconds or the zone begin.
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &n) !=
        5)
        return false;
    std::string rest = text.substr(n);
    // Seconds are optional. For example, rest ":30Z" gives sec 30, and substr(3) leaves "Z".
    if (rest.size() >= 3 && rest[0] == ':' && sscanf(rest.c_str() + 1, "%2d", &sec) == 1)
        rest = rest.substr(3);
    t.tm_sec = sec;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // With no zone the time is local, and tm_isdst -1 lets mktime decide whether DST applies.
    if (rest.empty()) {
        t.tm_isdst = -1;
        *ms = (long long)mktime(&t) * 1000;
        return true;
    }
    // timegm reads the fields as UTC, so a named zone only needs its offset removed.
    long long base = (long long)timegm(&t);
    if (rest == "Z") {
        *ms = base * 1000;
        return true;
    }
    int zh, zm;
    // Only the exact form ±HH:MM, six characters, is accepted. For example, T02:00+01:00 gives
    // base 02:00 UTC minus 3600 s, that is 01:00 UTC. Forms like +0100 return false.
    if ((rest[0] == '+' || rest[0] == '-') && sscanf(rest.c_str() + 1, "%2d:%2d", &zh, &zm) == 2 && rest.size() == 6) {
        long long off = (zh * 3600LL + zm * 60LL) * (rest[0] == '+' ? 1 : -1);
        *ms = (base - off) * 1000;
        return true;
    }
    return false;
}

// 0 stands for no time set and prints "-"; the jobs table uses this for jobs without a window.
// Milliseconds are dropped.
static std::string LocalText(long long ms)
{
    if (!ms)
        return "-";
    time_t t = (time_t)(ms / 1000);
    struct tm l;
    localtime_r(&t, &l);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &l);
    return buf;
}

// ---- plan

static void PrintPlan(const json &plan, FILE *out)
{
    // Switches with no changes, no unsettable fields and no problems are skipped. Plan-wide
    // problems and notes follow after every switch.
    for (const json &s : plan.value("switches", json::array())) {
        std::string head = s.value("macAddr", "") + (s.value("ip", "").empty() ? "" : " " + s.value("ip", "")) +
                           (s.value("systemName", "").empty() ? "" : " \"" + s.value("systemName", "") + "\"");
        const json &changes = s["changes"], &ns = s["notSettable"], &problems = s["problems"];
        if (changes.empty() && ns.empty() && problems.empty())
            continue;
        fprintf(out, "%s\n", Printable(head).c_str());
        for (const json &c : changes)
            fprintf(out, "    %s: %s -> %s\n", Printable(c.value("field", "")).c_str(),
                    Printable(c.value("old", "")).c_str(), Printable(c.value("new", "")).c_str());
        for (const json &c : ns)
            fprintf(out, "    not set: %s: %s -> %s (%s)\n", Printable(c.value("field", "")).c_str(),
                    Printable(c.value("old", "")).c_str(), Printable(c.value("new", "")).c_str(),
                    Printable(c.value("why", "")).c_str());
        for (const json &p : problems)
            fprintf(out, "    PROBLEM: %s\n", Printable(p.get<std::string>()).c_str());
    }
    for (const json &p : plan.value("problems", json::array()))
        fprintf(out, "PROBLEM: %s\n", Printable(p.get<std::string>()).c_str());
    for (const json &p : plan.value("notes", json::array()))
        fprintf(out, "note: %s\n", Printable(p.get<std::string>()).c_str());
    // Counts only switches with at least one change. The first number printed is the server's own
    // "changes" total, so the line may read, for example, 3 changes on 2 switches.
    size_t switches = 0;
    for (const json &s : plan.value("switches", json::array()))
        switches += !s["changes"].empty();
    fprintf(out, "%zu changes on %zu switches; %s\n", (size_t)plan.value("changes", 0), switches,
            plan.value("applicable", false) ? "the plan can be applied" : "the plan cannot be applied");
}

// Posts the file's text as {"csv": ...} to /plans. A file that cannot be read is a usage error. A
// status not accepted becomes a Refusal carrying the server's words, taken from the answer written
// into plan.
static int ComputePlanOf(Service *svc, const std::string &file, json *plan)
{
    std::string csv;
    if (!ReadFile(file, &csv)) {
        fprintf(stderr, "vanta: %s: cannot be read\n", file.c_str());
        return EXIT_USAGE;
    }
    int status = 0, st = SendJson(svc, "/plans", {{"csv", csv}}, plan, &status);
    if (st != EXIT_OK)
        return st;
    if (!HttpAccepted(status))
        return Refusal("the plan", WhyRefused(*plan, status));
    return EXIT_OK;
}

static int RunPlan(Service *svc, const Args &args)
{
    json plan;
    int st = ComputePlanOf(svc, args.operands[0], &plan);
    if (st != EXIT_OK)
        return st;
    if (HasOption(args, "json"))
        printf("%s\n", plan.dump(1).c_str());
    else
        PrintPlan(plan, stdout);
    // The plan is printed in either case, but the exit status is 1 when the server says it cannot
    // be applied.
    return plan.value("applicable", false) ? EXIT_OK : EXIT_FAILED;
}

// ---- passwords

// One for every switch (--switch-password-file, or asked), or one a switch
// (--switch-passwords-file: lines "MAC PASSWORD" or "MAC,PASSWORD").
static int Passwords(const Args &args, json *body)
{
    // When --switch-passwords-file is given, --switch-password-file is never read and nothing is
    // asked.
    if (HasOption(args, "switch-passwords-file")) {
        std::string text, path = OptionValue(args, "switch-passwords-file");
        if (!ReadFile(path, &text)) {
            fprintf(stderr, "vanta: %s: cannot be read\n", path.c_str());
            return EXIT_USAGE;
        }
        json per = json::object();
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // Drops the CR of CRLF line endings, so the password does not end with it.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Lines that are empty or start with '#' are skipped; any other line needs a space,
            // comma or tab.
            size_t sep = line.find_first_of(" ,\t");
            if (line.empty() || line[0] == '#')
                continue;
            if (sep == std::string::npos) {
                fprintf(stderr, "vanta: %s: a line is MAC PASSWORD\n", path.c_str());
                return EXIT_USAGE;
            }
            std::string mac = line.substr(0, sep);
            // MACs are upper-cased with ':' turned into '-', so aa:bb:cc:dd:ee:ff and
            // AA-BB-CC-DD-EE-FF name one key. A later line for the same MAC overwrites an earlier
            // one.
            for (char &c : mac)
                c = c == ':' ? '-' : (char)toupper((unsigned char)c);
            // The password is the rest of the line after the first separator, with any further
            // spaces kept.
            per[mac] = line.substr(sep + 1);
        }
        (*body)["passwords"] = per;
        return EXIT_OK;
    }
    std::string pw;
    // "password" is set only when ReadSecret succeeds, and its status is returned either way.
    int st = ReadSecret(OptionValue(args, "switch-password-file"), "Password of the switches: ", &pw);
    if (st == EXIT_OK)
        (*body)["password"] = pw;
    return st;
}

// ---- following a job

static void PrintSwitchLine(const json &s)
{
    // Flushed at once, so each settled switch shows while the job is followed, even through a
    // pipe.
    printf("%s %s: %s%s%s\n", s.value("macAddr", "").c_str(), Printable(s.value("systemName", "")).c_str(),
           s.value("state", "").c_str(), s.value("result", "").empty() ? "" : ": ",
           Printable(s.value("result", "")).c_str());
    fflush(stdout);
}

static bool JobEnded(const std::string &state)
{
    // Any of these four states ends FollowJob's polling.
    return state == "finished" || state == "stopped" || state == "cancelled" || state == "ended";
}

// Prints each switch as it settles; the job's end decides the status.
static int FollowJob(Service *svc, long long id)
{
    // shown maps each MAC to the state last printed for it, so a switch prints once per new state.
    // pending and sent never print.
    std::map<std::string, std::string> shown;
    std::string lastSaid;
    for (;;) {
        json job;
        int st = GetJson(svc, "/jobs/" + std::to_string(id), &job);
        if (st != EXIT_OK)
            return st;
        for (const json &s : job.value("switches", json::array())) {
            std::string state = s.value("state", "");
            if (state == "pending" || state == "sent" || shown[s.value("macAddr", "")] == state)
                continue;
            shown[s.value("macAddr", "")] = state;
            PrintSwitchLine(s);
        }
        // What keeps it from going on (a window, passwords, another
        // client's upgrade), once each time it changes.
        std::string state = job.value("state", ""), reason = job.value("reason", "");
        // Blockers go to standard error, once per change of state and reason together. A plain
        // running state without a reason is not reported, and an ended job is reported by the
        // summary below instead.
        if (state + reason != lastSaid && !JobEnded(state) && (state != "running" || !reason.empty()))
            fprintf(stderr, "vanta: job %lld %s%s%s\n", id, state.c_str(), reason.empty() ? "" : ": ",
                    Printable(reason).c_str());
        lastSaid = state + reason;
        if (JobEnded(state)) {
            const json &counts = job["counts"];
            // The exit status is OK only when every switch is done. A job with no switches gives 0
            // of 0 and ends OK.
            int done = counts.value("done", 0), all = (int)job["switches"].size();
            printf("job %lld %s: %d of %d switches done%s%s\n", id, state.c_str(), done, all,
                   job.value("reason", "").empty() ? "" : "; ", Printable(job.value("reason", "")).c_str());
            return done == all ? EXIT_OK : EXIT_FAILED;
        }
        // The loop has no limit of its own. It ends only on an ended state or a GetJson failure.
        usleep((useconds_t)(FOLLOW_POLL * 1e6));
    }
}

// ---- apply

int WindowOptions(const Args &args, long long *at, long long *until)
{
    // Both times stay 0 when their options are absent. --until is taken relative to --at when one
    // is given, so --at 22:00 --until 02:00 ends on the morning after the start.
    long long now = (long long)time(nullptr) * 1000;
    *at = *until = 0;
    if (HasOption(args, "at") && !ParseWhen(OptionValue(args, "at"), now, at)) {
        fprintf(stderr, "vanta: --at: a time as 2026-12-14T02:00:00 (local unless it names a zone) or HH:MM\n");
        return EXIT_USAGE;
    }
    if (HasOption(args, "until") && !ParseWhen(OptionValue(args, "until"), *at ? *at : now, until)) {
        fprintf(stderr, "vanta: --until: a time as 2026-12-14T04:00:00 (local unless it names a zone) or HH:MM\n");
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

// body is taken by value, so the caller's copy gets none of the window or password fields. at and
// until are added only when nonzero. A refused job also prints the server's plan to standard error
// when the answer has one.
int SubmitJob(Service *svc, const Args &args, json body, long long at, long long until)
{
    if (at)
        body["at"] = at;
    if (until)
        body["until"] = until;
    int st = Passwords(args, &body);
    if (st != EXIT_OK)
        return st;
    json answer;
    int status = 0;
    if ((st = SendJson(svc, "/jobs", body, &answer, &status)) != EXIT_OK)
        return st;
    if (!HttpAccepted(status) || !answer.contains("id")) {
        if (answer.contains("plan"))
            PrintPlan(answer["plan"], stderr);
        return Refusal("the job", WhyRefused(answer, status));
    }
    long long id = answer.value("id", 0LL);
    const json &job = answer["job"];
    printf("job %lld: %zu switches, %s\n", id, job["switches"].size(),
           at ? ("from " + LocalText(at) + (until ? " to " + LocalText(until) : "")).c_str() : "now");
    fflush(stdout);
    // A job with a window start is never followed, since it waits for its window. --no-wait skips
    // following for immediate jobs too.
    if (HasOption(args, "no-wait") || at)
        return EXIT_OK;
    return FollowJob(svc, id);
}

static int RunApply(Service *svc, const Args &args)
{
    // The command line first: a mistake there asks nothing of the service.
    long long at, until;
    int st = WindowOptions(args, &at, &until);
    if (st != EXIT_OK)
        return st;
    // atoi gives 0 for non-numeric text, which the range check below rejects.
    int parallel = atoi(OptionValue(args, "parallel", "1").c_str());
    if (parallel < 1 || parallel > 256) {
        fprintf(stderr, "vanta: --parallel: a number from 1 to 256\n");
        return EXIT_USAGE;
    }
    // The file is read here for the job's body; ComputePlanOf reads it again for the plan.
    std::string csv, file = args.operands[0];
    if (!ReadFile(file, &csv)) {
        fprintf(stderr, "vanta: %s: cannot be read\n", file.c_str());
        return EXIT_USAGE;
    }
    // Planned here first, so that what stops it is printed as vanta plan does.
    json plan;
    if ((st = ComputePlanOf(svc, file, &plan)) != EXIT_OK)
        return st;
    if (!plan.value("applicable", false)) {
        PrintPlan(plan, stderr);
        return Refusal("the job", "the plan cannot be applied");
    }
    json body = {{"csv", csv}, {"parallel", parallel},
                 {"stopAfter", atoi(OptionValue(args, "stop-after", "0").c_str())}};
    return SubmitJob(svc, args, body, at, until);
}

// ---- jobs, job, undo

static int RunJobs(Service *svc, const Args &args)
{
    json all;
    int st = GetJson(svc, "/jobs", &all);
    if (st != EXIT_OK)
        return st;
    if (HasOption(args, "json")) {
        printf("%s\n", all["jobs"].dump(1).c_str());
        return EXIT_OK;
    }
    // The heading row comes first, since TableText sizes every column from all the rows. AT and
    // UNTIL print "-" for a job without a window.
    std::vector<std::vector<std::string>> rows = {{"ID", "STATE", "SWITCHES", "DONE", "FAILED", "AT", "UNTIL", "BY",
                                                   "REASON"}};
    for (const json &j : all["jobs"]) {
        const json &c = j["counts"];
        rows.push_back({std::to_string(j.value("id", 0)), j.value("state", ""),
                        std::to_string(j["switches"].size()), std::to_string(c.value("done", 0)),
                        std::to_string(c.value("failed", 0)), LocalText(j.value("atMs", 0LL)),
                        LocalText(j.value("untilMs", 0LL)), Printable(j.value("createdBy", "")),
                        Printable(j.value("reason", ""))});
    }
    printf("%s", TableText(rows).c_str());
    return EXIT_OK;
}

// Only positive whole numbers are accepted. Empty text, 0, -3 or 12a are rejected with a message
// printed here.
static bool JobId(const std::string &text, long long *id)
{
    char *end = nullptr;
    *id = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || *id <= 0) {
        fprintf(stderr, "vanta: %s is not a job's number (see vanta jobs)\n", text.c_str());
        return false;
    }
    return true;
}

static int RunJob(Service *svc, const Args &args)
{
    std::string verb = args.operands[0];
    long long id;
    // The usage line is printed only when ID is missing, because JobId prints its own message for
    // a bad one. The id is checked before the verb.
    if (args.operands.size() < 2 || !JobId(args.operands[1], &id)) {
        if (args.operands.size() < 2)
            fprintf(stderr, "vanta: job %s ID\n", verb.c_str());
        return EXIT_USAGE;
    }
    std::string path = "/jobs/" + std::to_string(id);
    if (verb == "show") {
        json job;
        int st = GetJson(svc, path, &job);
        if (st != EXIT_OK)
            return st;
        printf("job %lld %s%s%s\n", id, job.value("state", "").c_str(), job.value("reason", "").empty() ? "" : ": ",
               Printable(job.value("reason", "")).c_str());
        for (const json &s : job["switches"])
            PrintSwitchLine(s);
        return EXIT_OK;
    }
    // cancel sends an empty object, while resume sends the passwords. An unknown verb ends here,
    // before anything is sent.
    json body = json::object(), answer;
    if (verb == "resume") {
        int st = Passwords(args, &body);
        if (st != EXIT_OK)
            return st;
    } else if (verb != "cancel") {
        fprintf(stderr, "vanta: job cancel|resume|show ID\n");
        return EXIT_USAGE;
    }
    int status = 0, st = SendJson(svc, path + (verb == "cancel" ? "/cancel" : "/passwords"), body, &answer, &status);
    if (st != EXIT_OK)
        return st;
    if (!HttpAccepted(status))
        return Refusal("job " + std::to_string(id), WhyRefused(answer, status));
    printf("job %lld %s%s%s\n", id, answer.value("state", "").c_str(), answer.value("reason", "").empty() ? "" : ": ",
           Printable(answer.value("reason", "")).c_str());
    // --follow is honoured after either cancel or resume.
    return HasOption(args, "follow") ? FollowJob(svc, id) : EXIT_OK;
}

static int RunUndo(Service *svc, const Args &args)
{
    long long id;
    if (!JobId(args.operands[0], &id))
        return EXIT_USAGE;
    json answer;
    // The CSV goes to standard output and its plan to standard error, so redirecting the output
    // yields a file for vanta apply.
    int st = GetJson(svc, "/jobs/" + std::to_string(id) + "/undo", &answer);
    if (st != EXIT_OK)
        return st;
    printf("%s", answer.value("csv", "").c_str());
    PrintPlan(answer["plan"], stderr);
    return EXIT_OK;
}

// Shared by apply and job, whose option lists both include these two.
const Option JOB_PASSWORD_FILE = {"switch-password-file", "FILE",
                                  "the switches' password, first line of FILE (else asked)"};
const Option JOB_PASSWORDS_FILE = {"switch-passwords-file", "FILE", "a password a switch: lines \"MAC PASSWORD\""};

const Command CMD_PLAN = {
    "plan", "FILE", "show what a CSV of switch descriptions would change",
    "FILE is what vanta list --csv writes, edited: one switch a row, found by macAddr. The server\n"
    "compares each row with the switch's description and prints each field old -> new, the fields\n"
    "no configuration command sets, and what would go wrong (an unknown or unreachable MAC, an\n"
    "address planned twice, in use or outside the adapter's subnet, a name too long). Nothing\n"
    "changes. Ends with 0 when the plan can be applied, 1 when it cannot.\n",
    {{"json", nullptr, "print the server's plan as JSON"}},
    RunPlan, 1, 1};

const Command CMD_APPLY = {
    "apply", "FILE", "apply a plan as a job of the server, now or in a window",
    "Plans FILE as vanta plan does and, when it can be applied, has the server apply it as a job:\n"
    "--parallel switches at once, stopping after --stop-after failures, each switch's answer\n"
    "compared with the plan. The job goes on without this command and survives a restart of the\n"
    "server (give the passwords again with vanta job resume). With --at it waits for its window;\n"
    "at --until what has not started is left. TIME: 2026-12-14T02:00:00 (local unless it names a\n"
    "zone) or HH:MM (the next such time). Follows the job until it ends unless --at or --no-wait;\n"
    "ends with 0 when every switch is done.\n",
    {{"parallel", "N", "switches configured at once (default 1)"},
     {"stop-after", "K", "stop after K failed switches (default: never)"},
     {"at", "TIME", "start of the window"},
     {"until", "TIME", "end of the window"},
     JOB_PASSWORD_FILE, JOB_PASSWORDS_FILE,
     {"no-wait", nullptr, "print the job's number and end"}},
    RunApply, 1, 1};

const Command CMD_JOBS = {
    "jobs", "", "list the server's jobs",
    "Every job, newest first, as every client sees it: its state, switches, window and who set it up.\n",
    {{"json", nullptr, "print the jobs as JSON, switches included"}},
    RunJobs, 0, 0};

const Command CMD_JOB = {
    "job", "cancel|resume|show ID", "cancel a job, give its passwords again, or show it",
    "cancel: switches not started are left (whoever set the job up, or an administrator).\n"
    "resume: the switch passwords again, for a job that lost them with a restart of the server.\n"
    "show: the job's switches and their results.\n",
    {JOB_PASSWORD_FILE, JOB_PASSWORDS_FILE, {"follow", nullptr, "after resume: follow the job until it ends"}},
    RunJob, 2, 2};

const Command CMD_UNDO = {
    "undo", "ID", "print the plan that puts back what a job changed",
    "Writes the CSV that restores the values the job changed (from the descriptions it kept) on\n"
    "standard output and its plan on standard error: review it, then vanta apply it.\n",
    {},
    RunUndo, 1, 1};
