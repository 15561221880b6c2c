// The operation list g_setVec and its results.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "engine/agent_record.h"
#include "platform/sync.h"

// Operate codes: each runs the command of the same number (CommandKind).
const uint32_t OPERATE_SET_CFG = 0;
const uint32_t OPERATE_SET_PASSWORD = 1;
const uint32_t OPERATE_SET_CFG_NO_ADDRESS = 2;
const uint32_t OPERATE_RESTORE_DEFAULT = 3;

// Results besides the agent's own status (0 or more).
const int32_t OPERATE_WAITING = -1;
const int32_t OPERATE_TIMED_OUT = -2;
const uint32_t OPERATE_TIMEOUT_MS = 50000;

struct OperateNode {
    AgentRecord agent;
    int32_t operate;
    int32_t result;      // -1 waiting, -2 timed out, else the agent's status
    uint32_t startTick;
    uint32_t timeout;
    std::string sender;  // the client that asked for it (see the operation feed)
};

extern SyncMutex g_setVecMutex;
// unicastTo: where a unicast command goes instead of the record's agentIpAddr
// (4 bytes, network order), or null.
// sender names the client that asked, for the operation feed.
int ExecOperate(AgentRecord rec, uint32_t operate, int unicast, const uint8_t *unicastTo = nullptr,
                const std::string &sender = std::string());
int AddOperateNode(const AgentRecord &rec, uint32_t operate, const std::string &sender = std::string());
int DevSetCallback(const uint8_t *data, uint32_t len, uint32_t context);
void CheckOperateTimeout();
void OperateTimeoutThread();
int GetOperateResult(std::vector<OperateNode> &out);

// Pending operations and results not yet fetched, at most (max_list_records,
// which the host hands over at start).
void SetOperationListLimit(uint32_t n);

// The devcfg row of the start order: the operation timeout thread, in the
// engine's thread group.
void OperationsStart();
void OperationsStop();

// True when an operation can be carried out: the engine started on settings
// it could read and runs the operation timeout thread. Before any start, or
// after a failed one, the set operations refuse.
bool OperationsAvailable();


// The operation feed: every finished operation with a sequence number (1,
// 2, ...) and its sender, kept for a while and read without taking it, so
// that each client finds its own results however many others poll.
// GetOperateResult still hands each result out once.
const size_t OPERATE_FEED_SIZE = 1024;
struct OperateFeedEntry {
    uint64_t seq;
    OperateNode node;
    char time[20];       // when it finished, local time
};
// Appends the entries after seq `after` still held, oldest first; *last is
// the newest sequence number so far (0: none).
void ReadOperateFeed(uint64_t after, std::vector<OperateFeedEntry> &out, uint64_t *last);

// Finished operations since the process started: answered with status 0,
// answered with any other status, and timed out.
struct OperateCounts {
    uint64_t completed;
    uint64_t failed;
    uint64_t timedOut;
};
// Counts one node reaching its final result.
void CountOperateOutcome(int32_t result);
OperateCounts GetOperateCounts();
