// The whole engine started and stopped in a network namespace of the test's
// own, under traffic: datagrams of every shape arrive from a second namespace
// (traps, answers with lying item lengths, wrong cookies, TFTP garbage) while
// the test thread reads and changes the lists the way the service handlers
// do. Every well-formed trap must be stored exactly once, EngineStop must end
// every engine thread, and the engine must start again in the same process.
// Under the sanitizer builds this is where the engine's threads meet.
// Needs root and iproute2; skipped otherwise.
#include "engine/agent_table.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/adapters.h"
#include "service/service_layer.h"
#include "engine/wire.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "platform/sync.h"
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t COOKIE = 0x1A2B3C4D;
const uint16_t BASE = 64513;
const char *PC_ADDR = "10.79.1.1";
const char *LAN_ADDR = "10.79.1.2";

bool Shell(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

bool Enter(const std::string &ns)
{
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// A small deterministic generator: the same datagrams on every run.
struct Dice {
    uint32_t s;
    uint32_t Next() { s = s * 1103515245u + 12345u; return s >> 8; }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

std::vector<uint8_t> Header(uint16_t type, uint32_t cookie, uint16_t seq, const uint8_t mac[6])
{
    std::vector<uint8_t> h(HEADER_LEN, 0);
    PutBe16(&h[OFF_PROTO_VER], 2);
    memcpy(&h[OFF_AGENT_MAC], mac, 6);
    PutBe16(&h[OFF_PACKET_TYPE], type);
    PutBe32(&h[OFF_MAGIC_COOKIE], cookie);
    PutBe16(&h[OFF_SEQ_NO], seq);
    return h;
}

std::vector<uint8_t> Trap(int n)
{
    static const uint8_t mac[6] = {2, 0, 0, 0, 0x10, 1};
    std::vector<uint8_t> d = Header(TRAP, COOKIE, 1, mac);
    uint8_t ip[4] = {10, 79, 1, 2};
    d.insert(d.end(), ip, ip + 4);
    std::string text = "trap " + std::to_string(n);
    d.insert(d.end(), text.begin(), text.end());
    d.push_back(0);
    return d;
}

// Anything but a well-formed trap: random bytes, short headers, answers with
// items whose lengths lie, traps with a wrong cookie, TFTP packets.
std::vector<uint8_t> Garbage(Dice &dice, uint16_t *port)
{
    static const uint16_t types[] = {DISCOVER_RSP, SET_RSP, MONITOR_RSP, SET_UNICAST_RSP, UPGRADE_RSP,
                                     LOADER_DISCOVER_RSP, LOADER_SET_RSP, RESTORE_RSP, 0, 77};
    std::vector<uint8_t> d;
    uint8_t mac[6] = {2, 0, 0, 0, 0x20, (uint8_t)dice.Below(8)};
    static const uint16_t offsets[] = {0, 1, 6};   // base, base+1, base+6
    *port = (uint16_t)(BASE + offsets[dice.Below(3)]);
    switch (dice.Below(5)) {
    case 0:
        d.resize(dice.Below(1501));
        for (uint8_t &b : d)
            b = (uint8_t)dice.Next();
        return d;
    case 1:
        d = Header(types[dice.Below(10)], COOKIE, (uint16_t)dice.Below(30), mac);
        d.resize(dice.Below(HEADER_LEN));
        return d;
    case 2:   // a trap the engine must not take
        d = Trap(-1);
        PutBe32(&d[OFF_MAGIC_COOKIE], COOKIE ^ 1);
        PutBe16(&d[OFF_PACKET_TYPE], dice.Below(2) ? TRAP : TRAP_EX);
        return d;
    case 3:   // TFTP: opcodes of every kind, the engine's upgrade list is empty
        *port = TFTP_LOCAL_PORT;
        d.resize(4 + dice.Below(600));
        for (uint8_t &b : d)
            b = (uint8_t)dice.Next();
        PutBe16(&d[0], (uint16_t)dice.Below(7));
        return d;
    default:
        // Small sequence numbers meet the test's own discovery requests.
        d = Header(types[dice.Below(10)], COOKIE, (uint16_t)(1 + dice.Below(30)), mac);
        while (d.size() < MAX_DATAGRAM - 64 && dice.Below(10) != 0) {
            static const uint16_t items[] = {1, 2, 3, 4, 5, 9, 28, 29, 31, 47, 54, 101, 129, 999};
            uint32_t n = dice.Below(5) == 0 ? dice.Below(300) : dice.Below(24);
            uint32_t len = dice.Below(4) == 0 ? dice.Next() & 0xFFFF : n + 4;
            size_t at = d.size();
            d.resize(at + 4 + n);
            PutBe16(&d[at], items[dice.Below(14)]);
            PutBe16(&d[at + 2], (uint16_t)len);
            for (uint32_t i = 0; i < n; i++)
                d[at + 4 + i] = (uint8_t)('a' + dice.Below(26));
        }
        return d;
    }
}

class EngineTraffic : public ::testing::Test {
protected:
    std::string pc, lan, dir, oldCwd;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        if (!Shell("ip -V"))
            GTEST_SKIP() << "iproute2 (ip) is missing";
        std::string id = std::to_string(getpid());
        pc = "vnt-h10-pc-" + id;
        lan = "vnt-h10-lan-" + id;
        if (!Shell("ip netns add " + pc))
            GTEST_SKIP() << "cannot make network namespaces here";
        for (const std::string &s : {
                 "ip netns add " + lan,
                 "ip -n " + pc + " link add pc0 type veth peer name lan0 netns " + lan,
                 "ip -n " + pc + " addr add " + PC_ADDR + "/24 dev pc0",
                 "ip -n " + lan + " addr add " + LAN_ADDR + "/24 dev lan0",
                 "ip -n " + pc + " link set lo up",
                 "ip -n " + lan + " link set lo up",
                 "ip -n " + pc + " link set pc0 up",
                 "ip -n " + lan + " link set lan0 up",
                 "ip -n " + pc + " route add default dev pc0",
                 "ip -n " + lan + " route add default dev lan0",
             })
            ASSERT_TRUE(Shell(s)) << s;
        // The engine reads cfg/define.ecf below the current directory.
        char tmpl[] = "/tmp/engine-traffic-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_EQ(0, mkdir((dir + "/cfg").c_str(), 0755));
        EngineSettings s = {COOKIE, BASE, inet_addr("239.255.255.100"), 1000, 120000};
        std::string bytes = BuildEngineConfigBytes(s);
        FILE *f = fopen((dir + "/cfg/define.ecf").c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        oldCwd = cwd;
        ASSERT_EQ(0, chdir(dir.c_str()));
        usleep(200 * 1000);
    }

    void TearDown() override
    {
        if (!oldCwd.empty() && chdir(oldCwd.c_str()) != 0)
            perror("chdir");
        if (!dir.empty())
            Shell("rm -rf " + dir);
        for (const std::string &ns : {pc, lan})
            if (!ns.empty())
                Shell("ip netns del " + ns);
    }

    // Starts the engine on a thread inside the PC namespace (its threads
    // inherit the namespace) and runs body there; the engine is stopped after.
    void WithEngine(const std::function<void()> &body)
    {
        std::thread t([&] {
            ASSERT_TRUE(Enter(pc));
            AddEngineSubsystems();
            // Every module of the start order, the operation timeout
            // thread and the trap handler included.
            ASSERT_EQ(1, EngineStart());
            body();
            EXPECT_EQ(1, EngineStop());
            EXPECT_EQ(0, ThreadGroupCount(GROUP_ENGINE));
        });
        t.join();
    }

    // Sends on a thread inside the LAN namespace: n datagrams, every
    // trapEvery-th a well-formed trap numbered from firstTrap.
    std::thread Sender(int n, int trapEvery, int firstTrap, std::atomic<bool> *done)
    {
        return std::thread([=] {
            ASSERT_TRUE(Enter(lan));
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(s, 0);
            int one = 1;
            setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
            Dice dice{(uint32_t)firstTrap * 7919u + 1};
            int trap = firstTrap;
            for (int i = 0; i < n; i++) {
                uint16_t port = BASE;
                std::vector<uint8_t> d = i % trapEvery == 0 ? Trap(trap++) : Garbage(dice, &port);
                sockaddr_in to = {};
                to.sin_family = AF_INET;
                to.sin_port = htons(port);
                to.sin_addr.s_addr = dice.Below(8) == 0 ? INADDR_BROADCAST : inet_addr(PC_ADDR);
                sendto(s, d.data(), d.size(), 0, (sockaddr *)&to, sizeof to);
                if (i % 10 == 9)
                    usleep(1000);
            }
            close(s);
            *done = true;
        });
    }
};

bool WaitFor(const std::function<bool()> &cond, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (cond())
            return true;
        usleep(10 * 1000);
    }
    return cond();
}

// Takes traps until count came in or the time is up; counts each text.
void CollectTraps(std::map<std::string, int> *seen, size_t count, int ms)
{
    WaitFor([&] {
        std::vector<TrapRecord> got;
        TakeTraps(got);
        for (const TrapRecord &t : got)
            (*seen)[t.eventText]++;
        return seen->size() >= count;
    }, ms);
}

TEST_F(EngineTraffic, TrafficWhileHandlersReadTheListsThenStopAndStartAgain)
{
    const int total = 1500, every = 5, traps = total / every;
    std::map<std::string, int> seen;
    WithEngine([&] {
        ASSERT_TRUE(WaitFor(AdaptersRefreshed, 5000));
        {
            std::vector<TrapRecord> old;
            TakeTraps(old);
        }
        AgentRecord watched;
        memset(&watched, 0, sizeof watched);
        inet_pton(AF_INET, LAN_ADDR, watched.agentIpAddr);
        ASSERT_EQ(1, AddMonitorEntry(watched));

        std::atomic<bool> done{false};
        std::thread sender = Sender(total, every, 0, &done);
        // What the service handlers do meanwhile, on this thread.
        int turn = 0;
        while (!done) {
            std::vector<TrapRecord> got;
            TakeTraps(got);
            for (const TrapRecord &t : got)
                seen[t.eventText]++;
            std::vector<AgentRecord> agents;
            DiscoverSnapshot(agents);
            MonitorSnapshot snap;
            for (int i = 0; ReadMonitorEntry(i, &snap); i++) {
            }
            if (turn++ % 10 == 0)
                SendDiscoverRequest(DiscoveryCallback, 0);
            usleep(5000);
        }
        sender.join();
        CollectTraps(&seen, traps, 10000);
        DiscoverClear();
    });
    // Each well-formed trap once; nothing from the wrong-cookie ones.
    EXPECT_EQ((size_t)traps, seen.size());
    for (int i = 0; i < traps; i++)
        EXPECT_EQ(1, seen["trap " + std::to_string(i)]) << i;

    // The same process starts the engine again and it still works.
    seen.clear();
    WithEngine([&] {
        ASSERT_TRUE(WaitFor(AdaptersRefreshed, 5000));
        std::atomic<bool> done{false};
        Sender(40, 2, 1000, &done).join();
        CollectTraps(&seen, 20, 10000);
    });
    EXPECT_EQ(20u, seen.size());
    for (int i = 1000; i < 1020; i++)
        EXPECT_EQ(1, seen["trap " + std::to_string(i)]) << i;

    // Stopped while its first adapter refresh may still be running.
    WithEngine([] {});
}

}   // namespace
