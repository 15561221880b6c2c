// switchsim: simulated switch agents for trying and testing the server
// without hardware. Options build the agents, then one loop serves the
// agents' port, their TFTP server, the timers and the control channel.
#include "sim.h"
#include "codec.h"
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

// Builds the simulated agents from command-line options and config files, opens the sockets, then
// runs one poll loop until quit, the end of input or a stop signal. Options first become group
// lines of k=v tokens: the generated population from --count, --ip and the like, one line per
// --agent and one per config-file line. Each line goes through ParseGroup and then BuildGroup,
// which numbers the agents and steps the MAC and address per agent. Once all groups exist, their
// descriptions are saved as the factory state. Serve waits on standard input, the agent, TFTP and
// transfer sockets, then runs the timers.
static const char kUsage[] =
    "usage: switchsim [options]\n"
    "  --count N            generated agents (default 1 unless --agent or --config)\n"
    "  --ip A.B.C.D         address of the first generated agent (10.77.1.100)\n"
    "  --mask A.B.C.D       their netmask (255.255.255.0)\n"
    "  --gateway A.B.C.D    their gateway (the subnet's .254)\n"
    "  --mac XX:XX:..       MAC of the first generated agent (02:00:00:00:00:01)\n"
    "  --set \"k=v ...\"      fields for every generated agent ({n}: agent number)\n"
    "  --agent \"k=v ...\"    one more group: count= ip= mask= gateway= mac= and fields\n"
    "  --config FILE        groups, one per line, same form as --agent; # comments\n"
    "  --cookie HEX         magic cookie (0)\n"
    "  --base-port N        base port (64513); agents listen on base+2\n"
    "  --group A.B.C.D      multicast group (239.255.255.100)\n"
    "  --iface NAME         LAN interface: group membership, answers, addresses\n"
    "  --manage-addrs       add the agents' addresses to --iface, remove them at exit\n"
    "  --store DIR          store received images as DIR/<MAC>.bin\n"
    "  --no-tftp            no TFTP server (another one serves port 69)\n"
    "  --tftp-port N        TFTP server port (69)\n"
    "  --trap-port N        port traps are sent to (the base port)\n"
    "  --seed N             seed of the drop-share dice\n"
    "  --keep-running       do not end when standard input ends (stop with SIGTERM)\n"
    "  --quiet              no diagnostics on standard error\n"
    "Control: one command per line on standard input, one JSON line back; \"help\" lists them.\n";

struct Group {
    uint32_t count;
    uint32_t ip, mask, gateway;     // network order
    // Set once a gateway key is seen; BuildGroup then uses gateway as given instead of
    // DefaultGateway.
    bool gatewaySet;
    uint8_t mac[6];
    // Keys that ParseGroup does not recognise, kept in order for SimApplyTokens to apply to each
    // agent.
    std::vector<std::pair<std::string, std::string>> fields;
};

static uint32_t AddHost(uint32_t ip, uint32_t n) { return htonl(ntohl(ip) + n); }

static void AddMac(uint8_t mac[6], uint32_t n)
{
    // Treats the six bytes as one 48-bit big-endian number, so the addition carries across bytes.
    // For example, 02:00:00:00:00:FF plus 1 gives 02:00:00:00:01:00. Any carry beyond 48 bits is
    // dropped.
    uint64_t v = 0;
    for (int i = 0; i < 6; i++)
        v = (v << 8) | mac[i];
    v += n;
    for (int i = 5; i >= 0; i--, v >>= 8)
        mac[i] = (uint8_t)v;
}

// The subnet's .254, the lab's gateway, when the mask leaves room for it.
static uint32_t DefaultGateway(uint32_t ip, uint32_t mask)
{
    if ((~ntohl(mask)) < 254)
        return 0;
    return htonl((ntohl(ip) & ntohl(mask)) | 254);
}

static int ParseGroup(const std::string &line, Group *g, std::string *err)
{
    std::vector<std::pair<std::string, std::string>> tokens;
    if (!SimParseTokens(line, &tokens, err))
        return 0;
    *g = Group();
    // The defaults are set after tokenizing, so any key in the line overrides them. A line with no
    // keys makes one agent at 10.77.1.100.
    g->count = 1;
    SimParseIp("10.77.1.100", &g->ip);
    SimParseIp("255.255.255.0", &g->mask);
    SimParseMac("02:00:00:00:00:01", g->mac);
    for (auto &kv : tokens) {
        const std::string &k = kv.first, &v = kv.second;
        bool ok = true;
        if (k == "count") {
            char *end;
            unsigned long n = strtoul(v.c_str(), &end, 10);
            // count must be decimal and at most 100000. Zero is accepted and builds no agents.
            ok = !v.empty() && !*end && n <= 100000;
            g->count = (uint32_t)n;
        } else if (k == "ip" || k == "agentIpAddr") {
            ok = SimParseIp(v, &g->ip);
        } else if (k == "mask" || k == "agentNetmask") {
            ok = SimParseIp(v, &g->mask);
        } else if (k == "gateway" || k == "gw" || k == "agentGateway") {
            ok = SimParseIp(v, &g->gateway);
            g->gatewaySet = true;
        } else if (k == "mac") {
            ok = SimParseMac(v, g->mac);
        } else {
            // Any other key is passed on here without being checked.
            g->fields.push_back(kv);
        }
        if (!ok) {
            *err = "bad value for " + k + ": " + v;
            return 0;
        }
    }
    return 1;
}

static int BuildGroup(const Group &g, std::string *err)
{
    // The gateway is worked out once from the group's first address, so every agent in the group
    // shares it.
    uint32_t gw = g.gatewaySet ? g.gateway : DefaultGateway(g.ip, g.mask);
    for (uint32_t i = 0; i < g.count; i++) {
        uint8_t mac[6];
        memcpy(mac, g.mac, 6);
        AddMac(mac, i);
        SimAgent a;
        // Numbers run on across groups: a second group's first agent is numbered one past the last
        // agent built before it.
        uint32_t number = (uint32_t)g_simAgents.size() + 1;
        SimDefaultAgent(&a, number, mac, AddHost(g.ip, i), g.mask, gw);
        int idx = SimAddAgent(a);
        // A negative index means the MAC is already taken, for example when two groups both start
        // at the default 02:00:00:00:00:01.
        if (idx < 0) {
            *err = "MAC " + SimMacText(mac) + " is used twice";
            return 0;
        }
        // Fields are applied to each agent right after it is added. A failure stops the building
        // at that agent.
        if (!SimApplyTokens(idx, g.fields, err))
            return 0;
    }
    return 1;
}

static int ReadConfig(const std::string &path, std::string *err)
{
    std::ifstream in(path);
    if (!in) {
        *err = "cannot read " + path;
        return 0;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        lineNo++;
        // Blank lines and lines whose first non-blank character is # are skipped.
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#')
            continue;
        Group g;
        if (!ParseGroup(line, &g, err) || !BuildGroup(g, err)) {
            *err = path + ":" + std::to_string(lineNo) + ": " + *err;
            return 0;
        }
    }
    return 1;
}

static void Reply(const std::string &line)
{
    std::string out = line + "\n";
    fwrite(out.data(), 1, out.size(), stdout);
    // Flushed after each line so a reader sees each reply as soon as it is written, not when the
    // stdout buffer fills.
    fflush(stdout);
}

static void DrainAgentSocket()
{
    uint8_t buf[SIM_DATAGRAM_MAX];
    uint32_t len, dst;
    sockaddr_in from;
    // A bounded batch per wake-up keeps the control channel answering.
    for (int i = 0; i < 4096; i++) {
        int r = SimNetRecv(SimNetAgentSocket(), buf, sizeof(buf), &len, &from, &dst);
        // A result of 0 means there is nothing more to read. A negative result is counted as a
        // truncated request, and reading goes on.
        if (r == 0)
            return;
        if (r < 0) {
            g_simStats.truncatedRequests++;
            continue;
        }
        SimHandleAgentDatagram(buf, len, from, dst);
    }
}

static void DrainTftpSocket()
{
    uint8_t buf[SIM_DATAGRAM_MAX];
    uint32_t len, dst;
    sockaddr_in from;
    // TFTP reads in batches of 64, and failed reads are skipped without being counted.
    for (int i = 0; i < 64; i++) {
        int r = SimNetRecv(SimNetTftpSocket(), buf, sizeof(buf), &len, &from, &dst);
        if (r == 0)
            return;
        if (r > 0)
            SimHandleTftpRequest(buf, len, from, dst);
    }
}

static int Timeout(uint64_t now)
{
    // The wait lasts at most one second. Negative values from the timer sources are ignored, and
    // the smallest remaining one wins.
    int64_t t = 1000;
    int64_t next[] = {SimNextDelayedMs(now), SimNextTrapMs(now), SimNextUpgradeMs(now)};
    for (int64_t n : next)
        if (n >= 0 && n < t)
            t = n;
    return (int)t;
}

static void Serve(bool keepRunning)
{
    std::string input;
    bool stdinOpen = true, quit = false;
    while (!quit && !SimStopRequested()) {
        // fds is rebuilt on each pass: stdin leaves it once closed, and the transfer sockets are
        // fetched anew. The slot variables record where each fixed socket landed.
        std::vector<int> fds;
        int stdinSlot = -1;
        if (stdinOpen) {
            stdinSlot = (int)fds.size();
            fds.push_back(0);
        }
        int agentSlot = (int)fds.size();
        fds.push_back(SimNetAgentSocket());
        int tftpSlot = -1;
        if (SimNetTftpSocket() >= 0) {
            tftpSlot = (int)fds.size();
            fds.push_back(SimNetTftpSocket());
        }
        // Transfer sockets are appended after the fixed ones, so every index from firstTransfer on
        // is one of them.
        size_t firstTransfer = fds.size();
        SimTransferSockets(&fds);
        std::vector<char> ready;
        SimWait(fds, &ready, Timeout(SimNowMs()));

        if (stdinSlot >= 0 && ready[stdinSlot]) {
            // Lines read before the end of the input are still answered.
            bool open = SimReadStdin(&input);
            size_t nl;
            // Only complete lines are answered, and a partial line waits in input for more. Once
            // quit is set, any lines still buffered go unanswered.
            while (!quit && (nl = input.find('\n')) != std::string::npos) {
                std::string line = input.substr(0, nl);
                input.erase(0, nl + 1);
                Reply(SimControl(line, &quit));
            }
            // At the end of input, the loop stops after this pass unless --keep-running was given.
            // With that option, stdin is simply no longer polled.
            if (!open) {
                stdinOpen = false;
                if (!keepRunning)
                    quit = true;
            }
        }
        if (ready[agentSlot])
            DrainAgentSocket();
        if (tftpSlot >= 0 && ready[tftpSlot])
            DrainTftpSocket();
        for (size_t i = firstTransfer; i < fds.size(); i++)
            if (ready[i])
                SimHandleTransferSocket(fds[i]);
        // The timers run after every wake-up, a plain timeout included, and all three share one
        // clock reading.
        uint64_t now = SimNowMs();
        SimRunDelayed(now);
        SimRunTrapRate(now);
        SimRunUpgradeTimers(now);
    }
}

int main(int argc, char **argv)
{
    g_simConfig.basePort = 64513;
    SimParseIp("239.255.255.100", &g_simConfig.group);
    g_simConfig.tftp = 1;
    g_simConfig.tftpPort = 69;
    bool keepRunning = false, trapPortSet = false;
    std::string population, popFields, err;
    std::vector<std::string> groups, configs;
    bool countGiven = false;

    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        // Takes the next argument and moves i past it. A missing value prints the usage and exits
        // with status 2.
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "switchsim: %s needs a value\n%s", name, kUsage);
                exit(2);
            }
            return argv[++i];
        };
        auto number = [&](const char *name, unsigned long max) -> unsigned long {
            std::string v = value(name);
            char *end;
            // Base 0 also accepts hex or octal, for example 0x40 for 64. A leading 0 therefore
            // means octal.
            unsigned long n = strtoul(v.c_str(), &end, 0);
            if (v.empty() || *end || n > max) {
                fprintf(stderr, "switchsim: bad %s %s\n", name, v.c_str());
                exit(2);
            }
            return n;
        };
        if (opt == "--count") {
            // Population options only collect tokens here, and the group is parsed after all
            // options are read. Because ParseGroup handles the tokens in order, a later --ip
            // replaces an earlier one.
            population += " count=" + std::to_string(number("--count", 100000));
            countGiven = true;
        } else if (opt == "--ip" || opt == "--mask" || opt == "--gateway" || opt == "--mac") {
            population += " " + opt.substr(2) + "=" + value(opt.c_str());
        } else if (opt == "--set") {
            // --set fields are appended after the population keys, so they reach every generated
            // agent. Repeated --set options add up.
            popFields += " " + value("--set");
        } else if (opt == "--agent") {
            groups.push_back(value("--agent"));
        } else if (opt == "--config") {
            configs.push_back(value("--config"));
        } else if (opt == "--cookie") {
            std::string v = value("--cookie");
            char *end;
            // The cookie is read as hex, with or without 0x, and must fit in 32 bits.
            unsigned long long c = strtoull(v.c_str(), &end, 16);
            if (v.empty() || *end || c > 0xFFFFFFFFull) {
                fprintf(stderr, "switchsim: bad cookie %s\n", v.c_str());
                return 2;
            }
            g_simConfig.cookie = (uint32_t)c;
        } else if (opt == "--base-port") {
            // Capped at 65529, so the agents' port, basePort + 2, is at most 65531.
            g_simConfig.basePort = (uint16_t)number("--base-port", 65529);
        } else if (opt == "--group") {
            if (!SimParseIp(value("--group"), &g_simConfig.group)) {
                fprintf(stderr, "switchsim: bad group\n");
                return 2;
            }
        } else if (opt == "--iface") {
            g_simConfig.iface = value("--iface");
        } else if (opt == "--manage-addrs") {
            g_simConfig.manageAddrs = 1;
        } else if (opt == "--store") {
            g_simConfig.storeDir = value("--store");
        } else if (opt == "--no-tftp") {
            g_simConfig.tftp = 0;
        } else if (opt == "--tftp-port") {
            g_simConfig.tftpPort = (uint16_t)number("--tftp-port", 65535);
        } else if (opt == "--trap-port") {
            g_simConfig.trapPort = (uint16_t)number("--trap-port", 65535);
            trapPortSet = true;
        } else if (opt == "--seed") {
            g_simConfig.seed = (uint32_t)number("--seed", 0xFFFFFFFFul);
        } else if (opt == "--keep-running") {
            keepRunning = true;
        } else if (opt == "--quiet") {
            g_simConfig.quiet = 1;
        } else if (opt == "--help" || opt == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            fprintf(stderr, "switchsim: unknown option %s\n%s", opt.c_str(), kUsage);
            return 2;
        }
    }
    // Set after all options are read, so the default follows --base-port even when that option
    // comes later.
    if (!trapPortSet)
        g_simConfig.trapPort = g_simConfig.basePort;
    SimSeedRandom(g_simConfig.seed);

    // The generated population, then the groups, then the config files.
    if (countGiven || (groups.empty() && configs.empty())) {
        Group g;
        if (!ParseGroup(population + popFields, &g, &err) || !BuildGroup(g, &err)) {
            fprintf(stderr, "switchsim: %s\n", err.c_str());
            return 2;
        }
    }
    for (auto &line : groups) {
        Group g;
        if (!ParseGroup(line, &g, &err) || !BuildGroup(g, &err)) {
            fprintf(stderr, "switchsim: --agent: %s\n", err.c_str());
            return 2;
        }
    }
    for (auto &path : configs)
        if (!ReadConfig(path, &err)) {
            fprintf(stderr, "switchsim: %s\n", err.c_str());
            return 2;
        }
    // What the agents are now is what RESTORE_REQ brings back.
    for (auto &a : g_simAgents) {
        // Copied after every group and config file has been built, so the factory state includes
        // their fields. RESTORE_REQ and the restore command return to it.
        a.factory = a.desc;
        a.factoryPassword = a.password;
    }

    if (!g_simConfig.iface.empty()) {
        // An interface name must resolve to a nonzero index, and --manage-addrs without --iface is
        // refused.
        g_simConfig.ifIndex = SimNetIfIndex(g_simConfig.iface);
        if (!g_simConfig.ifIndex) {
            fprintf(stderr, "switchsim: no interface %s\n", g_simConfig.iface.c_str());
            return 2;
        }
    } else if (g_simConfig.manageAddrs) {
        fprintf(stderr, "switchsim: --manage-addrs needs --iface\n");
        return 2;
    }

    SimInstallSignals();
    // Socket failures exit with status 1, while option and setup errors exit with 2.
    if (!SimNetOpenAgentSocket(&err) || (g_simConfig.tftp && !SimNetOpenTftpSocket(&err))) {
        fprintf(stderr, "switchsim: %s\n", err.c_str());
        return 1;
    }
    // Failing to add the agents' addresses is logged but does not stop the run.
    if (!SimClaimAddrs())
        SimLog("switchsim: could not add the agents' addresses to %s", g_simConfig.iface.c_str());
    // The ready line goes out only after the sockets are open and before any control reply. It
    // reports the agents' port as basePort + 2.
    Reply("{\"ready\":true,\"agents\":" + std::to_string(g_simAgents.size()) +
          ",\"port\":" + std::to_string(g_simConfig.basePort + 2) + ",\"tftp\":" +
          (g_simConfig.tftp ? "true" : "false") + ",\"pid\":" + std::to_string(getpid()) + "}");
    Serve(keepRunning);

    // Cleanup runs in this order once Serve returns, whether by quit, the end of input or a stop
    // request.
    SimCloseTransfers();
    SimReleaseAddrs();
    SimNetClose(SimNetTftpSocket());
    SimNetClose(SimNetAgentSocket());
    return 0;
}
