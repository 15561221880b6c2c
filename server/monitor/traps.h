// Trap reception and the trap list.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "engine/wire.h"

// Four texts, each NUL-terminated inside its field and zero-filled after it.
struct TrapRecord {
    char time[20];
    char ip[20];
    char location[21];
    char eventText[256];
};

typedef int (*TrapCallback)(const uint8_t *data, uint32_t len, uint32_t user);

// Offsets of the short TRAP body: an IPv4 address, then a NUL-ended text.
const uint32_t TRAP_OFF_ADDR = 40;
const uint32_t TRAP_OFF_TEXT = 44;

// The traps row of the start order: routes TRAP and TRAP_EX datagrams here
// and, on settings that were read, stores them (TrapHandler).
void TrapsSubsystemStart();
// Cookie test, then the callback. 1 when handed to it, 0 when dropped.
int HandleTrapPacket(ReceivedPacket *p);
int SetTrapCallback(TrapCallback cb, uint32_t user);
// Turns a TRAP or TRAP_EX datagram into a TrapRecord, stores it, counts it
// and pushes "trap". Always 1.
int TrapHandler(const uint8_t *data, uint32_t len, uint32_t user);
// Appends every stored trap, in arrival order, and empties the list. 1.
int TakeTraps(std::vector<TrapRecord> &out);
// Traps handled since the process started.
uint32_t GetTrapCount();

// The trap feed: the latest traps with their sequence numbers (1, 2, ...),
// read without taking them, so that any number of clients follow the traps
// while GetTrapList keeps handing each one out once.
const size_t TRAP_FEED_SIZE = 4096;
struct TrapFeedEntry {
    uint64_t seq;
    TrapRecord rec;
};
// Appends the entries after seq `after` still held, oldest first, at most
// max; *last is the newest sequence number handed out so far (0: none).
void ReadTrapFeed(uint64_t after, size_t max, std::vector<TrapFeedEntry> &out, uint64_t *last);
// One trap as a JSON object text (seq, time, ip, string, location; texts
// made valid UTF-8 as GetTrapList makes them).
std::string TrapFeedJson(const TrapFeedEntry &e);
// Nanoseconds spent taking traps in (parse, store, feed, events), summed
// over every trap handled: the cost of a trap to the packet thread.
uint64_t GetTrapIntakeNs();
