// Trap reception and the trap list.
#pragma once
#include <cstdint>
#include <vector>
#include "engine/wire.h"

struct TrapRecord {
    char time[20];
    char ip[20];
    char location[21];
    char eventText[256];
};

typedef int (*TrapCallback)(const uint8_t *data, uint32_t len, uint32_t user);

void CreateTrapListLock();
int HandleTrapPacket(ReceivedPacket *p);
int SetTrapCallback(TrapCallback cb, uint32_t user);
int TrapHandler(const uint8_t *data, uint32_t len, uint32_t user);
int TakeTraps(std::vector<TrapRecord> &out);
void FormatNow(char *buf, int size);
