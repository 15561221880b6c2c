// traps [--follow]: the traps the service keeps, once or as they come. Both
// read the server's trap feed (GET /traps), which hands nothing out, so the
// page and the native front end still get every trap; following listens on
// the event stream (GET /events) and asks the feed for anything it missed.
#include "cmd_traps.h"
#include "http_json.h"
#include "switches.h"
#include "text.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Waits between attempts to open the stream again after it broke.
static const double RECONNECT_WAIT = 1.0;

static void PrintTrap(const nlohmann::json &t)
{
    std::string line = t.value("time", "") + "  " + t.value("ip", "") + "  " + t.value("string", "");
    std::string location = t.value("location", "");
    if (!location.empty())
        line += "  (" + location + ")";
    printf("%s\n", Printable(line).c_str());
}

// Prints the feed's traps after *last; *last follows.
static int PrintFeed(Service *svc, uint64_t *last)
{
    for (;;) {
        nlohmann::json feed;
        int st = GetJson(svc, "/traps?after=" + std::to_string(*last), &feed);
        if (st != EXIT_OK)
            return st;
        uint64_t first = feed.value("first", (uint64_t)0);
        if (*last > 0 && first > *last + 1)
            fprintf(stderr, "vanta: traps %llu to %llu were dropped by the server before they were read\n",
                    (unsigned long long)*last + 1, (unsigned long long)first - 1);
        const nlohmann::json &traps = feed["traps"];
        for (const nlohmann::json &t : traps) {
            PrintTrap(t);
            *last = t.value("seq", *last);
        }
        fflush(stdout);
        if (traps.empty() || *last >= feed.value("last", (uint64_t)0))
            return EXIT_OK;
    }
}

// GetTrapList hands each trap out once: print what it hands out.
static int TakeTraps(Service *svc)
{
    ns__TrapList list;
    if (soap_call_ns__GetTrapList(Call(svc), svc->url.c_str(), nullptr, 0, "", list) != SOAP_OK)
        return ServiceError(svc, "GetTrapList");
    for (const ns__TrapInfo &t : list.arrList) {
        std::string line = t.time + "  " + t.ip + "  " + t.string;
        if (!t.location.empty())
            line += "  (" + t.location + ")";
        printf("%s\n", Printable(line).c_str());
    }
    fflush(stdout);
    ServiceRelease(svc);
    return EXIT_OK;
}

// Follows the stream; returns when the server ends (EXIT_SERVICE), cannot be
// reached, or has no stream (then polls the feed every `interval`).
static int Follow(Service *svc, uint64_t last, double interval)
{
    bool announced = false, ending = false;
    int st = EXIT_OK;
    for (;;) {
        std::string lastId;
        bool opened = false;
        FollowEvents(
            svc, "",
            [&](const StreamEvent &ev) {
                if (ev.event == "hello") {
                    opened = true;
                    if (!announced)
                        fprintf(stderr, "vanta: following traps through the event stream\n");
                    announced = true;
                    // What came while the stream was not open.
                    st = PrintFeed(svc, &last);
                } else if (ev.event == "trap" && ev.data.is_object()) {
                    uint64_t seq = ev.data.value("seq", (uint64_t)0);
                    if (seq == last + 1) {
                        PrintTrap(ev.data);
                        fflush(stdout);
                        last = seq;
                    } else if (seq > last) {
                        st = PrintFeed(svc, &last);
                    }
                } else if (ev.event == "reset") {
                    st = PrintFeed(svc, &last);
                } else if (ev.event == "app_exit") {
                    ending = true;
                    return false;
                }
                return st == EXIT_OK;
            },
            &lastId, true);
        if (st != EXIT_OK)
            return st;
        if (ending) {
            fprintf(stderr, "vanta: the server is ending\n");
            return EXIT_SERVICE;
        }
        if (!opened) {
            // No stream at all: the server cannot be reached (say so and
            // end), or it has no stream (poll its feed).
            std::string state, why;
            if (!EngineState(svc, &state, &why)) {
                nlohmann::json probe;
                if ((st = GetJson(svc, "/traps?after=" + std::to_string(last), &probe)) != EXIT_OK)
                    return st;
            }
            fprintf(stderr, "vanta: the server has no event stream; reading its trap feed every %g s\n", interval);
            for (;;) {
                SleepSeconds(interval);
                if ((st = PrintFeed(svc, &last)) != EXIT_OK)
                    return st;
            }
        }
        SleepSeconds(RECONNECT_WAIT);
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
    uint64_t last = 0;
    int st = PrintFeed(svc, &last);
    if (st != EXIT_OK)
        return st;
    if (!HasOption(args, "follow")) {
        if (last == 0)
            return NothingBecauseEngineStopped(svc);
        return EXIT_OK;
    }
    return Follow(svc, last, interval);
}

const Command CMD_TRAPS = {
    "traps", "[--follow] [--take]", "print the traps the switches sent",
    "Prints the traps the server keeps (its latest 4096), one per line: time, switch address, text\n"
    "and (for extended traps) location. Nothing is taken away: the page and other front ends still\n"
    "get every trap. --follow keeps printing traps as they come, through the server's event stream,\n"
    "until Ctrl-C, or status 3 when the server ends. --take hands the traps out the old way\n"
    "(GetTrapList: each trap once, to whichever client asks first).\n",
    {{"follow", nullptr, "keep printing traps as they arrive"},
     {"take", nullptr, "take the traps not yet taken (GetTrapList) instead of reading the feed"},
     {"poll", "SECONDS", "with a server without an event stream, read its feed this often (default 1)"}},
    RunTraps, 0, 0};
