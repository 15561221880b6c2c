// The operation list g_setVec and its results.
#pragma once
#include <cstdint>
#include <vector>
#include "engine/agent_record.h"
#include "platform/sync.h"

struct OperateNode {
    AgentRecord agent;
    int32_t operate;
    int32_t result;      // -1 waiting, -2 timed out, else the agent's status
    uint32_t startTick;
    uint32_t timeout;
};

extern SyncMutex *g_setVecMutex;
void CreateSetVecLock();
int ExecOperate(AgentRecord rec, uint32_t operate, int unicast);
int AddOperateNode(const AgentRecord &rec, uint32_t operate);
int DevSetCallback(const uint8_t *data, uint32_t len, uint32_t context);
void CheckOperateTimeout();
void OperateTimeoutThread();
int GetOperateResult(std::vector<OperateNode> &out);
