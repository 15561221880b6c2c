// TEMPORARY: weak placeholders so the tree links while subsystems land.
// Each real definition overrides its placeholder. This file goes away once
// every subsystem is in.
#include "devcfg/operations.h"
#include "engine/agent_table.h"
#include "engine/config.h"
#include "engine/convert.h"
#include "engine/engine.h"
#include "engine/net.h"
#include "monitor/monitor.h"
#include "monitor/traps.h"
#include "upgrade/upgrade.h"
// W marks every definition below as a weak symbol: when another object file defines the same name
// normally, the linker keeps that one and drops this one without a duplicate-symbol error.
#define W __attribute__((weak))

// Like any static-storage object, these globals start zeroed. Until a normal definition is linked
// in, the cookie, ports, group address, netmask and intervals all read as 0, and g_setVecMutex is
// null.
W uint32_t g_magicCookie;
W uint16_t g_basePort;
W uint16_t g_cmdPort;
W uint16_t g_agentPort;
W uint16_t g_multicastPort;
W uint32_t g_groupAddr;
W volatile uint32_t g_pollingIntervalMs;
W volatile uint32_t g_igmpIntervalMs;
W uint32_t g_portBusy;
W uint32_t g_agentNetmask;
W SyncMutex *g_setVecMutex;

W int ReadEngineConfig() { return 0; }
W int WriteEngineConfig() { return 0; }
// The interval setters store nothing, so a read after SetPollingInterval(500) still returns 0.
W uint32_t GetPollingInterval() { return 0; }
W void SetPollingInterval(uint32_t) {}
W uint32_t GetIgmpInterval() { return 0; }
W void SetIgmpInterval(uint32_t) {}

W void RefreshAdapters() {}
W void AdapterRefreshThread() {}
W void ReceiveThread() {}
W void IgmpReportThread() {}
W void FreeNetLists() {}
// Every send returns 0, which send.h defines as "no send attempted", so a caller that checks the
// result sees each send as not sent.
W int SendBroadcast(uint8_t *, uint32_t) { return 0; }
W int SendMulticast(uint8_t *, uint32_t) { return 0; }
W int SendToAll(uint8_t *, uint32_t) { return 0; }
W int SendToAgent(uint32_t, uint8_t *, uint32_t) { return 0; }
W int SendTftp(uint32_t, uint16_t, const uint8_t *, uint32_t) { return 0; }
W int SetStaticArpEntry(uint32_t, const uint8_t *) { return 0; }
W int RemoveArpEntry(uint32_t) { return 0; }

// AddMonitorEntry returns 0, which ns__LoadFile turns into -1 on its first record.
// ReadMonitorEntry returns 0, so SaveDeviceList's loop ends at once and writes an empty file.
W int AddMonitorEntry(const AgentRecord &) { return 0; }
W int RemoveMonitorEntry(const uint8_t *) { return 1; }
W int ReadMonitorEntry(int, MonitorSnapshot *) { return 0; }
W void ClearMonitorList() {}
W void MonitorThread() {}
W int MonitorAnswer(ReceivedPacket *) { return 1; }

W void CreateTrapListLock() {}
W int HandleTrapPacket(ReceivedPacket *) { return 0; }
W int SetTrapCallback(TrapCallback, uint32_t) { return 1; }
W int TrapHandler(const uint8_t *, uint32_t, uint32_t) { return 1; }
W int TakeTraps(std::vector<TrapRecord> &) { return 1; }
// FormatNow writes an empty string when there is room, so a caller printing buf gets "" rather
// than leftover bytes. A size of 0 or below leaves buf untouched.
W void FormatNow(char *buf, int size) { if (size > 0) buf[0] = 0; }

W void CreateSetVecLock() {}
W void OperateTimeoutThread() {}
W int GetOperateResult(std::vector<OperateNode> &) { return 1; }

W void UpgradeTimerThread() {}
W int CreateUpgradeTimer() { return 0; }
W void CloseUpgradeTimer() {}
W int ClearUpgradeList() { return 1; }
W int HandleUpgradeReply(ReceivedPacket *) { return 0; }
W int HandleRediscovery(ReceivedPacket *) { return 0; }
W int HandleTftpPacket(ReceivedPacket *) { return 0; }
