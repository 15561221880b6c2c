// Hands each module its own part of the server's settings.
#include "host/module_settings.h"
#include "devcfg/operations.h"
#include "engine/agent_table.h"
#include "files/devlist.h"
#include "host/access/access_gate.h"
#include "host/access/sessions.h"
#include "monitor/monitor.h"
#include "platform/codepage.h"
#include "upgrade/upgrade_list.h"

// Copies fields of the one settings record into a small record or a setter for each module, so
// that each module gets only the values it uses.
void HandOutSettings(const HostSettings &s)
{
    SetLegacyCodePage(s.legacyCodePage);
    // The device lists get the folder, the record limit and the dialog timeout together, as one
    // record in a single call.
    DeviceListSettings lists;
    lists.folder = s.listsDir;
    lists.maxRecords = s.maxListRecords;
    lists.dialogTimeoutSec = s.dialogTimeoutSec;
    SetDeviceListSettings(lists);
    UpgradeSettings upgrade;
    upgrade.firmwareDir = s.firmwareDir;
    upgrade.maxFirmwareBytes = s.maxFirmwareBytes;
    upgrade.parallel = s.upgradeParallel;
    // maxListRecords also caps the upgrade list, and the three calls below give the same number to
    // the discover, monitor and operation lists, so all of these lists share one limit.
    upgrade.maxRecords = s.maxListRecords;
    SetUpgradeSettings(upgrade);
    SetDiscoverListLimit(s.maxListRecords);
    SetMonitorListLimit(s.maxListRecords);
    SetOperationListLimit(s.maxListRecords);
    SetLocalTrust(s.localTrust);
    SetSessionIdle(s.sessionIdleSec);
}
