// Configuration commands sent to agents.
#pragma once
#include <cstdint>
#include "engine/agent_record.h"
#include "engine/agent_table.h"

// The four commands, numbered as the operate codes that run them.
enum CommandKind {
    CMD_CFG = 0,
    CMD_PASSWORD = 1,
    CMD_CFG_NO_ADDRESS = 2,
    CMD_RESTORE_DEFAULT = 3,
};

// unicastTo: where a unicast command goes (4 bytes, network order); null
// means the record's agentIpAddr. Results: 0 when the PendingAction could not
// be allocated (nothing sent), else the send result (1 when a send was tried).
int SetCfgToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context,
                  const uint8_t *unicastTo = nullptr);
int SetPasswordToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context,
                       const uint8_t *unicastTo = nullptr);
int SetCfgNoAddressToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context,
                           const uint8_t *unicastTo = nullptr);
int SetRestoreDefaultToAgent(const AgentRecord &rec, int unicast, ActionCallback cb, uint32_t context,
                             const uint8_t *unicastTo = nullptr);

// Append the items at byte 40 of a zeroed 1500-byte buffer; return the bytes appended.
uint32_t BuildCfgBody(const AgentRecord &rec, bool noAddress, uint8_t *buf);
uint32_t BuildPasswordBody(const char *oldPassword, const char *newPassword, uint8_t *buf);

// Request and answer packet types of a command for this record.
void CommandPacketTypes(const AgentRecord &rec, CommandKind kind, int unicast, uint16_t *request,
                        uint16_t *answer);
// Builds the whole datagram (header with seq_no and agent_mac, then the
// items) into a 1500-byte buffer; sender_mac stays zero for the send
// operation. Returns its length. Pure apart from the console lines.
uint32_t BuildCommandDatagram(const AgentRecord &rec, CommandKind kind, int unicast, uint16_t seq, uint8_t *buf);
