// The packet routing table.
#include "engine/routes.h"
#include "engine/wire.h"

// Keeps the routing table as rows in the order they were added. MatchPacketRoutes tells
// ReceiveThread which ways a datagram's rows ask for, and RunPacketHandlers then calls every
// matching handler of one way in that order.
static std::vector<PacketRoute> s_routes;

void AddPacketRoute(const PacketRoute &route) { s_routes.push_back(route); }

void ClearPacketRoutes() { s_routes.clear(); }

static bool Takes(const PacketRoute &r, bool tftpSocket, uint32_t type)
{
    return r.tftpSocket == tftpSocket && (r.packetType == ANY_PACKET_TYPE || r.packetType == type);
}

RouteMatch MatchPacketRoutes(bool tftpSocket, uint32_t packetType)
{
    RouteMatch m = {false, false, nullptr};
    for (const PacketRoute &r : s_routes) {
        if (!Takes(r, tftpSocket, packetType))
            continue;
        // A row of any other way counts as hand-over, and only the first such row's function is
        // kept.
        if (r.way == ROUTE_ON_RECEIVE)
            m.onReceive = true;
        else if (r.way == ROUTE_PROCESS)
            m.process = true;
        else if (!m.handover)
            m.handover = r.handover;
    }
    return m;
}

void RunPacketHandlers(RouteWay way, ReceivedPacket *p)
{
    for (const PacketRoute &r : s_routes)
        if (r.way == way && Takes(r, p->isTftp, p->packetType))
            r.handle(p);
}
