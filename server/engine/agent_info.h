// Agent-info payload: the items of an agent's answer read into an AgentRecord.
#pragma once
#include <cstdint>
#include "engine/agent_record.h"

// Fills the record from an agent's answer (agent-info items). The caller zeroes
// the record first. Reads only within len bytes; stops at a malformed item.
int ParseAgentInfo(const uint8_t *packet, uint32_t len, AgentRecord *record);
