// upgrade --file F MAC...: queues the switches, starts the upgrade and
// follows each switch until it succeeded or failed. The service upgrades
// one switch after another; a terminal gets one progress bar per switch.
#include "cmd_upgrade.h"
#include "cmd_plan.h"
#include "http_json.h"
#include "secret.h"
#include "switches.h"
#include "text.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Status codes of a switch's upgrade that StateName and Finished treat as final; values 0 to 7 are
// in progress.
enum { STATE_SUCCEEDED = 9, STATE_FAILED = 10 };
// Seconds between polling rounds. RunUpgrade also adds this to its waited total each round, so the
// timeout counts rounds and not wall time.
static const double STATUS_POLL = 0.5;
// Bits of the exit status above EXIT_UPGRADE_BASE: one per switch in the
// order given; the last bit also stands for every later switch.
static const size_t STATUS_BITS = 6;
// Characters inside the brackets of a terminal progress bar.
static const int BAR_WIDTH = 24;

// Maps a status code to its label by using it as an index; codes outside 0 to 10 get "unknown
// state" instead of reading past the array.
static const char *StateName(int state)
{
    static const char *const names[] = {"waiting", "request sent", "write request sent", "erasing flash",
                                        "transferring", "last block sent", "rebooting", "looking for the switch",
                                        "state 8", "succeeded", "failed"};
    return state >= 0 && state <= 10 ? names[state] : "unknown state";
}

// Maps a failure code to its text; code 0 and codes outside 1 to 10 give "unknown failure", so
// index 0 is never read.
static const char *FailureName(int code)
{
    static const char *const names[] = {"", "firmware file missing", "firmware file could not be read",
                                        "no answer to the upgrade request", "the switch refused",
                                        "the transfer did not start", "file size unknown",
                                        "a block was not acknowledged", "the switch did not come back after its reboot",
                                        "the switch sent a TFTP error", "the switch refused"};
    return code >= 1 && code <= 10 ? names[code] : "unknown failure";
}

// One followed switch. The vector of these in RunUpgrade keeps operand order, and that order
// decides the exit status bits.
struct Progress {
    std::string mac;
    ns__UpgradeInfo info;
    bool known = false;     // a status was read
    std::string shown;      // last plain line printed
};

// Builds one status line for a switch. With bar set it starts with a bar, for the terminal;
// without it the line is plain, for Show's change detection.
static std::string Describe(const Progress &p, bool bar)
{
    const ns__UpgradeInfo &i = p.info;
    std::string line = p.mac + "  ";
    if (bar) {
        int filled = 0;
        // States 5 to 7 come after the last block was sent, so the bar shows full even if
        // transmitedSize lags. Otherwise the bar is proportional: 3000 of 12000 bytes gives
        // 3000*24/12000 = 6 filled cells. The long long product keeps sizes near INT_MAX from
        // overflowing.
        if (i.upgradeStatus == STATE_SUCCEEDED || (i.upgradeStatus >= 5 && i.upgradeStatus <= 7))
            filled = BAR_WIDTH;
        else if (i.fwFileSize > 0)
            filled = (int)((long long)i.transmitedSize * BAR_WIDTH / i.fwFileSize);
        // Clamps to 0..BAR_WIDTH, so a reported size above the file size or a negative one cannot
        // make the string lengths below negative or too long.
        filled = filled < 0 ? 0 : filled > BAR_WIDTH ? BAR_WIDTH : filled;
        line += "[" + std::string((size_t)filled, '#') + std::string((size_t)(BAR_WIDTH - filled), '-') + "]  ";
    }
    // Before the first successful status call there is only the bar, which stays empty because
    // info is unset.
    if (!p.known)
        return line + "no status";
    line += StateName(i.upgradeStatus);
    // Byte counts are shown only in states 3 to 5, where transfer figures are meaningful.
    if (i.upgradeStatus >= 3 && i.upgradeStatus <= 5)
        line += " " + std::to_string(i.transmitedSize) + "/" + std::to_string(i.fwFileSize) + " bytes";
    if (i.upgradeStatus == STATE_FAILED)
        line += ": " + std::string(FailureName(i.failedCode)) + " (code " + std::to_string(i.failedCode) + ")";
    if (i.upgradeStatus == STATE_SUCCEEDED && !i.agentInfo.fwVersion.empty())
        line += ", firmware " + Printable(i.agentInfo.fwVersion);
    return line;
}

// Redraws every switch. On a terminal the cursor moves up all.size() lines and each line is
// rewritten in place. Otherwise a switch's line is printed only when its text changed since the
// last round.
static void Show(std::vector<Progress> &all, bool terminal, bool first)
{
    if (terminal) {
        // The first draw has nothing above to overwrite; later draws rely on the previous draw
        // having printed exactly all.size() lines.
        if (!first)
            printf("\033[%zuA", all.size());
        for (const Progress &p : all)
            printf("\r\033[K%s\n", Describe(p, true).c_str());
    } else {
        for (Progress &p : all) {
            std::string line = Describe(p, false);
            if (line != p.shown)
                printf("%s\n", line.c_str());
            // Remembered even when not printed, so identical text on the next round is suppressed.
            p.shown = line;
        }
    }
    fflush(stdout);
}

// A switch is done only when a status was actually read and it is in one of the two final states.
static bool Finished(const Progress &p)
{
    return p.known && (p.info.upgradeStatus == STATE_SUCCEEDED || p.info.upgradeStatus == STATE_FAILED);
}

// The size of NAME in the server's firmware folder (GET /files/firmware),
// or 0 when it lists no such file.
static long long ServerFileSize(Service *svc, const std::string &name)
{
    nlohmann::json list;
    // Asked quietly. A failed request or a page without a "files" array yields 0, which
    // FirmwareFile takes to mean "not listed".
    if (GetJson(svc, "/files/firmware", &list, true) != EXIT_OK || !list["files"].is_array())
        return 0;
    for (const nlohmann::json &f : list["files"])
        if (f.value("name", "") == name)
            return f.value("size", 0LL);
    return 0;
}

// The file as the server will open it, and its size measured here or by
// the server.
static int FirmwareFile(Service *svc, const Args &args, std::string *path, int *size)
{
    *path = OptionValue(args, "file");
    // --file is required for both immediate and scheduled upgrades.
    if (path->empty()) {
        fprintf(stderr, "vanta: give the firmware file with --file\n");
        return EXIT_USAGE;
    }
    char resolved[PATH_MAX];
    struct stat st;
    // A file found here is named by its full path; any other name is left
    // for the server to look up in its firmware folder.
    bool local = realpath(path->c_str(), resolved) && stat(resolved, &st) == 0 && S_ISREG(st.st_mode);
    if (local)
        *path = resolved;   // the server has a working directory of its own
    // An explicit --size wins over any measurement, whether the file is local or remote.
    if (HasOption(args, "size")) {
        // end points into the text: it must outlive the check below.
        std::string text = OptionValue(args, "size");
        char *end = nullptr;
        long v = strtol(text.c_str(), &end, 10);
        // *end rejects trailing text, as in "12k". An empty value parses to 0 and fails the v <= 0
        // test. The upper bound matches the int the SOAP call takes.
        if (*end || v <= 0 || v > INT_MAX) {
            fprintf(stderr, "vanta: --size takes a byte count from 1 to %d\n", INT_MAX);
            return EXIT_USAGE;
        }
        *size = (int)v;
        return EXIT_OK;
    }
    // Non-local names get their size from the server's listing. A name the server does not list
    // fails here unless --size was given.
    if (!local) {
        // A name in the server's firmware folder: the server knows its size.
        long long remote = ServerFileSize(svc, *path);
        if (remote > 0 && remote <= INT_MAX) {
            *size = (int)remote;
            return EXIT_OK;
        }
        fprintf(stderr, "vanta: %s is neither a file here nor a file the server lists in its firmware folder; "
                        "for another file on the server's machine give its --size\n", Printable(*path).c_str());
        return EXIT_USAGE;
    }
    // The size must fit the int sent to SetFwFilePath; an empty file is refused too.
    if (st.st_size <= 0 || st.st_size > INT_MAX) {
        fprintf(stderr, "vanta: %s: the service takes files of 1 byte to 2 GiB\n", Printable(*path).c_str());
        return EXIT_USAGE;
    }
    *size = (int)st.st_size;
    return EXIT_OK;
}

// Prefix test: an owner or actor string counts as this client when it begins with clientName
// followed by " (". With clientName "ops", "ops (x)" matches but "opsx (y)" does not.
static bool NamesMe(Service *svc, const std::string &who)
{
    std::string mine = svc->clientName + " (";
    return who.compare(0, mine.size(), mine) == 0;
}

// True when the server's upgrade list is this run's: it owns it (a server
// that names no owner: it started it).
static bool StartedByMe(Service *svc, const nlohmann::json &up)
{
    // A present "owner" field decides alone, even when it is empty, and only then is "startedBy"
    // consulted.
    if (up.contains("owner"))
        return NamesMe(svc, up.value("owner", ""));
    return NamesMe(svc, up.value("startedBy", ""));
}

// Why the list is no longer this run's, naming who acted: ended (by whom,
// how) or taken over (by its new owner).
static std::string LostBecause(const nlohmann::json &up)
{
    // Checked in priority order: a current owner means a takeover; otherwise the last ender and
    // its reason; otherwise a generic line.
    std::string ended = up.value("lastEndedBy", ""), why = up.value("lastEndedWhy", "");
    std::string owner = up.value("owner", "");
    if (!owner.empty())
        return "it was taken over by " + owner;
    if (!ended.empty())
        return "it was ended by " + ended + (why.empty() ? "" : " (" + why + ")");
    return "another client ended it";
}

// The owner rule's refusal of this run's request, when /state names it.
static void SayRefusedByOwner(Service *svc, const char *what)
{
    nlohmann::json state;
    // Says nothing unless /state records a refusal aimed at this client. Callers print their own
    // error afterwards, so the owner message only adds the reason.
    if (GetJson(svc, "/state", &state, true) != EXIT_OK || !state["upgrade"].contains("refused"))
        return;
    const nlohmann::json &r = state["upgrade"]["refused"];
    if (!r.is_object() || !NamesMe(svc, r.value("by", "")))
        return;
    fprintf(stderr, "vanta: %s refused: the upgrade list is %s's and not finished; add --force to act on it anyway\n",
            what, Printable(r.value("owner", "?")).c_str());
}

// The switches of the list not yet finished (states 0 to 7), as text.
static std::string Unfinished(const nlohmann::json &up, size_t *count)
{
    std::string text;
    *count = 0;
    // A switch without a "state" field reads as 0 and so counts as unfinished.
    for (const nlohmann::json &s : up["switches"]) {
        int state = s.value("state", 0);
        if (state == STATE_SUCCEEDED || state == STATE_FAILED)
            continue;
        ++*count;
        // Each unfinished switch adds its own indented line, ready to follow the headline message.
        text += "\n  " + s.value("macAddr", "") + " " + s.value("ipAddr", "") + ": " + s.value("stateText", "");
    }
    return text;
}

// EXIT_FAILED after a message when another client's upgrade has switches
// still to go (what runs, who started it, what to do); else EXIT_OK.
static int RefuseOverOthers(Service *svc, const char *todo)
{
    nlohmann::json state;
    int st = GetJson(svc, "/state", &state, true);
    // When /state cannot be read, only the single switch being upgraded right now can be checked.
    if (st != EXIT_OK) {
        // An older server: only the running switch can be asked for.
        ns__UpgradeAddr running;
        if (soap_call_ns__GetUpgradingAgent(Call(svc), svc->url.c_str(), nullptr, 0, "", running) != SOAP_OK)
            return ServiceError(svc, "GetUpgradingAgent");
        // The service reports "0" or an empty MAC when no switch is running.
        if (running.strMacAddr != "0" && !running.strMacAddr.empty()) {
            fprintf(stderr, "vanta: %s (%s) is being upgraded now; %s\n", running.strMacAddr.c_str(),
                    running.strIpAddr.c_str(), todo);
            return EXIT_FAILED;
        }
        return EXIT_OK;
    }
    const nlohmann::json &up = state["upgrade"];
    size_t count;
    std::string list = Unfinished(up, &count);
    // No switch left to go, or a list this client owns or started, lets the caller go ahead.
    if (count == 0 || StartedByMe(svc, up))
        return EXIT_OK;
    std::string by = up.value("startedBy", "");
    fprintf(stderr, "vanta: an upgrade %s%s%s has %zu switch%s still to go:%s\n%s\n",
            by.empty() ? "set up" : "started by ", Printable(by).c_str(),
            by.empty() ? "" : (" at " + up.value("startedAt", "")).c_str(), count, count == 1 ? "" : "es",
            Printable(list).c_str(), todo);
    return EXIT_FAILED;
}

// --end: ends the server's upgrade list (EndUpgrade). Another client's
// unfinished upgrade is ended only with --force.
static int EndList(Service *svc, const Args &args)
{
    nlohmann::json state;
    // Read loudly: when the server cannot be asked, the error is printed and returned as it is.
    int st = GetJson(svc, "/state", &state);
    if (st != EXIT_OK)
        return st;
    const nlohmann::json &up = state["upgrade"];
    // An empty list needs no EndUpgrade call and counts as success.
    if (up["switches"].empty()) {
        printf("No upgrade to end.\n");
        return EXIT_OK;
    }
    // Without --force the local check refuses first; with it, the X-Vanta-Force header set by
    // RunUpgrade carries the request to the server.
    if (!HasOption(args, "force") &&
        (st = RefuseOverOthers(svc, "ending it would cut those switches off; add --force to end it anyway")) !=
            EXIT_OK)
        return st;
    unsigned int errorcode = 0;
    // On failure, the owner refusal is explained first if /state holds one, and then the call
    // error is reported.
    if (soap_call_ns__EndUpgrade(Call(svc), svc->url.c_str(), nullptr, 0, "", errorcode) != SOAP_OK) {
        SayRefusedByOwner(svc, "ending the upgrade");
        return ServiceError(svc, "EndUpgrade");
    }
    if (errorcode != 0)
        return RefusedWithCode("ending the upgrade", errorcode);
    // The count comes from the state read before the list was ended.
    printf("Ended the upgrade of %zu switch%s.\n", up["switches"].size(), up["switches"].size() == 1 ? "" : "es");
    return EXIT_OK;
}

static int Queue(Service *svc, const Args &args, const std::vector<std::string> &macs)
{
    // The type defaults to "firmware", and key stays empty unless --key-file is given.
    std::string path, type = OptionValue(args, "type", "firmware"), key;
    int size = 0, st;
    if ((st = FirmwareFile(svc, args, &path, &size)) != EXIT_OK)
        return st;
    if (HasOption(args, "key-file") &&
        (st = ReadSecret(OptionValue(args, "key-file"), "", &key)) != EXIT_OK)
        return st;
    std::wstring wpath, wtype, wkey;
    // The SOAP calls take wide strings; a name that does not convert is refused before anything is
    // sent.
    if (!Utf8ToWide(path, &wpath) || !Utf8ToWide(type, &wtype) || !Utf8ToWide(key, &wkey)) {
        fprintf(stderr, "vanta: the file name, type and key must be UTF-8\n");
        return EXIT_USAGE;
    }

    // SetFwFilePath discards the upgrade list: never under another upgrade
    // that has switches still to go, unless --force.
    if (!HasOption(args, "force") &&
        (st = RefuseOverOthers(svc, "start again when it has ended, end it with vanta upgrade --end, "
                                    "or add --force to take it over")) != EXIT_OK)
        return st;

    // Switches are resolved and the shared password is read only after the ownership check, so a
    // refusal never prompts for a password.
    std::vector<ns__SwitchInfo> records;
    std::string password;
    if ((st = FindSwitches(svc, macs, &records)) != EXIT_OK ||
        (st = ReadSecret(OptionValue(args, "switch-password-file"), "Password of the switches: ", &password)) !=
            EXIT_OK)
        return st;
    // Every queued switch gets the same password.
    for (ns__SwitchInfo &r : records)
        r.oldPassword = password;

    unsigned int errorcode = 0;
    if (soap_call_ns__SetFwFilePath(Call(svc), svc->url.c_str(), nullptr, wpath, wtype, wkey, size, errorcode) !=
        SOAP_OK)
        return ServiceError(svc, "SetFwFilePath");
    // A nonzero code is explained by trying causes in order: an owner refusal of this client, then
    // a write already in progress, then the file itself.
    if (errorcode != 0) {
        nlohmann::json state;
        if (GetJson(svc, "/state", &state, true) == EXIT_OK && state["upgrade"]["refused"].is_object() &&
            NamesMe(svc, state["upgrade"]["refused"].value("by", "")))
            SayRefusedByOwner(svc, "new firmware settings");
        else if (GetJson(svc, "/state", &state, true) == EXIT_OK && state["upgrade"].value("writing", false))
            fprintf(stderr, "vanta: the service refused new firmware settings: switches are being written now "
                            "(started by %s)\n", Printable(state["upgrade"].value("startedBy", "?")).c_str());
        else
            fprintf(stderr, "vanta: the service refused the file %s (size %d): it must be a regular file in the "
                            "server's firmware folder (firmware_dir of cfg/server.conf)\n",
                    Printable(path).c_str(), size);
        return EXIT_FAILED;
    }
    // Queued only after SetFwFilePath, because that call discards the list; queueing first would
    // lose the switches.
    if (soap_call_ns__AddUpgradeAgent(Call(svc), svc->url.c_str(), nullptr, records, errorcode) != SOAP_OK) {
        SayRefusedByOwner(svc, "queueing the switches");
        return CallFailed(svc, "queueing the switches", "the upgrade list would hold more than max_list_records "
                                                        "(cfg/server.conf) or the server is short of memory");
    }
    if (errorcode != 0)
        return RefusedWithCode("queueing the switches", errorcode);
    return EXIT_OK;
}

// --at/--until: the server runs the upgrade as a job in that window, on
// its own (see vanta jobs).
static int ScheduleUpgrade(Service *svc, const Args &args, const std::vector<std::string> &macs)
{
    long long at, until;
    std::string path, key;
    int size = 0;
    // Each step runs only while the previous ones succeeded, so the first error is the one
    // returned.
    int st = WindowOptions(args, &at, &until);
    if (st == EXIT_OK)
        st = FirmwareFile(svc, args, &path, &size);
    if (st == EXIT_OK && HasOption(args, "key-file"))
        st = ReadSecret(OptionValue(args, "key-file"), "", &key);
    if (st != EXIT_OK)
        return st;
    // The file and size are those FirmwareFile settled on, so a local file is sent by its full
    // path.
    nlohmann::json firmware = {{"file", path}, {"type", OptionValue(args, "type", "firmware")}, {"size", size}};
    nlohmann::json body = {{"kind", "upgrade"}, {"macs", macs}, {"firmware", firmware},
                           {"stopAfter", atoi(OptionValue(args, "stop-after", "0").c_str())}};
    // The key is sent only when one was read.
    if (!key.empty())
        body["key"] = key;
    return SubmitJob(svc, args, body, at, until);
}

static int RunUpgrade(Service *svc, const Args &args)
{
    // --end is handled on its own and never reaches the MAC parsing or the queueing.
    if (HasOption(args, "end")) {
        if (!args.operands.empty() || HasOption(args, "file")) {
            fprintf(stderr, "vanta: --end takes no file and no switches\n");
            return EXIT_USAGE;
        }
        if (HasOption(args, "force"))
            svc->clientHeader += "\r\nX-Vanta-Force: 1";
        return EndList(svc, args);
    }
    if (args.operands.empty()) {
        fprintf(stderr, "vanta: give the switches to upgrade (or --end)\n");
        return EXIT_USAGE;
    }
    // Acting on another client's unfinished list is asked for by a header.
    if (HasOption(args, "force"))
        svc->clientHeader += "\r\nX-Vanta-Force: 1";
    std::vector<std::string> macs;
    int st = MacOperands(args.operands, &macs);
    double timeout;
    // Timeout defaults to 3600 s and must lie from 1 to 1e6 s.
    if (st == EXIT_OK && !SecondsOption(args, "timeout", 3600, 1, 1e6, &timeout))
        st = EXIT_USAGE;
    // A window sends the request to the scheduled-job path before the job-only check below, so
    // those options are accepted there.
    if (st == EXIT_OK && (HasOption(args, "at") || HasOption(args, "until")))
        return ScheduleUpgrade(svc, args, macs);
    // These options have meaning only for a server job, so an immediate run refuses them.
    for (const char *jobOnly : {"switch-passwords-file", "stop-after"})
        if (st == EXIT_OK && HasOption(args, jobOnly)) {
            fprintf(stderr, "vanta: --%s goes with --at or --until (a job of the server)\n", jobOnly);
            st = EXIT_USAGE;
        }
    if (st == EXIT_OK)
        st = Queue(svc, args, macs);
    if (st != EXIT_OK)
        return st;
    unsigned int errorcode = 0;
    // A faulted StartUpgrade that is not an owner refusal still goes on to polling, because each
    // switch's status then tells why it did not start.
    if (soap_call_ns__StartUpgrade(Call(svc), svc->url.c_str(), nullptr, 0, "", errorcode) != SOAP_OK) {
        if (!Faulted(svc))
            return ServiceError(svc, "StartUpgrade");
        nlohmann::json state;
        if (GetJson(svc, "/state", &state, true) == EXIT_OK && state["upgrade"]["refused"].is_object() &&
            NamesMe(svc, state["upgrade"]["refused"].value("by", ""))) {
            SayRefusedByOwner(svc, "starting the upgrade");
            return EXIT_FAILED;
        }
        // No switch could be started: their statuses say why.
        fprintf(stderr, "vanta: no switch could be started\n");
    } else if (errorcode != 0) {
        return RefusedWithCode("starting the upgrade", errorcode);
    }

    // One entry per MAC in the order given; statuses start unknown.
    std::vector<Progress> all(macs.size());
    for (size_t i = 0; i < macs.size(); i++)
        all[i].mac = macs[i];
    bool terminal = isatty(STDOUT_FILENO);
    bool done = false;
    // waited grows by STATUS_POLL each round. With timeout 3600 the last round starts once waited
    // reaches 3600, after 7201 rounds.
    for (double waited = 0;; waited += STATUS_POLL) {
        done = true;
        // Finished switches are not asked again, so their final status stays as last read.
        for (Progress &p : all) {
            if (Finished(p))
                continue;
            // A faulted status call marks the switch unknown but leaves done unchanged, so such a
            // switch does not hold the loop open; it is later counted as failed.
            if (soap_call_ns__GetUpgradeStatus(Call(svc), svc->url.c_str(), nullptr, p.mac, p.info) != SOAP_OK) {
                if (!Faulted(svc))
                    return ServiceError(svc, "GetUpgradeStatus");
                // The list was discarded by another client.
                p.known = false;
                continue;
            }
            p.known = true;
            done = done && Finished(p);
        }
        ServiceRelease(svc);
        // waited == 0 marks the first draw, which must not move the cursor up.
        Show(all, terminal, waited == 0);
        if (done || waited >= timeout)
            break;
        SleepSeconds(STATUS_POLL);
    }

    // Bit i stands for the i-th switch, and bit 5 for the sixth and every later one. With the
    // second and seventh failing, mask = 2 | 32 = 34 and the status is EXIT_UPGRADE_BASE + 34.
    int mask = 0;
    std::string failed;
    for (size_t i = 0; i < all.size(); i++) {
        // Anything other than a read success counts as failed, including switches still running at
        // the timeout.
        if (all[i].known && all[i].info.upgradeStatus == STATE_SUCCEEDED)
            continue;
        mask |= 1 << (i < STATUS_BITS ? i : STATUS_BITS - 1);
        failed += " " + all[i].mac;
    }
    nlohmann::json state;
    // If /state cannot be read, the list is taken to be this run's.
    bool stateRead = GetJson(svc, "/state", &state, true) == EXIT_OK;
    bool mine = !stateRead || StartedByMe(svc, state["upgrade"]);
    // Only a completed run on this client's own list ends it; after a timeout the list is left for
    // the service to finish.
    if (done && mine) {
        // Ends the list: its static ARP entries go with it.
        if (soap_call_ns__EndUpgrade(Call(svc), svc->url.c_str(), nullptr, 0, "", errorcode) != SOAP_OK ||
            errorcode != 0)
            fprintf(stderr, "vanta: the upgrade list could not be ended; end it with vanta upgrade --end\n");
    } else if (!mine) {
        fprintf(stderr, "vanta: the upgrade list is no longer this command's: %s\n",
                Printable(LostBecause(state["upgrade"])).c_str());
        fprintf(stderr, "vanta: upgrade of%s not seen to its end by this command\n", failed.empty() ? "" : failed.c_str());
        // When every switch succeeded but the list was lost, the status is still EXIT_FAILED
        // rather than success.
        return mask ? EXIT_UPGRADE_BASE + mask : EXIT_FAILED;
    } else {
        fprintf(stderr, "vanta: not finished after %.0f s; the service goes on with the upgrade\n", timeout);
    }
    if (mask == 0)
        return EXIT_OK;
    fprintf(stderr, "vanta: upgrade failed:%s\n", failed.c_str());
    return EXIT_UPGRADE_BASE + mask;
}

// The help text here describes the exit status that RunUpgrade builds from the mask and
// EXIT_UPGRADE_BASE.
const Command CMD_UPGRADE = {
    "upgrade", "--file FILE [--type T] [--size N] [--at TIME] [--until TIME] MAC... | --end [--force]",
    "write a firmware image into switches",
    "Writes FILE into each switch and shows each switch's progress (a bar per switch on a terminal,\n"
    "a line per change otherwise). FILE lies in the server's firmware folder: its full path, or its\n"
    "name there (the server gives its size). Refused while another client's upgrade has switches to\n"
    "go, unless --force (which takes it over). --end ends the server's upgrade list; another client's\n"
    "unfinished one only with --force. A list taken over or ended by another client is told with\n"
    "who did it, and the command ends with 1 (or 64 plus the failed switches' bits).\n"
    "Ends with 0 when every switch succeeded, else 64 plus 1, 2, 4, 8, 16 for the first to fifth\n"
    "switch that failed, 32 for the sixth or a later one (not finished in --timeout: failed).\n",
    {{"file", "FILE", "the image (or configuration file) on the server's machine"},
     {"type", "TYPE", "upgrade type sent to the switches (default firmware; config needs --key-file)"},
     {"key-file", "FILE", "the encryption key of a config upgrade, first line of FILE"},
     {"size", "BYTES", "size to announce (default: the file's size measured here)"},
     JOB_PASSWORD_FILE, JOB_PASSWORDS_FILE,
     {"timeout", "SECONDS", "stop following after this long (default 3600)"},
     {"at", "TIME", "a job of the server from TIME (2026-12-14T02:00:00, HH:MM): see vanta jobs"},
     {"until", "TIME", "the job's window ends: switches not started are left"},
     {"stop-after", "K", "the job stops after K failed switches"},
     {"end", nullptr, "end the server's upgrade list instead"},
     {"force", nullptr, "act on another client's unfinished upgrade list (take it over, or end it with --end)"}},
    RunUpgrade, 0, 1000};
