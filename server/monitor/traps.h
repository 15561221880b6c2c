// Trap reception and the trap list.
#pragma once
#include <cstdint>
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
