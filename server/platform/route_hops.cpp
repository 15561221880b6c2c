// Gateways of all routing tables (not only the main one /proc/net/route
// shows) and configured name servers.
#include "platform/route_hops.h"
#include <arpa/inet.h>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

// Walks the attributes of one RTM_NEWROUTE payload of len bytes and appends every gateway whose
// payload is 4 bytes (IPv4). For RTA_MULTIPATH, it also walks each rtnexthop and the nested
// attributes that follow it. RTA_OK and RTNH_OK check each step against the bytes left, so a short
// record ends the walk rather than reading past it.
static void TakeGateways(struct rtmsg *rtm, int len, std::vector<uint32_t> *out)
{
    for (struct rtattr *a = RTM_RTA(rtm); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) {
            uint32_t g;
            memcpy(&g, RTA_DATA(a), 4);
            out->push_back(g);
        } else if (a->rta_type == RTA_MULTIPATH) {
            int left = (int)RTA_PAYLOAD(a);
            for (struct rtnexthop *nh = (struct rtnexthop *)RTA_DATA(a); RTNH_OK(nh, left);
                 left -= NLMSG_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh)) {
                // The next hop's own attributes fill the rest of rtnh_len after its header; alen
                // bounds the inner walk to that next hop.
                int alen = nh->rtnh_len - (int)sizeof *nh;
                for (struct rtattr *b = RTNH_DATA(nh); RTA_OK(b, alen); b = RTA_NEXT(b, alen))
                    if (b->rta_type == RTA_GATEWAY && RTA_PAYLOAD(b) == 4) {
                        uint32_t g;
                        memcpy(&g, RTA_DATA(b), 4);
                        out->push_back(g);
                    }
            }
        }
    }
}

bool NetRouteGateways(std::vector<uint32_t> *out)
{
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return false;
    struct {
        struct nlmsghdr h;
        struct rtmsg r;
    } req = {};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = AF_INET;
    // With NLM_F_DUMP and an unspecified table, the kernel dumps the routes of every table, not
    // only main.
    req.r.rtm_table = RT_TABLE_UNSPEC;   // every table
    bool ok = send(s, &req, req.h.nlmsg_len, 0) == (ssize_t)req.h.nlmsg_len;
    bool done = false;
    // Aligned so the nlmsghdr casts below are valid. A dump may span several recv calls, and each
    // buffer is parsed on its own until NLMSG_DONE.
    alignas(struct nlmsghdr) char buf[32768];
    while (ok && !done) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        // A failed or empty read ends with false, but gateways already appended from earlier
        // buffers stay in out.
        if (n <= 0) {
            ok = false;
            break;
        }
        int len = (int)n;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                break;
            }
            if (h->nlmsg_type == RTM_NEWROUTE) {
                struct rtmsg *rtm = (struct rtmsg *)NLMSG_DATA(h);
                TakeGateways(rtm, (int)RTM_PAYLOAD(h), out);
            }
        }
    }
    close(s);
    return ok;
}

// Appends and never clears out. Only lines whose first two words are "nameserver" and a dotted
// IPv4 address count; IPv6 addresses fail inet_pton and are skipped.
void ResolverAddresses(const std::string &resolvConf, std::vector<uint32_t> *out)
{
    std::istringstream in(resolvConf);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key, addr;
        struct in_addr a;
        if (f >> key >> addr && key == "nameserver" && inet_pton(AF_INET, addr.c_str(), &a) == 1)
            out->push_back(a.s_addr);
    }
}
