// The monitored-agent list and its polling.
#pragma once
#include <cstdint>
#include "engine/agent_record.h"
#include "engine/wire.h"

#pragma pack(push, 1)
// What readers get of one entry; also the record of device-list files.
struct MonitorSnapshot {
    AgentRecord agent;
    uint32_t alive;
    uint32_t answered;
};
#pragma pack(pop)
static_assert(sizeof(MonitorSnapshot) == 1976, "device-list record");

int AddMonitorEntry(const AgentRecord &rec);
int RemoveMonitorEntry(const uint8_t ip[4]);
int ReadMonitorEntry(int index, MonitorSnapshot *out);
void ClearMonitorList();
void MonitorThread();
int MonitorAnswer(ReceivedPacket *p);
