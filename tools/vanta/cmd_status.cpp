// status: what the server holds now, whoever made it: the engine, the
// switches discovered and watched, the upgrade under way and who started it,
// the clients connected (GET /state) and who this client is (GET /session).
#include "cmd_status.h"
#include "http_json.h"
#include "output.h"
#include "text.h"
#include <cstdio>

// Returns the string under key, or "" when j is not an object, lacks the key or holds a non-string
// there. Callers can then test .empty() for "absent or wrong type" and print a partial reply
// without the JSON library throwing.
static std::string Text(const nlohmann::json &j, const char *key)
{
    if (!j.is_object())
        return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Who owns the list, who ended the last one and why, and the last request
// the owner rule refused.
static void PrintUpgradeOwners(const nlohmann::json &up)
{
    // Any of the three may be empty, and an empty one drops its line, or its parenthesis in the
    // case of why.
    std::string owner = Text(up, "owner"), ended = Text(up, "lastEndedBy"), why = Text(up, "lastEndedWhy");
    if (!owner.empty())
        printf("           owned by %s\n", Printable(owner).c_str());
    // With why set this reads "last list ended by X (why)"; with why empty it reads just "last
    // list ended by X".
    if (!ended.empty())
        printf("           last list ended by %s%s%s%s\n", Printable(ended).c_str(), why.empty() ? "" : " (",
               Printable(why).c_str(), why.empty() ? "" : ")");
    // The contains check guards the const operator[], which must not be given a missing key.
    // Otherwise r is a null json, fails is_object, and no refused line prints.
    const nlohmann::json &r = up.is_object() && up.contains("refused") ? up["refused"] : nlohmann::json();
    if (r.is_object())
        printf("           refused: %s from %s (the list is %s's) at %s\n", Printable(Text(r, "what")).c_str(),
               Printable(Text(r, "by")).c_str(), Printable(Text(r, "owner")).c_str(), Text(r, "at").c_str());
}

static void PrintUpgrade(const nlohmann::json &up)
{
    const nlohmann::json &list = up["switches"];
    // An absent or empty list still gets the owner lines, since who ended the last list and what
    // was refused outlive the list itself.
    if (!list.is_array() || list.empty()) {
        printf("Upgrade:   none queued\n");
        PrintUpgradeOwners(up);
        return;
    }
    int running = up.value("running", 0);
    // The plural follows the count: 1 prints "switch", 3 prints "switches".
    printf("Upgrade:   %zu switch%s queued, %d under way", list.size(), list.size() == 1 ? "" : "es", running);
    std::string by = Text(up, "startedBy");
    if (!by.empty())
        printf(", started by %s at %s", Printable(by).c_str(), Text(up, "startedAt").c_str());
    printf("\n           firmware %s (%s, %lld bytes)\n", Printable(Text(up["firmware"], "path")).c_str(),
           Printable(Text(up["firmware"], "type")).c_str(), (long long)up["firmware"].value("size", 0LL));
    std::vector<std::vector<std::string>> rows;
    for (const nlohmann::json &s : list) {
        std::string what = Text(s, "stateText");
        long long size = s.value("fileSize", 0LL), sent = s.value("transmitted", 0LL);
        // A percentage is added only for states 3 to 5 and a known size. For example, 1536000 of
        // 6144000 bytes gives 25%, and the integer division truncates.
        if (size > 0 && s.value("state", 0) >= 3 && s.value("state", 0) <= 5)
            what += " " + std::to_string(sent * 100 / size) + "%";
        if (s.contains("rebootLeftSeconds"))
            what += ", back in about " + std::to_string(s.value("rebootLeftSeconds", 0)) + " s";
        if (s.value("failedCode", 0))
            what += " (code " + std::to_string(s.value("failedCode", 0)) + ")";
        if (s.value("fwUnchanged", false))
            what += ", but the firmware version is unchanged (" + Text(s, "fwAfter") + ")";
        // The leading blank column indents each row under the text that follows the "Upgrade:"
        // label.
        rows.push_back({"          ", Text(s, "macAddr"), Text(s, "ipAddr"), what});
    }
    fputs(TableText(rows).c_str(), stdout);
    PrintUpgradeOwners(up);
}

// Whether what the server watches survives its restart (member storage,
// read tolerantly: a server without it gets no line).
static void PrintStorage(const nlohmann::json &st)
{
    // Each lookup returns silently when its piece is missing or has the wrong type, so a server
    // without storage gets no line.
    auto storage = st.find("storage");
    if (storage == st.end() || !storage->is_object())
        return;
    auto kept = storage->find("kept");
    if (kept == storage->end() || !kept->is_boolean())
        return;
    std::string path = Text(*storage, "path"), why = Text(*storage, "why"), state = Text(*storage, "state");
    // "started empty" (a damaged file moved aside) and the like are worth seeing.
    std::string note = state.empty() || state == "open" ? "" : " (" + Printable(state) + ")";
    // When no path is reported, a generic phrase takes its place.
    if (kept->get<bool>())
        printf("State:     kept in %s%s\n", path.empty() ? "the server's state folder" : Printable(path).c_str(),
               note.c_str());
    else
        printf("State:     NOT kept across a restart%s%s\n", why.empty() ? "" : ": ", Printable(why).c_str());
}

static int RunStatus(Service *svc, const Args &args)
{
    nlohmann::json st;
    // If GET /state fails, GetJson's exit code ends the command and nothing is printed.
    int rc = GetJson(svc, "/state", &st);
    if (rc != EXIT_OK)
        return rc;
    // With --json the whole state page is printed, indented by 2, and no other request is made.
    if (HasOption(args, "json")) {
        printf("%s\n", JsonShown(st, 2).c_str());
        return EXIT_OK;
    }
    const nlohmann::json &engine = st["engine"];
    std::string why = Text(engine, "why");
    std::string by = Text(engine, "startedBy");
    // Only a starter of "server" is called out, as autostart; any other startedBy is not printed
    // here.
    printf("Engine:    %s%s%s%s\n", Text(engine, "state").c_str(), why.empty() ? "" : ": ", why.c_str(),
           by == "server" ? ", started by the server itself (autostart)" : "");
    PrintStorage(st);
    // The restored line appears only when restoredAt is present, and the switch count is
    // pluralised like the upgrade count.
    if (engine.is_object() && engine.contains("restoredAt"))
        printf("Restored:  the watched list, %lld switch%s, at %s\n", engine.value("restoredCount", 0LL),
               engine.value("restoredCount", 0LL) == 1 ? "" : "es", Text(engine, "restoredAt").c_str());
    const nlohmann::json &sw = st["switches"];
    printf("Switches:  %lld discovered, %lld watched (%lld reachable)", sw.value("discovered", 0LL),
           sw.value("watched", 0LL), sw.value("reachable", 0LL));
    // The polling interval is printed only when it is a number.
    if (st.contains("pollingInterval") && st["pollingInterval"].is_number())
        printf(", polled every %lld s", st.value("pollingInterval", 0LL));
    printf("\n");
    PrintUpgrade(st["upgrade"]);
    const nlohmann::json &clients = st["clients"];
    const nlohmann::json &streams = clients["streams"];
    // A missing or non-array streams list counts as 0. The push channel reads "free" unless
    // pushChannel is true.
    printf("Clients:   %zu on the event stream, push channel %s\n", streams.is_array() ? streams.size() : 0,
           clients.value("pushChannel", false) ? "taken by a front end" : "free");
    if (streams.is_array())
        for (const nlohmann::json &c : streams) {
            std::string name = Text(c, "client"), user = Text(c, "user");
            printf("           %s%s%s%s%s since %s\n", name.empty() ? "" : Printable(name).c_str(),
                   name.empty() ? "" : " from ", Text(c, "peer").c_str(), user.empty() ? "" : ", user ",
                   Printable(user).c_str(), Text(c, "since").c_str());
        }
    // Who the server takes this client for: the account and its role, or the
    // local administrator of a trusted loopback.
    nlohmann::json who;
    // /session is asked quietly. If it fails or names no user, the login configured on this client
    // is shown instead. When that is empty too, no Login line prints.
    if (GetJson(svc, "/session", &who, true) == EXIT_OK && !Text(who, "user").empty())
        printf("Login:     %s, %s (this client)\n", Printable(Text(who, "user")).c_str(),
               Printable(Text(who, "role")).c_str());
    else if (!svc->user.empty())
        printf("Login:     %s (this client)\n", Printable(svc->user).c_str());
    const nlohmann::json &counts = st["counts"];
    printf("Counts:    %lld traps, %lld operations done, %lld refused, %lld timed out\n",
           counts.value("traps", 0LL), counts.value("operationsCompleted", 0LL), counts.value("operationsFailed", 0LL),
           counts.value("operationsTimedOut", 0LL));
    // The command succeeds even when /session failed, since only /state is required.
    return EXIT_OK;
}

// The single option, json, takes no value (nullptr) and is read through HasOption in RunStatus.
const Command CMD_STATUS = {
    "status", "[--json]", "print what the server holds now, whoever made it",
    "Prints the engine's state, the switches discovered and watched, the upgrade list with each\n"
    "switch's progress and who started it, the clients on the event stream and the push channel,\n"
    "whether the server keeps its state across a restart, the user this client logs in as, and the\n"
    "trap and operation counters (GET /state). --json prints that page as it is.\n",
    {{"json", nullptr, "the server's state as JSON"}}, RunStatus, 0, 0};
