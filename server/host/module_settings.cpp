// Hands each module its own part of the server's settings.
#include "host/module_settings.h"
#include "files/devlist.h"
#include "platform/codepage.h"
#include "upgrade/upgrade_list.h"

void HandOutSettings(const HostSettings &s)
{
    SetLegacyCodePage(s.legacyCodePage);
    DeviceListSettings lists;
    lists.folder = s.listsDir;
    lists.maxRecords = s.maxListRecords;
    SetDeviceListSettings(lists);
    UpgradeSettings upgrade;
    upgrade.firmwareDir = s.firmwareDir;
    upgrade.maxFirmwareBytes = s.maxFirmwareBytes;
    upgrade.parallel = s.upgradeParallel;
    SetUpgradeSettings(upgrade);
}
