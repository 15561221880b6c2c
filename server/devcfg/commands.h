// Configuration commands sent to agents.
#pragma once
#include <cstdint>
#include "engine/agent_record.h"
#include "engine/agent_table.h"

int SetCfgToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context);
int SetPasswordToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context);
int SetCfgNoAddressToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context);
int SetRestoreDefaultToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context);
uint32_t BuildCfgBody(const AgentRecord &rec, bool noAddress, uint8_t *buf);
uint32_t BuildPasswordBody(const char *oldPassword, const char *newPassword, uint8_t *buf);
