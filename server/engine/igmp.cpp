// IgmpReportThread: keeps the PC a member of the discovery group with IGMP
// version 1 membership reports.
#include "engine/igmp.h"
#include "engine/config.h"
#include "engine/list.h"
#include "platform/sync.h"
#include "engine/adapters.h"
#include "platform/net_if.h"
#include "platform/tick.h"
#include <cstring>

static const uint32_t CHECK_MS = 1000;
static const uint8_t IGMP_V1_REPORT = 0x12;

uint16_t InternetChecksum(const uint8_t *bytes, uint32_t len)
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += (uint32_t)((bytes[i] << 8) | bytes[i + 1]);
    if (i < len)
        sum += (uint32_t)(bytes[i] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

void BuildIgmpReport(uint32_t groupAddr, uint8_t report[IGMP_REPORT_LEN])
{
    memset(report, 0, IGMP_REPORT_LEN);
    report[0] = IGMP_V1_REPORT;
    memcpy(report + 4, &groupAddr, 4);
    uint16_t sum = InternetChecksum(report, IGMP_REPORT_LEN);
    report[2] = (uint8_t)(sum >> 8);
    report[3] = (uint8_t)sum;
}

int SendIgmpReport(int rawSock, const uint8_t report[IGMP_REPORT_LEN])
{
    if (rawSock < 0)
        return 0;
    uint32_t group;
    memcpy(&group, report + 4, 4);
    int sent = 0;
    int err;
    MutexLock(&g_adapterMutex);
    // A multicast without an interface follows the routing table and would
    // leave by one adapter at most; the membership matters on every one.
    LIST_FOR_EACH(l, &g_interfaceList) {
        InterfaceEntry *ifc = (InterfaceEntry *)l;
        if (NetSendTo(rawSock, report, IGMP_REPORT_LEN, group, 0, ifc->index, 0, &err) == NET_SENT)
            sent = 1;
    }
    if (ListEmpty(&g_interfaceList) && NetSendTo(rawSock, report, IGMP_REPORT_LEN, group, 0, 0, 0, &err) == NET_SENT)
        sent = 1;
    MutexUnlock(&g_adapterMutex);
    return sent;
}

void IgmpReportThread()
{
    // Without privileges there is no raw socket: no reports, no message.
    int s = NetIgmpOpen();
    uint8_t report[IGMP_REPORT_LEN];
    BuildIgmpReport(EngineGroupAddr(), report);

    // The report at start needs the interfaces, which the first refresh finds.
    if (!WaitFirstRefresh()) {
        NetClose(s);
        return;
    }

    bool sentOnce = false;
    uint32_t last = 0;
    if (EngineIgmpIntervalMs() != 0) {
        SendIgmpReport(s, report);
        last = GetTick();
        sentOnce = true;
    }
    while (ThreadSleep(CHECK_MS)) {
        uint32_t interval = EngineIgmpIntervalMs();
        if (interval == 0)
            continue;
        // A report is due at once when the interval was only just switched on.
        if (!sentOnce || GetTick() - last >= interval) {
            SendIgmpReport(s, report);
            last = GetTick();
            sentOnce = true;
        }
    }
    NetClose(s);
}
