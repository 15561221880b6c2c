// The upgrade list, its scheduler and the TFTP transfer.
#pragma once
#include <cstdint>
#include "engine/agent_record.h"
#include "engine/wire.h"

extern uint32_t g_agentNetmask;   // network order; read by SendTftp

void UpgradeThread();
void UpgradeTimerThread();
// Creates the upgrade timer (EngineStart); 1 on success.
int CreateUpgradeTimer();
void CloseUpgradeTimer();
int ClearUpgradeList();
int HandleUpgradeReply(ReceivedPacket *p);
int HandleRediscovery(ReceivedPacket *p);
int HandleTftpPacket(ReceivedPacket *p);
