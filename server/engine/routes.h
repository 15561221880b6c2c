// Where a received datagram goes: one table from socket kind and packet type
// to the thread that handles it and the handler. The subsystems fill it when
// the engine starts (tests put recorders in it the same way); ReceiveThread
// and PacketProcessThread read it. Rows are added before the engine's
// threads run and removed after they have ended, so reading takes no lock.
#pragma once
#include <cstdint>
#include <vector>

struct ReceivedPacket;

enum RouteWay {
    // Handled on ReceiveThread before its next wait, then freed by it: TFTP
    // acknowledgements, where a hand-over per 512-byte block would cost two
    // thread wake-ups and halve the transfer rate.
    ROUTE_ON_RECEIVE,
    // Queued for PacketProcessThread, handled in arrival order, then freed.
    ROUTE_PROCESS,
    // Handed to a subsystem's own queue once per turn of ReceiveThread; the
    // subsystem owns the packets from then on.
    ROUTE_HANDOVER,
};

typedef int (*PacketHandler)(ReceivedPacket *p);
typedef void (*PacketHandover)(std::vector<ReceivedPacket *> &packets);

// Any packet type, for a route that takes every datagram of its socket kind.
static const uint32_t ANY_PACKET_TYPE = 0xFFFFFFFF;

struct PacketRoute {
    bool tftpSocket;          // datagrams of the TFTP sockets, else of the others
    uint32_t packetType;      // or ANY_PACKET_TYPE
    RouteWay way;
    PacketHandler handle;     // ROUTE_ON_RECEIVE and ROUTE_PROCESS
    PacketHandover handover;  // ROUTE_HANDOVER
};

// Rows of one type run in the order they were added.
void AddPacketRoute(const PacketRoute &route);
void ClearPacketRoutes();

// What ReceiveThread does with one datagram: the ways its rows ask for.
struct RouteMatch {
    bool onReceive, process;
    PacketHandover handover;  // the first hand-over row, or null
};
RouteMatch MatchPacketRoutes(bool tftpSocket, uint32_t packetType);
// Runs the handlers of every row of the given way that takes the packet.
void RunPacketHandlers(RouteWay way, ReceivedPacket *p);
