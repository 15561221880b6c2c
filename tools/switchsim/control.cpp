// The control channel: one command per line on standard input, one JSON
// reply per line on standard output. Tests drive the simulator through it.
#include "sim.h"
#include <cstring>
#include <sstream>

// Parses one control line and returns one JSON reply. SimControl splits off the command word with
// Word and handles first the commands that need no agent. For the rest it reads a target and turns
// it into agent indexes with Resolve, then acts on each one. Replies are built by string
// concatenation, with JsonStr for text values, and failures take the form {"ok":false,"error":...}
// through Fail. quit and exit only set the caller's flag.
static std::string Fail(const std::string &why) { return "{\"ok\":false,\"error\":" + JsonStr(why) + "}"; }

static std::string Ok() { return "{\"ok\":true}"; }

// The agents a target names: a MAC, an address, or "all".
static bool Resolve(const std::string &target, std::vector<int> *out, bool allowAll, std::string *err)
{
    out->clear();
    uint8_t mac[6];
    uint32_t ip;
    // "all" expands to every agent only where allowAll is set. Otherwise it falls through to the
    // MAC and address parsing like any other word.
    if (target == "all" && allowAll) {
        for (size_t i = 0; i < g_simAgents.size(); i++)
            out->push_back((int)i);
    } else if (SimParseMac(target, mac)) {
        int idx = SimFindByMac(mac);
        if (idx >= 0)
            out->push_back(idx);
    } else if (SimParseIp(target, &ip)) {
        // An address target stops at the first agent that has it, so it yields at most one index,
        // as a MAC target does.
        for (size_t i = 0; i < g_simAgents.size(); i++)
            if (SimRecIp(g_simAgents[i].desc.agentIpAddr) == ip) {
                out->push_back((int)i);
                break;
            }
    } else {
        *err = "bad target " + target + (allowAll ? " (MAC, address or all)" : " (MAC or address)");
        return false;
    }
    // A well-formed target that matches no agent fails with "no agent". With "all" this happens
    // when there are no agents.
    if (out->empty()) {
        *err = "no agent " + target;
        return false;
    }
    return true;
}

// Splits off the first word; the rest keeps its inner spaces.
static std::string Word(std::string *rest)
{
    // Leading spaces and tabs are skipped, and the whitespace after the word is dropped too, so
    // *rest starts at the next word. For example, "  set  ab  x y" gives "set" and leaves "ab  x
    // y". Blank input gives "" and clears *rest.
    size_t b = rest->find_first_not_of(" \t");
    if (b == std::string::npos) {
        rest->clear();
        return "";
    }
    size_t e = rest->find_first_of(" \t", b);
    std::string w = rest->substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (e == std::string::npos) {
        rest->clear();
    } else {
        size_t next = rest->find_first_not_of(" \t", e);
        *rest = next == std::string::npos ? "" : rest->substr(next);
    }
    return w;
}

static std::string Stats()
{
    const SimStats &s = g_simStats;
    std::string j = "{\"ok\":true,\"agents\":" + std::to_string(g_simAgents.size()) + ",\"requests\":{";
    bool first = true;
    // Request counters 0 to 31 are listed only when nonzero, each keyed by its index as a JSON
    // string, for example "1":3.
    for (int t = 0; t < 32; t++) {
        if (!s.requests[t])
            continue;
        j += (first ? "" : ",") + JsonStr(std::to_string(t)) + ":" + std::to_string(s.requests[t]);
        first = false;
    }
    struct { const char *name; uint64_t v; } counters[] = {
        {"wrongCookieRequests", s.wrongCookieRequests}, {"shortRequests", s.shortRequests},
        {"truncatedRequests", s.truncatedRequests}, {"unknownRequests", s.unknownRequests},
        {"answersSent", s.answersSent}, {"answersDropped", s.answersDropped},
        {"answersDelayed", s.answersDelayed}, {"answersSilenced", s.answersSilenced},
        {"sendErrors", s.sendErrors}, {"trapsSent", s.trapsSent}, {"trapSent", s.trapSent},
        {"trapExSent", s.trapExSent}, {"commandsApplied", s.commandsApplied},
        {"commandsRefused", s.commandsRefused}, {"upgradeRequests", s.upgradeRequests},
        {"tftpWrites", s.tftpWrites}, {"tftpBlocks", s.tftpBlocks}, {"tftpErrorsSent", s.tftpErrorsSent},
        {"imagesStored", s.imagesStored},
    };
    // Closes the requests object. Every named counter then follows at the top level, even when it
    // is zero.
    j += "}";
    for (auto &c : counters)
        j += "," + JsonStr(c.name) + ":" + std::to_string(c.v);
    char rate[32];
    // %g prints the rate compactly, so 2.5 stays 2.5 and 1000000 becomes 1e+06, both valid JSON
    // numbers.
    snprintf(rate, sizeof(rate), "%g", SimTrapRate());
    j += ",\"trapRate\":" + std::string(rate) + ",\"trapKind\":" + JsonStr(SimTrapKindName()) + "}";
    return j;
}

static const char kHelp[] =
    "list | show T | set T field value | off T | on T | every-other T on|off | move T ip | "
    "restore T | trap T text | trapex T text | traprate N [trap|trapex|mixed] | stats | "
    "clear-stats | fields | ping | quit   (T: MAC, address or all)";

std::string SimControl(const std::string &line, bool *quit)
{
    std::string rest = line;
    // Trailing carriage returns and spaces are cut, so a line ending in CRLF parses like a plain
    // one.
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' '))
        rest.pop_back();
    std::string cmd = Word(&rest);
    std::string err;
    std::vector<int> agents;

    // A blank line is answered like ping.
    if (cmd.empty() || cmd == "ping")
        return Ok();
    if (cmd == "help")
        return "{\"ok\":true,\"help\":" + JsonStr(kHelp) + "}";
    if (cmd == "fields")
        return "{\"ok\":true,\"fields\":" + JsonStr(SimFieldNames()) + "}";
    if (cmd == "quit" || cmd == "exit") {
        *quit = true;
        return Ok();
    }
    if (cmd == "list")
        return SimListAgents();
    if (cmd == "stats")
        return Stats();
    if (cmd == "clear-stats") {
        g_simStats = SimStats();
        return Ok();
    }
    if (cmd == "traprate") {
        std::string n = Word(&rest), kind = Word(&rest);
        char *end;
        double rate = strtod(n.c_str(), &end);
        // The whole word must be a number from 0 to 1000000. For example, "5x" fails because end
        // stops at the x.
        if (n.empty() || *end || rate < 0 || rate > 1000000)
            return Fail("traprate takes a number of traps per second");
        // A missing kind means plain traps. The kinds trap, trapex and mixed map to 0, 1 and 2.
        int k = kind.empty() || kind == "trap" ? 0 : kind == "trapex" ? 1 : kind == "mixed" ? 2 : -1;
        if (k < 0)
            return Fail("trap kind is trap, trapex or mixed");
        SimSetTrapRate(rate, k);
        return Ok();
    }

    // Every command below takes a target as its second word; none of the commands above reads one.
    std::string target = Word(&rest);
    // show does not accept "all" and shows only the first agent found.
    if (cmd == "show") {
        if (!Resolve(target, &agents, false, &err))
            return Fail(err);
        return SimShowAgent(agents[0]);
    }
    if (cmd == "set") {
        std::string field = Word(&rest);
        if (field.empty())
            return Fail("set T field value");
        if (!Resolve(target, &agents, true, &err))
            return Fail(err);
        // Fields are set agent by agent, and the first error stops the loop, leaving the earlier
        // agents already changed. The value is the rest of the line with its inner spaces kept.
        for (int idx : agents)
            if (!SimSetField(idx, field, rest, &err))
                return Fail(err);
        return "{\"ok\":true,\"count\":" + std::to_string(agents.size()) + "}";
    }
    if (cmd == "off" || cmd == "on" || cmd == "restore") {
        if (!Resolve(target, &agents, true, &err))
            return Fail(err);
        // off and on only flip the agent's off flag. restore resets each named agent to its
        // factory state.
        for (int idx : agents) {
            if (cmd == "restore")
                SimRestoreFactory(idx);
            else
                g_simAgents[idx].beh.off = cmd == "off";
        }
        return "{\"ok\":true,\"count\":" + std::to_string(agents.size()) + "}";
    }
    if (cmd == "every-other") {
        std::string v = Word(&rest);
        if (v != "on" && v != "off")
            return Fail("every-other T on|off");
        if (!Resolve(target, &agents, true, &err))
            return Fail(err);
        for (int idx : agents) {
            g_simAgents[idx].beh.everyOther = v == "on";
            // The poll counter is reset so the alternation starts from the same point each time
            // the mode is set.
            g_simAgents[idx].monitorPolls = 0;
        }
        return "{\"ok\":true,\"count\":" + std::to_string(agents.size()) + "}";
    }
    if (cmd == "move") {
        uint32_t ip;
        // move takes a single agent, never "all". The note from SimMoveAgent is returned as it is,
        // possibly empty.
        if (!Resolve(target, &agents, false, &err))
            return Fail(err);
        if (!SimParseIp(Word(&rest), &ip))
            return Fail("move T a.b.c.d");
        std::string note;
        SimMoveAgent(agents[0], ip, &note);
        return "{\"ok\":true,\"ip\":" + JsonStr(SimIpText(ip)) + ",\"note\":" + JsonStr(note) + "}";
    }
    if (cmd == "trap" || cmd == "trapex") {
        if (!Resolve(target, &agents, true, &err))
            return Fail(err);
        int sent = 0;
        for (int idx : agents)
            sent += SimSendTrap(idx, rest, cmd == "trapex");
        return "{\"ok\":true,\"sent\":" + std::to_string(sent) + "}";
    }
    return Fail("unknown command " + cmd + "; " + kHelp);
}
