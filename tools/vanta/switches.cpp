// Engine start, discovery and switch look-up through the service.
#include "switches.h"
#include "text.h"
#include <cstdio>
#include <ctime>

// A discovery right after the engine start may find no adapter read yet;
// the request is repeated for this long.
static const double DISCOVER_RETRY_SECONDS = 5.0;

void SleepSeconds(double seconds)
{
    struct timespec ts;
    // The seconds are split into whole and fractional parts: 2.75 gives tv_sec 2 and tv_nsec
    // 750000000.
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - (double)ts.tv_sec) * 1e9);
    // When a signal interrupts nanosleep, it writes the time still left into ts, so the loop goes
    // on sleeping only for that remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

static double Now()
{
    struct timespec ts;
    // The monotonic clock keeps the retry deadline unaffected by changes to the wall clock.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int StartEngine(Service *svc, bool quiet)
{
    unsigned int errorcode = 0;
    // A failed SOAP call is a service error; a call that succeeds still carries the engine's own
    // errorcode, which is handled below.
    if (soap_call_ns__EngineLayerStartup(Call(svc), svc->url.c_str(), nullptr, 0, "", errorcode) != SOAP_OK)
        return ServiceError(svc, "EngineLayerStartup");
    switch (errorcode) {
    case 0:
        if (!quiet)
            printf("The engine runs.\n");
        return EXIT_OK;
    case 1:
        fprintf(stderr, "vanta: the engine did not start (errorcode 1): the settings file cfg/define.ecf is "
                        "missing or damaged; write it again with vanta-ecf create, then run vanta start\n");
        return EXIT_FAILED;
    case 2:
        fprintf(stderr, "vanta: the engine did not start (errorcode 2): the discovery port is held by another "
                        "program; end that program, then run vanta start\n");
        return EXIT_FAILED;
    default:
        fprintf(stderr, "vanta: the engine did not start (errorcode %u)\n", errorcode);
        return EXIT_FAILED;
    }
}

int Discover(Service *svc, double waitSeconds)
{
    // The start is quiet so that discovery prints nothing when the engine is already running.
    int st = StartEngine(svc, true);
    if (st != EXIT_OK)
        return st;
    double giveUp = Now() + DISCOVER_RETRY_SECONDS;
    for (;;) {
        unsigned int errorcode = 0;
        if (soap_call_ns__SetDiscoverToAgents(Call(svc), svc->url.c_str(), nullptr, 0, "", errorcode) == SOAP_OK) {
            if (errorcode != 0)
                return RefusedWithCode("SetDiscoverToAgents", errorcode);
            break;
        }
        // Only a SOAP fault is retried, every half second until giveUp; any other failure, or a
        // fault after the deadline, ends with the no-adapter message.
        if (!Faulted(svc) || Now() > giveUp)
            return CallFailed(svc, "SetDiscoverToAgents", "nothing could be sent: the server's machine has no "
                                                          "network adapter with an IPv4 address");
        SleepSeconds(0.5);
    }
    // This wait gives the engine time to collect answers before any list is read.
    SleepSeconds(waitSeconds);
    return EXIT_OK;
}

int ReadWatched(Service *svc, ns__MonitorList *watched)
{
    // Doubling finds a count the service refuses, halving then finds the
    // largest it accepts; the answer to that one is the whole list.
    int good = 0, bad = 1;
    // The list is cleared so that with no watched switches, where the first ask of 1 is refused,
    // the result is empty.
    watched->arrList.clear();
    // Take 5 watched switches as an example: asks of 1, 2 and 4 succeed, 8 is refused, then 6 is
    // refused and 5 succeeds; with good 5 and bad 6 the loop ends holding the answer for 5.
    for (bool doubling = true; doubling || bad - good > 1;) {
        int ask = doubling ? bad : good + (bad - good) / 2;
        ns__MonitorList list;
        if (soap_call_ns__GetMonitorStatus(Call(svc), svc->url.c_str(), nullptr, ask, list) == SOAP_OK) {
            if (list.nErrorCode != 0)
                return RefusedWithCode("GetMonitorStatus", (unsigned)list.nErrorCode);
            good = ask;
            *watched = std::move(list);
            // Setting bad to ask + 1 makes bad - good equal 1, which ends the loop at once.
            if (doubling && ask > (1 << 24))
                doubling = false, bad = ask + 1;    // more than any service holds
            else if (doubling)
                bad = ask * 2;
        } else if (Faulted(svc)) {
            bad = ask;
            doubling = false;
        } else {
            // Any failure that is not a fault ends the search with the service's error.
            return ServiceError(svc, "GetMonitorStatus");
        }
    }
    return EXIT_OK;
}

int ReadSwitches(Service *svc, std::vector<ns__SwitchInfo> *list, int *watched)
{
    // The watched list may shrink between the two calls: then count again.
    for (int attempt = 0; attempt < 3; attempt++) {
        ns__MonitorList monitored;
        int st = ReadWatched(svc, &monitored);
        if (st != EXIT_OK)
            return st;
        *watched = (int)monitored.arrList.size();
        ns__SwitchInfoList result;
        if (soap_call_ns__GetSwitchInfoList(Call(svc), svc->url.c_str(), nullptr, *watched, result) == SOAP_OK) {
            if (result.nErrorCode != 0)
                return RefusedWithCode("GetSwitchInfoList", (unsigned)result.nErrorCode);
            *list = std::move(result.arrList);
            return EXIT_OK;
        }
        if (!Faulted(svc))
            break;
    }
    return ServiceError(svc, "GetSwitchInfoList");
}

// Each MAC is matched by a linear scan that takes the first equal record, so found keeps the order
// of macs and a repeated MAC is found twice; missing names are joined by spaces, for example "A
// B".
static bool Lookup(const std::vector<ns__SwitchInfo> &list, const std::vector<std::string> &macs,
                   std::vector<ns__SwitchInfo> *found, std::string *missing)
{
    found->clear();
    missing->clear();
    for (const std::string &mac : macs) {
        const ns__SwitchInfo *hit = nullptr;
        for (const ns__SwitchInfo &s : list)
            if (s.macAddr == mac) {
                hit = &s;
                break;
            }
        if (hit)
            found->push_back(*hit);
        else
            *missing += (missing->empty() ? "" : " ") + mac;
    }
    // This is true only when every MAC was found; found still holds the hits on failure.
    return missing->empty();
}

int FindSwitches(Service *svc, const std::vector<std::string> &macs, std::vector<ns__SwitchInfo> *found)
{
    std::vector<ns__SwitchInfo> list;
    std::string missing;
    int watched = 0;
    int st = ReadSwitches(svc, &list, &watched);
    if (st != EXIT_OK)
        return st;
    if (Lookup(list, macs, found, &missing))
        return EXIT_OK;
    fprintf(stderr, "vanta: not listed yet: %s; discovering\n", missing.c_str());
    // Exactly one discovery is made, and the list is read again, before a MAC counts as absent.
    if ((st = Discover(svc, DISCOVERY_WAIT)) != EXIT_OK || (st = ReadSwitches(svc, &list, &watched)) != EXIT_OK)
        return st;
    if (Lookup(list, macs, found, &missing))
        return EXIT_OK;
    fprintf(stderr, "vanta: no such switch: %s (not discovered and not watched)\n", missing.c_str());
    return EXIT_FAILED;
}

int MacOperands(const std::vector<std::string> &operands, std::vector<std::string> *macs)
{
    for (const std::string &o : operands) {
        // The operand is normalised to the service form: "02:00:00:00:00:0a" becomes
        // "02-00-00-00-00-0A".
        std::string mac = ServiceMac(o);
        if (mac.empty()) {
            fprintf(stderr, "vanta: not a MAC address: %s (write it as 02:00:00:00:00:01 or 02-00-00-00-00-01)\n",
                    Printable(o).c_str());
            // Checking stops at the first bad operand, and macs keeps the ones already pushed.
            return EXIT_USAGE;
        }
        macs->push_back(mac);
    }
    return EXIT_OK;
}
