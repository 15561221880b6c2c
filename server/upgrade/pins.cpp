// Pins a switch's address to its MAC for the transfer, so that it does not
// depend on the switch answering ARP while it erases or reboots. A pin
// overrides the network's own answer for that address, so only a pair the
// switch reported itself is pinned, only once it has just answered the
// upgrade request from that address, and the engine refuses addresses this
// PC depends on; otherwise the upgrade goes on without one.
#include "upgrade/pins.h"
#include "engine/arp.h"
#include "engine/text_forms.h"
#include "platform/log.h"
#include <cstring>

static std::string AddrText(uint32_t addr)
{
    uint8_t ip[4];
    memcpy(ip, &addr, 4);
    return IpToText(ip);
}

void PinAgent(UpgradeRecord *rec)
{
    if (!CurrentUpgradeIo().reported(rec->mac, rec->agentAddr)) {
        Log(LOG_WARNING, "Upgrade %s: no static ARP entry for %s: no discovered or watched switch reports this MAC at "
            "this address", MacToText(rec->mac).c_str(), AddrText(rec->agentAddr).c_str());
        return;
    }
    rec->pinWanted = 1;
}

void PinAnsweringAgent(UpgradeRecord *rec, uint32_t fromAddr)
{
    if (!rec->pinWanted || rec->arpSet)
        return;
    rec->pinWanted = 0;
    std::string mac = MacToText(rec->mac);
    std::string addr = AddrText(rec->agentAddr);
    if (fromAddr != rec->agentAddr) {
        Log(LOG_WARNING, "Upgrade %s: no static ARP entry for %s: the switch answered from another address", mac.c_str(),
            addr.c_str());
        return;
    }
    int why = ARP_NOT_SET;
    if (CurrentUpgradeIo().setArp(rec->agentAddr, rec->mac, &why)) {
        rec->arpSet = 1;
        Log(LOG_INFO, "Upgrade %s: static ARP entry %s -> %s", mac.c_str(), addr.c_str(), mac.c_str());
    } else {
        Log(LOG_WARNING, "Upgrade %s: no static ARP entry for %s: %s", mac.c_str(), addr.c_str(), ArpRefusalText(why));
    }
}
