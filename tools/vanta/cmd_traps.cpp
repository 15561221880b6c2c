// traps [--follow]: the traps the service keeps, once or as they come. Both
// read the server's trap feed (GET /traps), which hands nothing out, so the
// page and the native front end still get every trap; following listens on
// the event stream (GET /events) and asks the feed for anything it missed.
#include "cmd_traps.h"
#include "http_json.h"
#include "switches.h"
#include "output.h"
#include "text.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>

// Pauses between attempts to reach the server again: short at first, so
// that a restart is followed at once, growing to a few seconds, so that a
// server away for long is not asked many times a second.
static const double RETRY_FIRST = 0.25;
static const double RETRY_MAX = 2.0;

static void PrintTrap(const nlohmann::json &t)
{
    std::string line = t.value("time", "") + "  " + t.value("ip", "") + "  " + t.value("string", "");
    std::string location = t.value("location", "");
    if (!location.empty())
        line += "  (" + location + ")";
    printf("%s\n", ShownControls(line).c_str());
}

// The traps followed so far: the feed's sequence number of the last one
// printed, and that trap itself, to know the feed again after a reconnection.
struct Followed {
    uint64_t last = 0;
    nlohmann::json trap;
};

static void Print(Followed *f, const nlohmann::json &t)
{
    PrintTrap(t);
    f->last = t.value("seq", f->last);
    f->trap = t;
}

// Prints the feed's traps after f->last; quiet: no message when the server
// cannot be asked (the caller waits for it).
static int PrintFeed(Service *svc, Followed *f, bool quiet = false)
{
    for (;;) {
        nlohmann::json feed;
        int st = GetJson(svc, "/traps?after=" + std::to_string(f->last), &feed, quiet);
        if (st != EXIT_OK)
            return st;
        uint64_t first = feed.value("first", (uint64_t)0);
        if (f->last > 0 && first > f->last + 1)
            fprintf(stderr, "vanta: traps %llu to %llu were dropped by the server before they were read\n",
                    (unsigned long long)f->last + 1, (unsigned long long)first - 1);
        const nlohmann::json &traps = feed["traps"];
        for (const nlohmann::json &t : traps)
            Print(f, t);
        fflush(stdout);
        if (traps.empty() || f->last >= feed.value("last", (uint64_t)0))
            return EXIT_OK;
    }
}

// True when the server's trap feed is the one f->last counts in: it still
// holds that trap as printed, or has dropped it in order. A server started
// again numbers its traps from 1: its feed is shorter, or holds another
// trap under that number.
static bool SameFeed(Service *svc, const Followed &f, int *st)
{
    *st = EXIT_OK;
    if (f.last == 0)
        return true;
    nlohmann::json feed;
    if ((*st = GetJson(svc, "/traps?after=" + std::to_string(f.last - 1), &feed, true)) != EXIT_OK)
        return false;
    if (feed.value("last", (uint64_t)0) < f.last)
        return false;
    const nlohmann::json &traps = feed["traps"];
    if (traps.empty() || traps[0].value("seq", (uint64_t)0) != f.last)
        return true;   // dropped since: PrintFeed says so
    for (const char *key : {"time", "ip", "string", "location"})
        if (traps[0].value(key, "") != f.trap.value(key, ""))
            return false;
    return true;
}

// GetTrapList hands each trap out once: print what it hands out.
static int TakeTraps(Service *svc)
{
    ns__TrapList list;
    if (soap_call_ns__GetTrapList(Call(svc), svc->url.c_str(), nullptr, 0, "", list) != SOAP_OK)
        return ServiceError(svc, "GetTrapList");
    if (list.nErrorCode != 0)
        return RefusedWithCode("GetTrapList", (unsigned)list.nErrorCode);
    for (const ns__TrapInfo &t : list.arrList) {
        std::string line = t.time + "  " + t.ip + "  " + t.string;
        if (!t.location.empty())
            line += "  (" + t.location + ")";
        printf("%s\n", ShownControls(line).c_str());
    }
    fflush(stdout);
    ServiceRelease(svc);
    return EXIT_OK;
}

// Waits for the server, once the pause of this round has passed; says so
// on stderr once per absence.
struct Absence {
    bool away = false;
    double pause = RETRY_FIRST;
};

static void Away(Absence *a, bool everConnected)
{
    if (!a->away)
        fprintf(stderr, everConnected ? "vanta: server gone, waiting for it...\n"
                                      : "vanta: server not there, waiting for it...\n");
    a->away = true;
    SleepSeconds(a->pause);
    a->pause = std::min(a->pause * 2, RETRY_MAX);
}

static void Back(Absence *a, bool everConnected)
{
    if (a->away)
        fprintf(stderr, everConnected ? "vanta: reconnected\n" : "vanta: connected\n");
    *a = Absence();
}

// A server without the event stream: its feed, every interval, for as
// long as it runs, waiting for it while it is away.
static int PollFeed(Service *svc, Followed *f, double interval)
{
    fprintf(stderr, "vanta: the server has no event stream; reading its trap feed every %g s\n", interval);
    Absence absence;
    for (;;) {
        int st = PrintFeed(svc, f, true);
        if (st == EXIT_OK) {
            Back(&absence, true);
            SleepSeconds(interval);
        } else if (ServiceGone(svc->soap)) {
            Away(&absence, true);
        } else {
            return PrintFeed(svc, f);   // says why, once more
        }
    }
}

// Follows the stream for as long as this runs (Ctrl-C ends it): through
// lost connections, the server's end and its restarts, each trap printed
// once. Returns only when the server refuses (login, TLS): EXIT_SERVICE.
static int Follow(Service *svc, double interval)
{
    Followed followed;
    std::string eventId;
    Absence absence;
    bool everConnected = false, announced = false;
    for (;;) {
        std::string asked = eventId;
        auto began = std::chrono::steady_clock::now();
        int st = EXIT_OK;
        bool opened = false;
        StreamEnd end = FollowEvents(svc, &eventId, [&](const StreamEvent &ev) {
            if (ev.event == "hello") {
                opened = true;
                Back(&absence, everConnected);
                everConnected = true;
                if (!announced)
                    fprintf(stderr, "vanta: following traps through the event stream\n");
                announced = true;
                // A resume point the server did not take, or a feed it no
                // longer has: a server started again, whose traps are all
                // new to this run.
                bool same = SameFeed(svc, followed, &st);
                if (st != EXIT_OK)
                    return false;
                uint64_t resumed = ev.data.is_object() ? ev.data.value("lastId", (uint64_t)0) : 0;
                if (!same || (!asked.empty() && resumed != strtoull(asked.c_str(), nullptr, 10)))
                    followed = Followed();
                // What came while the stream was not open.
                st = PrintFeed(svc, &followed, true);
            } else if (ev.event == "trap" && ev.data.is_object()) {
                uint64_t seq = ev.data.value("seq", (uint64_t)0);
                if (seq == followed.last + 1) {
                    Print(&followed, ev.data);
                    fflush(stdout);
                } else if (seq > followed.last) {
                    st = PrintFeed(svc, &followed, true);
                }
            } else if (ev.event == "reset") {
                st = PrintFeed(svc, &followed, true);
            } else if (ev.event == "app_exit") {
                return false;   // the server ends: wait for the next one
            }
            return st == EXIT_OK;
        });
        if (st != EXIT_OK && !ServiceGone(svc->soap))
            return PrintFeed(svc, &followed);   // says why, once more
        if (end == STREAM_REFUSED)
            return EXIT_SERVICE;
        if (end == STREAM_ABSENT)
            return PollFeed(svc, &followed, interval);
        // The stream ended. Straight back, in case only the connection
        // broke (but not in a loop with a server that ends each stream at
        // once); a server that is not there is waited for.
        if (!opened || st != EXIT_OK)
            Away(&absence, everConnected);
        else if (std::chrono::steady_clock::now() - began < std::chrono::seconds(1))
            SleepSeconds(RETRY_FIRST);
    }
}

static int RunTraps(Service *svc, const Args &args)
{
    double interval;
    if (!SecondsOption(args, "poll", 1, 0.1, 3600, &interval))
        return EXIT_USAGE;
    if (HasOption(args, "take"))
        return TakeTraps(svc);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (HasOption(args, "follow"))
        return Follow(svc, interval);
    Followed read;
    int st = PrintFeed(svc, &read);
    if (st != EXIT_OK)
        return st;
    return read.last == 0 ? NothingBecauseEngineStopped(svc) : EXIT_OK;
}

const Command CMD_TRAPS = {
    "traps", "[--follow] [--take]", "print the traps the switches sent",
    "Prints the traps the server keeps (its latest 4096), one per line: time, switch address, text\n"
    "and (for extended traps) location. Nothing is taken away: the page and other front ends still\n"
    "get every trap. --follow keeps printing traps as they come, through the server's event stream,\n"
    "until Ctrl-C: while the server is away (restarted, stopped, not started yet) it waits for it\n"
    "and goes on, each trap the server keeps printed once. --take hands the traps out the old way\n"
    "(GetTrapList: each trap once, to whichever client asks first).\n",
    {{"follow", nullptr, "keep printing traps as they arrive"},
     {"take", nullptr, "take the traps not yet taken (GetTrapList) instead of reading the feed"},
     {"poll", "SECONDS", "with a server without an event stream, read its feed this often (default 1)"}},
    RunTraps, 0, 0};
