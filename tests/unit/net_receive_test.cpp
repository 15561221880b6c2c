// Adapters, sockets, receiving and sending on the wire, in network namespaces
// the test makes itself: a PC namespace with two veth adapters (pc0 with two
// addresses, pc1 with one), each facing a LAN namespace where the test's own
// sockets play the agents. The engine's functions run on a thread that has
// entered the PC namespace; the engine itself (EngineStart) is never started.
// Needs root and iproute2; skipped otherwise.
#include "engine/engine.h"
#include "engine/config.h"
#include "engine/packet_queue.h"
#include "engine/list.h"
#include "platform/sync.h"
#include "engine/adapters.h"
#include "engine/arp.h"
#include "engine/igmp.h"
#include "engine/receive.h"
#include "engine/send.h"
#include "engine/routes.h"
#include "engine/wire.h"
#include "platform/net_if.h"
#include "upgrade/scheduler.h"
#include "upgrade/tftp.h"
#include "upgrade/upgrade_thread.h"
#include "platform/files.h"
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint16_t BASE = 64513;
const uint16_t AGENT_PORT = BASE + 2;
const char *GROUP = "239.255.255.100";
const uint8_t PC0_MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
const uint8_t PC1_MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};

uint32_t Ip(const char *text) { return inet_addr(text); }

std::string IpText(uint32_t addr)
{
    struct in_addr a;
    a.s_addr = addr;
    return inet_ntoa(a);
}

bool Shell(const std::string &cmd)
{
    std::string quiet = cmd + " >/dev/null 2>&1";
    return system(quiet.c_str()) == 0;
}

std::string Capture(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), f))
        out += buf;
    pclose(f);
    return out;
}

// A datagram of the agent protocol with a tag in seq_no and after the header.
std::vector<uint8_t> Datagram(uint16_t type, uint16_t tag, size_t len = 64)
{
    std::vector<uint8_t> d(len < HEADER_LEN + 4 ? HEADER_LEN + 4 : len, 0);
    PutBe16(&d[0], 2);
    PutBe16(&d[OFF_PACKET_TYPE], type);
    PutBe16(&d[OFF_SEQ_NO], tag);
    PutBe32(&d[HEADER_LEN], 0xC0DE0000u | tag);
    return d;
}

// A socket of a simulated agent, made in whichever namespace the calling
// thread is in.
int AgentSocket(uint32_t bindAddr, uint16_t port, const char *ifName)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    if (ifName) {
        struct ip_mreqn m;
        memset(&m, 0, sizeof(m));
        m.imr_ifindex = (int)if_nametoindex(ifName);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof(m));
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = bindAddr;
    sa.sin_port = htons(port);
    if (bind(s, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void JoinGroup(int s, const char *ifName)
{
    struct ip_mreqn m;
    memset(&m, 0, sizeof(m));
    m.imr_multiaddr.s_addr = Ip(GROUP);
    m.imr_ifindex = (int)if_nametoindex(ifName);
    setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
}

bool SendFrom(int s, const std::vector<uint8_t> &d, uint32_t addr, uint16_t port)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    return sendto(s, d.data(), d.size(), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)d.size();
}

struct Got {
    std::vector<uint8_t> data;
    uint32_t fromAddr;
    uint16_t fromPort;
};

// Everything that arrives on s within the quiet period.
std::vector<Got> Collect(int s, int quietMs = 300)
{
    std::vector<Got> out;
    struct pollfd p = {s, POLLIN, 0};
    while (poll(&p, 1, quietMs) > 0) {
        uint8_t buf[2048];
        struct sockaddr_in from;
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(s, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl);
        if (n < 0)
            break;
        out.push_back(Got{std::vector<uint8_t>(buf, buf + n), from.sin_addr.s_addr, ntohs(from.sin_port)});
    }
    return out;
}

std::vector<ReceivedPacket *> TakeAll(ListLink *queue)
{
    std::vector<ReceivedPacket *> v;
    while (ListLink *l = ListTakeFirst(queue))
        v.push_back((ReceivedPacket *)l);
    return v;
}

void FreeAll(std::vector<ReceivedPacket *> &v)
{
    for (ReceivedPacket *p : v)
        free(p);
    v.clear();
}

// Runs ReceiveThread's turns until three in a row queue nothing.
void Pump()
{
    for (int idle = 0; idle < 3;)
        idle = ReceiveOnce(100) ? 0 : idle + 1;
}

int CountList(ListLink *head)
{
    int n = 0;
    LIST_FOR_EACH(l, head)
        n++;
    return n;
}

InterfaceEntry *FindIf(const char *name)
{
    LIST_FOR_EACH(l, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        if (ifc->index == if_nametoindex(name))
            return ifc;
    }
    return nullptr;
}

SocketSet *FindSet(InterfaceEntry *ifc, const char *addr)
{
    LIST_FOR_EACH(l, &ifc->setList)
        if (((SocketSet *)l)->addr == Ip(addr))
            return (SocketSet *)l;
    return nullptr;
}

static int Keep(ReceivedPacket *) { return 1; }

// The routes the engine and its subsystems set when it starts, for the
// packet types these tests send, with the TFTP sockets' datagrams going to
// tftp; the packets queued for PacketProcessThread stay in g_recvQueue.
static void SetTestRoutes(PacketHandler tftp)
{
    ClearPacketRoutes();
    AddPacketRoute({true, ANY_PACKET_TYPE, ROUTE_ON_RECEIVE, tftp, nullptr});
    AddPacketRoute({false, UPGRADE_RSP, ROUTE_HANDOVER, nullptr, QueueUpgradePackets});
    AddPacketRoute({false, DISCOVER_RSP, ROUTE_HANDOVER, nullptr, QueueUpgradePackets});
    for (uint16_t type : {DISCOVER_RSP, SET_RSP, TRAP})
        AddPacketRoute({false, type, ROUTE_PROCESS, Keep, nullptr});
}

class NetNamespaces : public ::testing::Test {
protected:
    std::string pc, lanA, lanB;

    static void SetUpTestSuite()
    {
        if (!g_recvQueueEvent) {
            EventCreate(&g_recvQueueEvent);
            OpenUpgradeQueue();
        }
        SetTestRoutes(HandleTftpPacket);
        SetEngineSettings({EngineMagicCookie(), BASE, Ip(GROUP), EnginePollingIntervalMs(), EngineIgmpIntervalMs()});
        SetEngineAgentPort(AGENT_PORT);
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        if (!Shell("ip -V"))
            GTEST_SKIP() << "iproute2 (ip) is missing";
        std::string id = std::to_string(getpid());
        pc = "vnt-h5-pc-" + id;
        lanA = "vnt-h5-a-" + id;
        lanB = "vnt-h5-b-" + id;
        if (!Shell("ip netns add " + pc))
            GTEST_SKIP() << "cannot make network namespaces here";
        const std::vector<std::string> steps = {
            "ip netns add " + lanA,
            "ip netns add " + lanB,
            "ip -n " + pc + " link add pc0 address 02:00:5e:10:00:01 type veth peer name lan0 address 02:00:5e:10:00:a1 netns " + lanA,
            "ip -n " + pc + " link add pc1 address 02:00:5e:10:00:02 type veth peer name lan0 address 02:00:5e:10:00:b1 netns " + lanB,
            "ip -n " + pc + " addr add 10.77.1.1/24 dev pc0",
            "ip -n " + pc + " addr add 10.77.2.1/24 dev pc0",
            "ip -n " + pc + " addr add 10.78.1.1/24 dev pc1",
            "ip -n " + lanA + " addr add 10.77.1.2/24 dev lan0",
            "ip -n " + lanA + " addr add 10.77.2.2/24 dev lan0",
            "ip -n " + lanB + " addr add 10.78.1.2/24 dev lan0",
            // An agent on none of the PC's subnets, reached through lan A.
            "ip -n " + lanA + " addr add 10.99.0.5/32 dev lo",
            "ip -n " + pc + " link set lo up",
            "ip -n " + lanA + " link set lo up",
            "ip -n " + lanB + " link set lo up",
            "ip -n " + pc + " link set pc0 up",
            "ip -n " + pc + " link set pc1 up",
            "ip -n " + lanA + " link set lan0 up",
            "ip -n " + lanB + " link set lan0 up",
            "ip -n " + pc + " route add default via 10.77.1.2 dev pc0",
            "ip -n " + lanA + " route add default dev lan0",
            "ip -n " + lanB + " route add default dev lan0",
        };
        for (const std::string &s : steps)
            ASSERT_TRUE(Shell(s)) << s;
        // Let duplicate address detection and link state settle.
        usleep(200 * 1000);
    }

    void TearDown() override
    {
        for (const std::string &ns : {pc, lanA, lanB})
            if (!ns.empty())
                Shell("ip netns del " + ns);
    }

    static bool Enter(const std::string &ns)
    {
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok;
    }

    // Runs body on a thread inside the namespaces: setup(lan) runs in each LAN
    // namespace first (to make the agents' sockets there), then body in the PC
    // namespace. Threads started from body inherit its namespace.
    void InPc(const std::function<void(const std::string &)> &setup, const std::function<void()> &body)
    {
        std::thread t([&] {
            for (const std::string &ns : {lanA, lanB}) {
                ASSERT_TRUE(Enter(ns)) << ns;
                setup(ns);
            }
            ASSERT_TRUE(Enter(pc));
            // Guard against running the engine's sockets anywhere else.
            std::vector<NetAdapter> adapters;
            ASSERT_TRUE(NetListAdapters(&adapters));
            std::set<std::string> names;
            for (const NetAdapter &a : adapters)
                names.insert(a.name);
            ASSERT_EQ(names, (std::set<std::string>{"pc0", "pc1"}));
            body();
            FreeNetLists();
            std::vector<ReceivedPacket *> rest = TakeAll(&g_recvQueue);
            FreeAll(rest);
            rest = TakeUpgradeQueue();
            FreeAll(rest);
        });
        t.join();
    }
};

// The agents' sockets in the two LAN namespaces.
struct Agents {
    int a1 = -1, a2 = -1, b1 = -1;   // senders bound to 10.77.1.2, 10.77.2.2, 10.78.1.2
    int ra = -1, rb = -1;            // receivers on the agents' port, in the group
    int raTftp = -1;                 // TFTP server side on 10.77.1.2:6969
    int rawA = -1;                   // IGMP seen on lan A
    void Make(const std::string &ns, bool isA)
    {
        if (isA) {
            a1 = AgentSocket(Ip("10.77.1.2"), 0, "lan0");
            a2 = AgentSocket(Ip("10.77.2.2"), 0, "lan0");
            ra = AgentSocket(0, AGENT_PORT, nullptr);
            JoinGroup(ra, "lan0");
            raTftp = AgentSocket(Ip("10.77.1.2"), 6969, nullptr);
            rawA = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
        } else {
            b1 = AgentSocket(Ip("10.78.1.2"), 0, "lan0");
            rb = AgentSocket(0, AGENT_PORT, nullptr);
            JoinGroup(rb, "lan0");
        }
    }
    ~Agents()
    {
        for (int s : {a1, a2, b1, ra, rb, raTftp, rawA})
            if (s >= 0)
                close(s);
    }
};

TEST_F(NetNamespaces, RefreshOpensFourSocketsPerAddressAndThreePerInterface)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        ASSERT_EQ(CountList(&g_interfaceList), 2);
        InterfaceEntry *if0 = FindIf("pc0"), *if1 = FindIf("pc1");
        ASSERT_TRUE(if0 && if1);
        EXPECT_EQ(memcmp(if0->mac, PC0_MAC, 6), 0);
        EXPECT_EQ(memcmp(if1->mac, PC1_MAC, 6), 0);
        EXPECT_EQ(CountList(&if0->setList), 2);
        EXPECT_EQ(CountList(&if1->setList), 1);
        SocketSet *s1 = FindSet(if0, "10.77.1.1");
        ASSERT_TRUE(s1 && FindSet(if0, "10.77.2.1") && FindSet(if1, "10.78.1.1"));
        EXPECT_EQ(s1->mask, Ip("255.255.255.0"));
        for (InterfaceEntry *ifc : {if0, if1}) {
            for (int i = 0; i < IF_RECV_COUNT; i++)
                EXPECT_GE(ifc->recvSock[i], 0);
            LIST_FOR_EACH(l, &ifc->setList) {
                SocketSet *set = (SocketSet *)l;
                EXPECT_GE(set->cmdSock, 0);
                EXPECT_GE(set->tftpSock, 0);
                EXPECT_GE(set->mcastSock, 0);
                EXPECT_GE(set->bcastSock, 0);
                EXPECT_EQ(set->cmdKind, (uint32_t)KIND_COMMAND);
                EXPECT_EQ(set->tftpKind, (uint32_t)KIND_TFTP);
                EXPECT_EQ(set->mcastKind, (uint32_t)KIND_MULTICAST);
                EXPECT_EQ(set->bcastKind, (uint32_t)KIND_BROADCAST);
            }
        }
        // 4 per address, 3 per interface, each with exactly one entry.
        EXPECT_EQ(CountList(&g_socketList), 3 * 4 + 2 * 3);
        std::set<int> seen;
        LIST_FOR_EACH(l, &g_socketList) {
            EXPECT_TRUE(seen.insert(((SocketEntry *)l)->sock).second);
        }

        // Receive buffers sized for a burst of answers.
        int rcvbuf = 0;
        socklen_t len = sizeof(rcvbuf);
        getsockopt(s1->bcastSock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
        EXPECT_GE(rcvbuf, 16 << 20);

        // A second refresh with nothing changed keeps every socket.
        int before = s1->bcastSock;
        RefreshAdapters();
        EXPECT_EQ(FindIf("pc0"), if0);
        EXPECT_EQ(FindSet(if0, "10.77.1.1"), s1);
        EXPECT_EQ(s1->bcastSock, before);
        EXPECT_EQ(CountList(&g_socketList), 18);
    });
}

// Every way an agent may answer, on every receive port, arrives exactly once.
TEST_F(NetNamespaces, EveryAnswerModeArrivesExactlyOnce)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        struct Case {
            int sock;
            const char *dest;
            const char *from;
            const char *label;
        };
        const std::vector<Case> modes = {
            {ag.a1, "10.77.1.1", "10.77.1.2", "unicast, first address"},
            {ag.a2, "10.77.2.1", "10.77.2.2", "unicast, second address"},
            {ag.b1, "10.78.1.1", "10.78.1.2", "unicast, second adapter"},
            {ag.a1, "255.255.255.255", "10.77.1.2", "limited broadcast, adapter A"},
            {ag.b1, "255.255.255.255", "10.78.1.2", "limited broadcast, adapter B"},
            {ag.a1, "10.77.1.255", "10.77.1.2", "subnet broadcast, first address"},
            {ag.a2, "10.77.2.255", "10.77.2.2", "subnet broadcast, second address"},
            {ag.b1, "10.78.1.255", "10.78.1.2", "subnet broadcast, adapter B"},
            {ag.a1, GROUP, "10.77.1.2", "group, adapter A"},
            {ag.b1, GROUP, "10.78.1.2", "group, adapter B"},
        };
        const uint16_t ports[] = {BASE, BASE + 1, BASE + 6};
        std::map<uint16_t, std::string> labels;
        std::map<uint16_t, uint32_t> senders;
        uint16_t tag = 100;
        for (const Case &c : modes)
            for (uint16_t port : ports) {
                ASSERT_TRUE(SendFrom(c.sock, Datagram(SET_RSP, tag), Ip(c.dest), port)) << c.label;
                labels[tag] = std::string(c.label) + ", port " + std::to_string(port);
                senders[tag] = Ip(c.from);
                tag++;
            }
        // Not a port of the engine: nothing.
        SendFrom(ag.a1, Datagram(SET_RSP, 999), Ip("255.255.255.255"), AGENT_PORT);
        Pump();
        std::vector<ReceivedPacket *> got = TakeAll(&g_recvQueue);
        std::map<uint16_t, int> count;
        for (ReceivedPacket *p : got) {
            count[p->seqNo]++;
            EXPECT_EQ(p->packetType, SET_RSP);
            EXPECT_EQ(p->length, 64u);
            EXPECT_EQ(p->isTftp, 0u);
            if (senders.count(p->seqNo)) {
                EXPECT_EQ(IpText(p->from.sin_addr.s_addr), IpText(senders[p->seqNo])) << labels[p->seqNo];
            }
        }
        for (const auto &l : labels)
            EXPECT_EQ(count[l.first], 1) << l.second;
        EXPECT_EQ(count[999], 0);
        EXPECT_TRUE(TakeUpgradeQueue().empty());
        FreeAll(got);
    });
}

// Type 2 goes to both queues (the copy is its own block), type 11 only to
// the upgrade queue, anything on the TFTP port straight to the TFTP handler.
static std::vector<ReceivedPacket> s_tftpSeen;
static int RecordTftp(ReceivedPacket *p)
{
    s_tftpSeen.push_back(*p);
    return 1;
}
TEST_F(NetNamespaces, PacketsReachTheirQueues)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        s_tftpSeen.clear();
        SetTestRoutes(RecordTftp);
        ASSERT_TRUE(SendFrom(ag.a1, Datagram(DISCOVER_RSP, 1), Ip("10.77.1.1"), BASE));
        ASSERT_TRUE(SendFrom(ag.a1, Datagram(UPGRADE_RSP, 2), Ip("10.77.1.1"), BASE + 1));
        ASSERT_TRUE(SendFrom(ag.a1, Datagram(TRAP, 3), Ip("255.255.255.255"), BASE));
        // A TFTP acknowledgement whose bytes happen to look like a type-2 header.
        ASSERT_TRUE(SendFrom(ag.a1, Datagram(DISCOVER_RSP, 4), Ip("10.77.1.1"), TFTP_LOCAL_PORT));
        Pump();
        std::vector<ReceivedPacket *> recv = TakeAll(&g_recvQueue);
        std::vector<ReceivedPacket *> upg = TakeUpgradeQueue();
        std::multiset<uint16_t> recvTags, upgTags;
        for (ReceivedPacket *p : recv)
            recvTags.insert(GetBe16(p->data + OFF_SEQ_NO));
        for (ReceivedPacket *p : upg)
            upgTags.insert(GetBe16(p->data + OFF_SEQ_NO));
        EXPECT_EQ(recvTags, (std::multiset<uint16_t>{1, 3}));
        EXPECT_EQ(upgTags, (std::multiset<uint16_t>{1, 2}));
        ASSERT_EQ(s_tftpSeen.size(), 1u);
        EXPECT_EQ(GetBe16(s_tftpSeen[0].data + OFF_SEQ_NO), 4);
        EXPECT_EQ(s_tftpSeen[0].isTftp, 1u);
        EXPECT_EQ(s_tftpSeen[0].packetType, 0) << "no header fields from a TFTP socket";
        EXPECT_EQ(s_tftpSeen[0].seqNo, 0);
        EXPECT_EQ(s_tftpSeen[0].length, 64u);
        SetTestRoutes(HandleTftpPacket);
        ReceivedPacket *orig = nullptr, *copy = nullptr;
        for (ReceivedPacket *p : recv)
            if (p->seqNo == 1)
                orig = p;
        for (ReceivedPacket *p : upg) {
            EXPECT_EQ(p->isTftp, 0u);
            if (p->packetType == DISCOVER_RSP)
                copy = p;
        }
        ASSERT_TRUE(orig && copy);
        EXPECT_NE(orig, copy);
        EXPECT_EQ(orig->length, copy->length);
        EXPECT_EQ(memcmp(orig->data, copy->data, orig->length), 0);
        EXPECT_EQ(orig->recvTick, copy->recvTick);
        EXPECT_EQ(orig->from.sin_addr.s_addr, copy->from.sin_addr.s_addr);
        FreeAll(recv);
        FreeAll(upg);
    });
}

// An empty or oversized datagram is dropped and the socket keeps working,
// both on an address socket (unicast) and on an interface socket (broadcast).
TEST_F(NetNamespaces, EmptyAndOversizedDatagramsKeepTheSocket)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        s_tftpSeen.clear();
        SetTestRoutes(RecordTftp);
        std::vector<uint8_t> empty;
        std::vector<uint8_t> huge = Datagram(SET_RSP, 7, 2000);
        const char *dests[] = {"10.77.1.1", "255.255.255.255"};
        const uint16_t ports[] = {BASE, BASE + 1, BASE + 6, TFTP_LOCAL_PORT};
        for (const char *d : dests)
            for (uint16_t port : ports) {
                if (port == TFTP_LOCAL_PORT && d[0] == '2')
                    continue;
                struct sockaddr_in to;
                memset(&to, 0, sizeof(to));
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = Ip(d);
                to.sin_port = htons(port);
                ASSERT_EQ(sendto(ag.a1, "", 0, 0, (struct sockaddr *)&to, sizeof(to)), 0);
                ASSERT_TRUE(SendFrom(ag.a1, huge, Ip(d), port));
            }
        Pump();
        EXPECT_TRUE(ListEmpty(&g_recvQueue));
        EXPECT_TRUE(TakeUpgradeQueue().empty());
        EXPECT_TRUE(s_tftpSeen.empty());
        LIST_FOR_EACH(l, &g_socketList) {
            EXPECT_EQ(((SocketEntry *)l)->dropped, 0u);
        }
        RefreshAdapters();
        EXPECT_EQ(CountList(&g_socketList), 18);
        uint16_t tag = 10;
        for (const char *d : dests)
            for (uint16_t port : ports) {
                if (!(port == TFTP_LOCAL_PORT && d[0] == '2')) {
                    ASSERT_TRUE(SendFrom(ag.a1, Datagram(SET_RSP, tag++), Ip(d), port));
                }
            }
        Pump();
        std::vector<ReceivedPacket *> recv = TakeAll(&g_recvQueue);
        std::vector<ReceivedPacket *> upg = TakeUpgradeQueue();
        EXPECT_EQ(recv.size(), 6u);
        EXPECT_EQ(upg.size(), 0u);
        EXPECT_EQ(s_tftpSeen.size(), 1u);
        SetTestRoutes(HandleTftpPacket);
        FreeAll(recv);
        FreeAll(upg);
    });
}

// A burst of 10,000 answers waits in the receive buffer while nobody reads.
TEST_F(NetNamespaces, BurstOfTenThousandIsNotLost)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        const int N = 10000;
        // Half by unicast to an address socket, half by broadcast to an interface socket.
        for (int i = 0; i < N; i++) {
            const char *dest = i % 2 ? "255.255.255.255" : "10.77.1.1";
            ASSERT_TRUE(SendFrom(ag.a1, Datagram(SET_RSP, (uint16_t)i, 400), Ip(dest), BASE));
        }
        Pump();
        std::vector<ReceivedPacket *> recv = TakeAll(&g_recvQueue);
        std::vector<char> seen(N, 0);
        for (ReceivedPacket *p : recv)
            if (p->seqNo < N)
                seen[p->seqNo]++;
        int once = 0;
        for (char c : seen)
            once += c == 1;
        EXPECT_EQ((int)recv.size(), N);
        EXPECT_EQ(once, N);
        FreeAll(recv);
    });
}

// A lone transfer is followed in lock-step (the TFTP socket read alone, turn
// after turn), but a datagram on another socket is read within a bounded
// number of turns even while acknowledgements keep coming without a pause,
// and the transfer's datagrams are each handled once, in order. Every
// datagram is in its receive buffer before the turns run, so the count of
// turns is exact whatever the machine's load.
TEST_F(NetNamespaces, LockStepLooksAtTheOtherSocketsWithinBoundedTurns)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        s_tftpSeen.clear();
        SetTestRoutes(RecordTftp);
        const uint32_t pc = Ip("10.77.1.1");
        // One acknowledgement per turn, alone: the thread settles on the socket.
        uint16_t tag = 0;
        for (int i = 0; i < 12; i++) {
            ASSERT_TRUE(SendFrom(ag.a1, Datagram(DISCOVER_RSP, tag++), pc, TFTP_LOCAL_PORT));
            usleep(2000);
            ASSERT_EQ(ReceiveOnce(100), 1) << "turn " << i;
        }
        // A long run of acknowledgements that are already there, and one answer
        // on the address socket.
        const int RUN = 150;
        for (int i = 0; i < RUN; i++)
            ASSERT_TRUE(SendFrom(ag.a1, Datagram(DISCOVER_RSP, tag++), pc, TFTP_LOCAL_PORT));
        ASSERT_TRUE(SendFrom(ag.a1, Datagram(SET_RSP, 7), pc, BASE));
        usleep(100 * 1000);
        size_t before = s_tftpSeen.size(), seenAt = 0;
        for (int turn = 0; turn < RUN + 10 && !seenAt; turn++) {
            ReceiveOnce(100);
            if (!ListEmpty(&g_recvQueue))
                seenAt = s_tftpSeen.size() - before;
        }
        EXPECT_GT(seenAt, 1u) << "the transfer was not followed in lock-step";
        EXPECT_LT(seenAt, 64u) << "the other socket waited for the transfer";
        Pump();
        ASSERT_EQ(s_tftpSeen.size(), (size_t)tag);
        for (uint16_t i = 0; i < tag; i++)
            ASSERT_EQ(GetBe16(s_tftpSeen[i].data + OFF_SEQ_NO), i);
        std::vector<ReceivedPacket *> recv = TakeAll(&g_recvQueue);
        ASSERT_EQ(recv.size(), 1u);
        EXPECT_EQ(recv[0]->seqNo, 7);
        FreeAll(recv);
        SetTestRoutes(HandleTftpPacket);
    });
}

// Requests leave from every address of the right adapter, each copy naming
// its adapter's MAC in sender_mac.
TEST_F(NetNamespaces, SendOperations)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        auto check = [&](int sock, uint16_t fromPort, std::multiset<std::string> froms, const uint8_t *mac,
                         const char *what) {
            std::vector<Got> got = Collect(sock);
            std::multiset<std::string> seen;
            for (const Got &g : got) {
                seen.insert(IpText(g.fromAddr));
                EXPECT_EQ(g.fromPort, fromPort) << what;
                ASSERT_EQ(g.data.size(), HEADER_LEN) << what;
                if (mac) {
                    EXPECT_EQ(memcmp(&g.data[OFF_SENDER_MAC], mac, 6), 0) << what << " from " << IpText(g.fromAddr);
                }
            }
            EXPECT_EQ(seen, froms) << what;
        };
        uint8_t req[HEADER_LEN];
        BuildRequestHeader(DISCOVER_REQ, req);

        EXPECT_EQ(SendBroadcast(req, sizeof(req)), 1);
        check(ag.ra, BASE, {"10.77.1.1", "10.77.2.1"}, PC0_MAC, "broadcast on A");
        check(ag.rb, BASE, {"10.78.1.1"}, PC1_MAC, "broadcast on B");

        EXPECT_EQ(SendMulticast(req, sizeof(req)), 1);
        check(ag.ra, BASE + 6, {"10.77.1.1", "10.77.2.1"}, PC0_MAC, "multicast on A");
        check(ag.rb, BASE + 6, {"10.78.1.1"}, PC1_MAC, "multicast on B");

        EXPECT_EQ(SendToAll(req, sizeof(req)), 1);
        EXPECT_EQ(Collect(ag.ra).size(), 4u);
        EXPECT_EQ(Collect(ag.rb).size(), 2u);

        EXPECT_EQ(SendToAgent(Ip("10.77.2.2"), req, sizeof(req)), 1);
        check(ag.ra, BASE + 1, {"10.77.2.1"}, PC0_MAC, "to an agent on the second address's subnet");
        check(ag.rb, BASE + 1, {}, nullptr, "nothing on B");
        EXPECT_EQ(SendToAgent(Ip("10.78.1.2"), req, sizeof(req)), 1);
        check(ag.rb, BASE + 1, {"10.78.1.1"}, PC1_MAC, "to an agent on B");

        // On none of the subnets: from every command socket (routed via A).
        EXPECT_EQ(SendToAgent(Ip("10.99.0.5"), req, sizeof(req)), 1);
        std::vector<Got> got = Collect(ag.ra);
        std::map<std::string, std::vector<uint8_t>> byFrom;
        for (const Got &g : got)
            byFrom[IpText(g.fromAddr)] = g.data;
        ASSERT_EQ(byFrom.size(), 3u);
        EXPECT_EQ(memcmp(&byFrom["10.77.1.1"][OFF_SENDER_MAC], PC0_MAC, 6), 0);
        EXPECT_EQ(memcmp(&byFrom["10.78.1.1"][OFF_SENDER_MAC], PC1_MAC, 6), 0);

        // TFTP: by subnet, with the longer of the set's mask and the agents' mask.
        const uint8_t block[4] = {0, 3, 0, 1};
        struct {
            const char *agentMask;
            size_t expected;
        } tftp[] = {{"0.0.0.0", 1}, {"255.255.0.0", 1}, {"255.255.255.255", 3}};
        for (const auto &t : tftp) {
            EXPECT_EQ(SendTftp(Ip("10.77.1.2"), Ip(t.agentMask), htons(6969), block, sizeof(block)), 1);
            std::vector<Got> g = Collect(ag.raTftp);
            EXPECT_EQ(g.size(), t.expected) << "agent mask " << t.agentMask;
            for (const Got &x : g) {
                EXPECT_EQ(x.fromPort, TFTP_LOCAL_PORT);
                EXPECT_EQ(x.data, std::vector<uint8_t>(block, block + 4)) << "TFTP bytes untouched";
            }
            if (t.expected == 1 && !g.empty()) {
                EXPECT_EQ(IpText(g[0].fromAddr), "10.77.1.1");
            }
        }

        // A socket whose send fails (here the first TFTP socket swapped for
        // a descriptor that is no socket) does not silence the others.
        SocketSet *first = (SocketSet *)((InterfaceEntry *)g_interfaceList.next)->setList.next;
        int good = first->tftpSock;
        int notSocket = open("/dev/null", O_WRONLY);
        ASSERT_GE(notSocket, 0);
        first->tftpSock = notSocket;
        EXPECT_EQ(SendTftp(Ip("10.77.1.2"), Ip("255.255.255.255"), htons(6969), block, sizeof(block)), 1);
        first->tftpSock = good;
        close(notSocket);
        std::vector<Got> rest = Collect(ag.raTftp);
        std::set<std::string> froms;
        for (const Got &x : rest)
            froms.insert(IpText(x.fromAddr));
        EXPECT_EQ(rest.size(), 2u) << "every socket after the failed one sends";
        EXPECT_EQ(froms.count(IpText(first->addr)), 0u);
    });
}

// An adapter whose address changes keeps its interface: the old address's
// sockets close, new ones are bound to the new address. A socket that
// ReceiveThread gave up on is closed by the next refresh and its field
// cleared, and stays closed. An adapter that goes down loses its interface.
TEST_F(NetNamespaces, RefreshFollowsTheSystem)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        InterfaceEntry *if0 = FindIf("pc0");
        ASSERT_TRUE(if0);
        SocketSet *kept = FindSet(if0, "10.77.1.1");
        int keptSock = kept->bcastSock;
        int recvSock = if0->recvSock[IF_RECV_BASE];

        ASSERT_TRUE(Shell("ip -n " + pc + " addr del 10.77.2.1/24 dev pc0"));
        ASSERT_TRUE(Shell("ip -n " + pc + " addr add 10.77.3.1/24 dev pc0"));
        ASSERT_TRUE(Shell("ip -n " + lanA + " addr add 10.77.3.2/24 dev lan0"));
        RefreshAdapters();
        EXPECT_EQ(FindIf("pc0"), if0);
        EXPECT_EQ(FindSet(if0, "10.77.1.1"), kept);
        EXPECT_EQ(kept->bcastSock, keptSock);
        EXPECT_EQ(if0->recvSock[IF_RECV_BASE], recvSock);
        EXPECT_EQ(FindSet(if0, "10.77.2.1"), nullptr);
        SocketSet *fresh = FindSet(if0, "10.77.3.1");
        ASSERT_TRUE(fresh);
        EXPECT_GE(fresh->cmdSock, 0);
        EXPECT_EQ(CountList(&g_socketList), 18);
        ASSERT_TRUE(SendFrom(ag.a1, Datagram(SET_RSP, 42), Ip("10.77.3.1"), BASE + 1));
        Pump();
        std::vector<ReceivedPacket *> recv = TakeAll(&g_recvQueue);
        ASSERT_EQ(recv.size(), 1u);
        EXPECT_EQ(recv[0]->seqNo, 42);
        FreeAll(recv);

        // ReceiveThread gives up on pc1's command socket.
        InterfaceEntry *if1 = FindIf("pc1");
        SocketSet *setB = FindSet(if1, "10.78.1.1");
        LIST_FOR_EACH(l, &g_socketList) {
            SocketEntry *e = (SocketEntry *)l;
            if (e->owner == &setB->cmdSock)
                e->dropped = 1;
        }
        RefreshAdapters();
        EXPECT_EQ(setB->cmdSock, NET_NO_SOCKET);
        EXPECT_EQ(CountList(&g_socketList), 17);
        uint8_t req[HEADER_LEN];
        BuildRequestHeader(SET_UNICAST_REQ, req);
        EXPECT_EQ(SendToAgent(Ip("10.78.1.2"), req, sizeof(req)), 0);
        RefreshAdapters();
        EXPECT_EQ(setB->cmdSock, NET_NO_SOCKET) << "not reopened while the address stays";

        ASSERT_TRUE(Shell("ip -n " + pc + " link set pc1 down"));
        RefreshAdapters();
        EXPECT_EQ(FindIf("pc1"), nullptr);
        EXPECT_EQ(CountList(&g_interfaceList), 1);
        EXPECT_EQ(CountList(&g_socketList), 11);
        ASSERT_TRUE(Shell("ip -n " + pc + " link set pc1 up"));
        RefreshAdapters();
        ASSERT_TRUE(FindIf("pc1"));
        EXPECT_GE(FindSet(FindIf("pc1"), "10.78.1.1")->cmdSock, 0);
        EXPECT_EQ(CountList(&g_socketList), 18);
    });
}

// The IGMP report leaves through every adapter; static ARP entries go on
// every adapter and come off again.
TEST_F(NetNamespaces, IgmpReportAndArpEntries)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        RefreshAdapters();
        int raw = NetIgmpOpen();
        ASSERT_GE(raw, 0);
        uint8_t report[IGMP_REPORT_LEN];
        BuildIgmpReport(Ip(GROUP), report);
        EXPECT_EQ(SendIgmpReport(raw, report), 1);
        NetClose(raw);
        bool found = false;
        struct pollfd p = {ag.rawA, POLLIN, 0};
        while (!found && poll(&p, 1, 500) > 0) {
            uint8_t buf[1500];
            ssize_t n = recv(ag.rawA, buf, sizeof(buf), 0);
            if (n < 20)
                break;
            size_t ihl = (buf[0] & 0x0F) * 4u;
            if ((size_t)n == ihl + IGMP_REPORT_LEN && memcmp(buf + ihl, report, IGMP_REPORT_LEN) == 0)
                found = true;
        }
        EXPECT_TRUE(found) << "the version 1 report reached lan A";

        // Each pin is first written to cfg/arp-pins of the current folder.
        char folder[] = "/tmp/vanta-pins-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        ASSERT_EQ(chdir(folder), 0);
        ASSERT_EQ(mkdir("cfg", 0700), 0);
        const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        const uint8_t zero[6] = {0};
        int why = -1;
        EXPECT_EQ(SetStaticArpEntry(Ip("10.77.1.9"), zero, &why), 0);
        EXPECT_EQ(why, ARP_REFUSED_MAC);
        EXPECT_EQ(SetStaticArpEntry(Ip("10.77.1.9"), mac, &why), 1);
        EXPECT_EQ(why, ARP_PIN_OK);
        std::string record;
        ASSERT_TRUE(ReadTextFile("cfg/arp-pins", 4096, &record));
        EXPECT_EQ(record, "pc0 10.77.1.9\n");
        // Only on the adapter whose subnet holds the address.
        std::string neigh = Capture("ip -n " + pc + " neigh show 10.77.1.9");
        EXPECT_NE(neigh.find("dev pc0 lladdr 02:11:22:33:44:55 PERMANENT"), std::string::npos) << neigh;
        EXPECT_EQ(neigh.find("dev pc1"), std::string::npos) << neigh;
        // Setting it again replaces the entry.
        EXPECT_EQ(SetStaticArpEntry(Ip("10.77.1.9"), mac, nullptr), 1);

        // Addresses that other traffic depends on are never pinned.
        ASSERT_TRUE(Shell("ip -n " + pc + " route add 10.90.0.0/16 via 10.77.2.7"));
        struct {
            const char *addr;
            int why;
        } refused[] = {
            {"10.77.1.1", ARP_REFUSED_OWN},        // this PC's own address
            {"10.78.1.1", ARP_REFUSED_OWN},
            {"127.0.0.1", ARP_REFUSED_OWN},
            {"10.77.1.2", ARP_REFUSED_GATEWAY},    // the default gateway
            {"10.77.2.7", ARP_REFUSED_GATEWAY},    // the next hop of a route
            {"10.99.0.5", ARP_REFUSED_SUBNET},     // reached only through a router
            {"10.77.1.255", ARP_REFUSED_SUBNET},   // a subnet's broadcast address
            {"10.77.1.0", ARP_REFUSED_SUBNET},
        };
        for (const auto &r : refused) {
            why = -1;
            EXPECT_EQ(SetStaticArpEntry(Ip(r.addr), mac, &why), 0) << r.addr;
            EXPECT_EQ(why, r.why) << r.addr;
            EXPECT_EQ(Capture("ip -n " + pc + " neigh show " + r.addr + " nud permanent"), "") << r.addr;
        }
        Shell("ip -n " + pc + " route del 10.90.0.0/16");
        EXPECT_EQ(RemoveArpEntry(Ip("10.77.1.9")), 1);
        EXPECT_EQ(Capture("ip -n " + pc + " neigh show 10.77.1.9"), "");
        EXPECT_EQ(RemoveArpEntry(Ip("10.77.1.9")), 0);
        record = "x";
        ASSERT_TRUE(ReadTextFile("cfg/arp-pins", 4096, &record));
        EXPECT_EQ(record, "") << "struck off when removed";
        unlink("cfg/arp-pins");
        rmdir("cfg");
        rmdir(folder);
    });
}

// The threads as the engine runs them: the first refresh starts
// ReceiveThread, which queues answers and signals the queue's event.
TEST_F(NetNamespaces, RefreshThreadStartsReceiveThread)
{
    Agents ag;
    InPc([&](const std::string &ns) { ag.Make(ns, ns == lanA); }, [&] {
        ThreadGroupReset(GROUP_ENGINE);
        WorkerThread *refresh = nullptr;
        ThreadStart(&refresh, AdapterRefreshThread, GROUP_ENGINE);
        // The refresh thread starts ReceiveThread: this thread asks only
        // after joining it, and meanwhile counts the live threads.
        for (int i = 0; i < 100 && ThreadGroupCount(GROUP_ENGINE) < 2; i++)
            usleep(20 * 1000);
        EXPECT_EQ(ThreadGroupCount(GROUP_ENGINE), 2);
        ASSERT_TRUE(SendFrom(ag.b1, Datagram(DISCOVER_RSP, 5), Ip(GROUP), BASE + 6));
        EXPECT_EQ(EventWait(g_recvQueueEvent, 3000), 1);
        EXPECT_EQ(EventWait(UpgradeQueueEvent(), 3000), 1);
        ThreadGroupStop(GROUP_ENGINE);
        ThreadJoin(&refresh);
        EXPECT_TRUE(ReceiveThreadStarted());
        JoinReceiveThread();
        ThreadGroupReset(GROUP_ENGINE);
        std::vector<ReceivedPacket *> recv = TakeAll(&g_recvQueue);
        ASSERT_EQ(recv.size(), 1u);
        EXPECT_EQ(recv[0]->seqNo, 5);
        FreeAll(recv);
    });
}

}  // namespace
