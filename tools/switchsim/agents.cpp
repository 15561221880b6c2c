// Simulated agents: their descriptions and behaviour, fields by name, the
// lookups by MAC and by address, and the addresses they hold on the LAN.
#include "sim.h"
#include "platform/codepage.h"
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

// The simulator's shared state. The agent list is indexed by position, and those positions are
// what the MAC and address lookups below store.
SimConfig g_simConfig;
SimStats g_simStats;
std::vector<SimAgent> g_simAgents;

// Each entry holds the member's name as text, its item type, kind and group, and its offset and
// size within SimRecord. The sizeof on a null pointer is never evaluated. These offsets and sizes
// are what every read and write by field name goes through.
#define SF(member, item, kind, group) \
    { #member, item, kind, group, (uint16_t)offsetof(SimRecord, member), (uint16_t)sizeof(((SimRecord *)0)->member) }

// Payload order follows the record; header fields are listed for set/show only.
const SimField g_simFields[] = {
    SF(productName, 1, K_TEXT, G_BASE),
    SF(systemName, 2, K_TEXT, G_BASE),
    SF(location, 3, K_TEXT, G_BASE),
    SF(systemTime, 44, K_TEXT, G_BASE),
    SF(controllerIPURL, 50, K_TEXT, G_BASE),
    SF(controlledByAC, 51, K_U16B, G_BASE),
    SF(loginUser, 52, K_TEXT, G_BASE),
    SF(customerserialnumber, 53, K_TEXT, G_BASE),
    SF(fwVersion2, 55, K_TEXT, G_BASE),
    SF(bootupimageid, 54, K_BOOTID, G_BASE),
    SF(agentIpAddr, 4, K_IP, G_BASE),
    SF(agentNetmask, 5, K_IP, G_BASE),
    SF(agentGateway, 6, K_IP, G_BASE),
    SF(agentDNS1, 41, K_IP, G_BASE),
    SF(agentDNS2, 42, K_IP, G_BASE),
    SF(trapIpAddr, 7, K_IP, G_BASE),
    SF(dhcpMode, 10, K_U16B, G_BASE),
    SF(fwVersion, 11, K_TEXT, G_BASE),
    SF(productType, 12, K_U16, G_BASE),
    SF(httpPort, 21, K_U16, G_BASE),
    SF(groupTimer, 22, K_U32, G_BASE),
    SF(lldpMode, 24, K_U16, G_BASE),
    SF(lldpAuthenkey, 25, K_TEXT, G_BASE),
    SF(snmpMode, 26, K_U16, G_BASE),
    SF(agentProtoVer, 0, K_HDR, G_BASE),
    SF(agentFamilyType, 0, K_HDR, G_BASE),
    SF(agentInterfaceVer, 0, K_HDR, G_BASE),
    SF(upgradeDelayTime, 27, K_U32, G_BASE),
    SF(upgradeRebootTime, 28, K_U32, G_BASE),
    SF(vlanID, 43, K_U16B, G_BASE),
    SF(upgradeEreaseFlashTime, 29, K_U32, G_BASE),
    SF(deviceMode, 45, K_U16B, G_BASE),
    SF(txOfRemoteDevice, 48, K_TEXT, G_BASE),
    SF(rxOfRemoteDevice, 49, K_TEXT, G_BASE),
    SF(remotesNum, 46, K_U16B, G_BASE),
    SF(remoteMacAddr, 47, K_TEXT, G_BASE),
    SF(funBitmap0, 129, K_FUN, G_BASE),
    SF(funBitmap1, 0, K_FUN, G_BASE),
    SF(funBitmap2, 0, K_FUN, G_BASE),
    SF(funBitmap3, 0, K_FUN, G_BASE),
    SF(errString, 30, K_TEXT, G_NONEMPTY),
    SF(wifiEnable, 100, K_U16B, G_WIFI),
    SF(wifiSSID, 101, K_TEXT, G_WIFI),
    SF(wifiKey, 102, K_TEXT, G_WIFI),
    SF(wifiSecurity, 103, K_TEXT, G_WIFI),
    SF(radiusIP, 111, K_IP, G_WIFI),
    SF(radiusPort, 112, K_U16B, G_WIFI),
    SF(radiusSecret, 113, K_TEXT, G_WIFI),
    SF(wifiChannel, 104, K_U16B, G_WIFI),
    SF(wifiCurrentChannel, 109, K_U16B, G_WIFI),
    SF(wifi80211Mode, 105, K_TEXT, G_WIFI),
    SF(wifiVisible, 107, K_U16B, G_WIFI),
    SF(wifiSSIDIsolution, 116, K_U16B, G_WIFI),
    SF(wifiVlanID, 117, K_U16B, G_WIFI),
    SF(bandwidthControl, 118, K_TEXT, G_WIFI),
    SF(rssiScanner, 119, K_TEXT, G_WIFI),
    SF(txPowerLevel, 120, K_U16B, G_WIFI),
    SF(wifiEnable5G, 130, K_U16B, G_WIFI5),
    SF(wifiSSID5G, 131, K_TEXT, G_WIFI5),
    SF(wifiKey5G, 132, K_TEXT, G_WIFI5),
    SF(wifiSecurity5G, 133, K_TEXT, G_WIFI5),
    SF(radiusIP5G, 140, K_IP, G_WIFI5),
    SF(radiusPort5G, 141, K_U16B, G_WIFI5),
    SF(radiusSecret5G, 142, K_TEXT, G_WIFI5),
    SF(wifiChannel5G, 134, K_U16B, G_WIFI5),
    SF(wifiCurrentChannel5G, 138, K_U16B, G_WIFI5),
    SF(wifi80211Mode5G, 135, K_TEXT, G_WIFI5),
    SF(wifiVisible5G, 137, K_U16B, G_WIFI5),
    SF(wifiSSIDIsolution5G, 145, K_U16B, G_WIFI5),
    SF(wifiVlanID5G, 146, K_U16B, G_WIFI5),
    SF(bandwidthControl5G, 147, K_TEXT, G_WIFI5),
    SF(rssiScanner5G, 148, K_TEXT, G_WIFI5),
    SF(txPowerLevel5G, 149, K_U16B, G_WIFI5),
    SF(wifiBand, 108, K_TEXT, G_WIFI),
    SF(fwDomain, 161, K_TEXT, G_WIFI),
    SF(wifiSupportChannel, 110, K_TEXT, G_WIFI),
    SF(wifiSupportChannel5G, 139, K_TEXT, G_WIFI5),
    SF(wifiChannelWidth, 106, K_TEXT, G_WIFI),
    SF(wifiChannelWidth5G, 136, K_TEXT, G_WIFI5),
    SF(wifiBandSteering, 163, K_U16B, G_WIFI),
    SF(wifiRoaming, 164, K_U16B, G_WIFI),
};
const size_t g_simFieldCount = sizeof(g_simFields) / sizeof(g_simFields[0]);

// MAC key to agent position. SimAddAgent keeps one agent per MAC.
static std::unordered_map<uint64_t, int> s_byMac;
// Address to the positions of every agent holding it, since several agents may share one address.
// Address 0 is never entered.
static std::unordered_map<uint32_t, std::vector<int>> s_byIp;
static std::set<uint32_t> s_ownedAddrs;     // added by us, removed at exit

// ---- text forms

std::string SimIpText(uint32_t ip)
{
    // Addresses are kept in record byte order, so the bytes are printed as they sit in memory,
    // first byte first.
    const uint8_t *b = (const uint8_t *)&ip;
    char t[16];
    snprintf(t, sizeof(t), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return t;
}

// The trailing %c matches only when text follows the fourth number, which makes sscanf return 5
// and the address be refused.
int SimParseIp(const std::string &text, uint32_t *ip)
{
    unsigned v[4];
    char tail;
    if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
        return 0;
    uint8_t b[4];
    for (int i = 0; i < 4; i++) {
        if (v[i] > 255)
            return 0;
        b[i] = (uint8_t)v[i];
    }
    memcpy(ip, b, 4);
    return 1;
}

std::string SimMacText(const uint8_t mac[6])
{
    char t[18];
    snprintf(t, sizeof(t), "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return t;
}

// Six hex pairs and five separators make 11 conversions. Text after the last pair adds a twelfth
// conversion and is refused.
int SimParseMac(const std::string &text, uint8_t mac[6])
{
    unsigned v[6];
    char s[5], tail;
    if (sscanf(text.c_str(), "%2x%c%2x%c%2x%c%2x%c%2x%c%2x%c", &v[0], &s[0], &v[1], &s[1], &v[2], &s[2], &v[3],
               &s[3], &v[4], &s[4], &v[5], &tail) != 11)
        return 0;
    // Each separator may be ':' or '-', and the two may be mixed within one address.
    for (int i = 0; i < 5; i++)
        if (s[i] != ':' && s[i] != '-')
            return 0;
    for (int i = 0; i < 6; i++)
        mac[i] = (uint8_t)v[i];
    return 1;
}

// The bytes are copied as they are, so uint32 comparisons and masks work on the record's own byte
// order.
uint32_t SimRecIp(const uint8_t b[4])
{
    uint32_t ip;
    memcpy(&ip, b, 4);
    return ip;
}

void SimPutRecIp(uint8_t b[4], uint32_t ip) { memcpy(b, &ip, 4); }

// The six bytes are packed first byte highest. For example, 02-00-00-00-00-05 becomes
// 0x020000000005, and each MAC gets its own key.
static uint64_t MacKey(const uint8_t mac[6])
{
    uint64_t k = 0;
    for (int i = 0; i < 6; i++)
        k = (k << 8) | mac[i];
    return k;
}

// Quotes, backslashes and control characters are escaped. Bytes from 0x80 up pass through
// unchanged, so callers hand in UTF-8, as the MakeValidUtf8 calls below do.
std::string JsonStr(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char t[8];
                snprintf(t, sizeof(t), "\\u%04x", c);
                out += t;
            } else {
                out += (char)c;
            }
        }
    }
    return out + "\"";
}

// Two lower-case digits per byte, high nibble first.
static std::string Hex(const char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[(uint8_t)p[i] >> 4];
        out += digits[(uint8_t)p[i] & 15];
    }
    return out;
}

// An odd length is refused. Each pair is parsed alone, and a character that is not hex leaves end
// short of the pair's end. out is cleared first, so on failure it may hold a partial result.
static int ParseHexBytes(const std::string &text, std::string *out)
{
    if (text.size() % 2)
        return 0;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end;
        long v = strtol(pair, &end, 16);
        if (*end)
            return 0;
        out->push_back((char)v);
    }
    return 1;
}

// ---- descriptions

static void PutText(SimRecord *r, const SimField &f, const std::string &bytes)
{
    // The whole field is zeroed first and at most size minus 1 bytes are copied. The last byte
    // therefore stays zero, and longer text is cut.
    char *p = (char *)r + f.offset;
    memset(p, 0, f.size);
    memcpy(p, bytes.data(), std::min(bytes.size(), (size_t)f.size - 1));
}

// A linear search through the table. It returns null for a name the table does not hold.
static const SimField *FindField(const std::string &name)
{
    for (size_t i = 0; i < g_simFieldCount; i++)
        if (name == g_simFields[i].name)
            return &g_simFields[i];
    return nullptr;
}

// The result of FindField is used without a null check, so name must be a member listed in
// g_simFields.
static void SetText(SimRecord *r, const char *name, const std::string &text)
{
    PutText(r, *FindField(name), text);
}

static bool NamesUtf8(const SimRecord &r) { return (r.funBitmap0 & FUN_UTF8_NAMES) != 0; }

// systemName and location are stored in the agent's character set, at most
// 20 bytes, never cut inside a character.
static std::string EncodeName(const SimRecord &r, const std::string &utf8, size_t max)
{
    // Without the UTF-8 flag, the converted text is cut at max bytes.
    if (!NamesUtf8(r))
        return Utf8ToLegacy(utf8).substr(0, max);
    // In UTF-8, a cut must not split a character, so it moves back from max past continuation
    // bytes (10xxxxxx). For example, with max 20 and a 2-byte character in bytes 19 and 20, byte
    // 20 is a continuation, so 19 bytes are kept.
    std::string s = MakeValidUtf8(utf8);
    if (s.size() <= max)
        return s;
    size_t n = max;
    while (n > 0 && ((uint8_t)s[n] & 0xC0) == 0x80)
        n--;
    return s.substr(0, n);
}

// strnlen bounds the read by the field's size. The bytes are read in the record's current
// character set and returned as UTF-8.
static std::string DecodeName(const SimRecord &r, const char *field, size_t size)
{
    std::string raw(field, strnlen(field, size));
    return NamesUtf8(r) ? MakeValidUtf8(raw) : LegacyToUtf8(raw);
}

// Builds a complete default description from the agent number, the MAC and the three addresses.
// number appears in the system name, serial number and both SSIDs. For example, 7 gives
// "switch-0007" and "SN00000007".
void SimDefaultAgent(SimAgent *a, uint32_t number, const uint8_t mac[6], uint32_t ip, uint32_t mask, uint32_t gw)
{
    *a = SimAgent();
    SimRecord *r = &a->desc;
    memset(r, 0, sizeof(*r));
    char t[64];
    memcpy(r->macAddr, mac, 6);
    SimPutRecIp(r->agentIpAddr, ip);
    SimPutRecIp(r->agentNetmask, mask);
    SimPutRecIp(r->agentGateway, gw);
    r->funBitmap0 = 0x2020019Eu;    // names, location, address, mask, passwords, group timer; UTF-8
    SetText(r, "productName", "VS-2408G");
    snprintf(t, sizeof(t), "switch-%04u", number);
    SetText(r, "systemName", t);
    SetText(r, "location", "lab rack 1");
    SetText(r, "systemTime", "0d 00:00");
    SetText(r, "controllerIPURL", "http://10.77.1.254/ac");
    SetText(r, "loginUser", "admin");
    snprintf(t, sizeof(t), "SN%08u", number);
    SetText(r, "customerserialnumber", t);
    SetText(r, "fwVersion2", "2.0.7");
    r->bootupimageid = 1;
    r->dhcpMode = 0;
    SetText(r, "fwVersion", "3.1.4");
    r->productType = 0x2408;
    r->httpPort = 80;
    r->groupTimer = 120;
    r->lldpMode = 1;
    SetText(r, "lldpAuthenkey", "lldp-key");
    r->snmpMode = 0;
    r->agentProtoVer = 2;
    r->agentFamilyType = 1;
    r->agentInterfaceVer = 2;
    r->upgradeDelayTime = 5;
    r->upgradeRebootTime = 30;
    r->upgradeEreaseFlashTime = 10;
    r->vlanID = 1;
    SetText(r, "txOfRemoteDevice", "port 1");
    SetText(r, "rxOfRemoteDevice", "port 2");
    r->wifiEnable = 1;
    snprintf(t, sizeof(t), "vanta-%04u", number);
    SetText(r, "wifiSSID", t);
    SetText(r, "wifiKey", "wifi-secret");
    SetText(r, "wifiSecurity", "WPA2-PSK");
    r->radiusPort = 1812;
    SetText(r, "radiusSecret", "radius");
    r->wifiChannel = 6;
    r->wifiCurrentChannel = 6;
    SetText(r, "wifi80211Mode", "b/g/n");
    r->wifiVisible = 1;
    r->wifiVlanID = 1;
    SetText(r, "bandwidthControl", "0");
    SetText(r, "rssiScanner", "-60");
    r->txPowerLevel = 100;
    r->wifiEnable5G = 1;
    snprintf(t, sizeof(t), "vanta5-%04u", number);
    SetText(r, "wifiSSID5G", t);
    SetText(r, "wifiKey5G", "wifi-secret-5");
    SetText(r, "wifiSecurity5G", "WPA2-PSK");
    r->radiusPort5G = 1812;
    SetText(r, "radiusSecret5G", "radius5");
    r->wifiChannel5G = 36;
    r->wifiCurrentChannel5G = 36;
    SetText(r, "wifi80211Mode5G", "a/n/ac");
    r->wifiVisible5G = 1;
    r->wifiVlanID5G = 1;
    SetText(r, "bandwidthControl5G", "0");
    SetText(r, "rssiScanner5G", "-65");
    r->txPowerLevel5G = 100;
    SetText(r, "wifiBand", "2.4G+5G");
    SetText(r, "fwDomain", "EU");
    SetText(r, "wifiSupportChannel", "1,2,3,4,5,6,7,8,9,10,11,12,13");
    SetText(r, "wifiSupportChannel5G", "36,40,44,48,52,56,60,64");
    SetText(r, "wifiChannelWidth", "20");
    SetText(r, "wifiChannelWidth5G", "80");
    r->wifiBandSteering = 1;
    a->beh.mode = MODE_UNICAST;
    a->beh.upgradeAccept = 0;
    a->beh.rebootSeconds = 2;
    a->beh.wifi = 2;
    a->beh.wrongPasswordStatus = 1;
    // The factory copy is taken last, so it holds every value set above. SimRestoreFactory returns
    // to these values.
    a->factory = a->desc;
}

// ---- lookups

static void IndexIp(int idx)
{
    // An agent with address 0 is left out, so no unicast request finds it.
    uint32_t ip = SimRecIp(g_simAgents[idx].desc.agentIpAddr);
    if (ip)
        s_byIp[ip].push_back(idx);
}

// The entry is found by the agent's current address. This must run before that address changes, or
// the old entry stays behind.
static void UnindexIp(int idx)
{
    uint32_t ip = SimRecIp(g_simAgents[idx].desc.agentIpAddr);
    auto it = s_byIp.find(ip);
    if (it == s_byIp.end())
        return;
    auto &v = it->second;
    v.erase(std::remove(v.begin(), v.end(), idx), v.end());
    if (v.empty())
        s_byIp.erase(it);
}

// A MAC already present is refused with -1. Otherwise the agent's position in g_simAgents is both
// its index and its return value.
int SimAddAgent(const SimAgent &a)
{
    uint64_t key = MacKey(a.desc.macAddr);
    if (s_byMac.count(key))
        return -1;
    g_simAgents.push_back(a);
    int idx = (int)g_simAgents.size() - 1;
    s_byMac[key] = idx;
    IndexIp(idx);
    return idx;
}

int SimFindByMac(const uint8_t mac[6])
{
    auto it = s_byMac.find(MacKey(mac));
    return it == s_byMac.end() ? -1 : it->second;
}

// Fills out with the positions of the agents that a datagram sent to dst reaches, or sets all when
// every agent does.
void SimTargets(uint32_t dst, std::vector<int> *out, bool *all)
{
    out->clear();
    *all = false;
    const uint8_t *b = (const uint8_t *)&dst;
    // Address 0, the all-ones broadcast and any multicast address (first byte 224 to 239) reach
    // every agent.
    if (dst == 0 || dst == 0xFFFFFFFFu || (b[0] & 0xF0) == 0xE0) {
        *all = true;
        return;
    }
    // An exact address match wins and stops the search, including for addresses that several
    // agents share.
    auto it = s_byIp.find(dst);
    if (it != s_byIp.end()) {
        *out = it->second;
        return;
    }
    // A subnet's broadcast address reaches the agents of that subnet.
    for (size_t i = 0; i < g_simAgents.size(); i++) {
        uint32_t ip = SimRecIp(g_simAgents[i].desc.agentIpAddr);
        uint32_t mask = SimRecIp(g_simAgents[i].desc.agentNetmask);
        if (mask != 0xFFFFFFFFu && (ip | ~mask) == dst)
            out->push_back((int)i);
    }
}

// A rebootUntilMs of 0 means no reboot is under way. Otherwise the agent stays silent until that
// time has passed.
bool SimSilent(const SimAgent &a, uint64_t now)
{
    return a.beh.off || (a.rebootUntilMs && now < a.rebootUntilMs);
}

// ---- addresses on the LAN interface

static bool IsLocal(uint32_t ip)
{
    // The interface is asked again on each call, so addresses added elsewhere are seen too.
    std::vector<uint32_t> local;
    SimNetLocalAddrs(&local);
    return std::find(local.begin(), local.end(), ip) != local.end();
}

// Returns 1 without touching the interface when addresses are not managed. Otherwise it returns
// what SimNetAddAddrs returns for the list it is handed.
int SimClaimAddrs()
{
    if (!g_simConfig.manageAddrs)
        return 1;
    std::vector<uint32_t> local;
    SimNetLocalAddrs(&local);
    std::set<uint32_t> have(local.begin(), local.end());
    std::vector<uint32_t> add;
    // Only addresses that the interface lacks and that are not already recorded are added. Each
    // one is recorded as owned so that SimReleaseAddrs can remove it.
    for (auto &kv : s_byIp)
        if (!have.count(kv.first) && !s_ownedAddrs.count(kv.first)) {
            add.push_back(kv.first);
            s_ownedAddrs.insert(kv.first);
        }
    return SimNetAddAddrs(add);
}

// Removes only owned addresses. Addresses that were on the interface before are left in place.
void SimReleaseAddrs()
{
    std::vector<uint32_t> del(s_ownedAddrs.begin(), s_ownedAddrs.end());
    SimNetDelAddrs(del);
    s_ownedAddrs.clear();
}

int SimMoveAgent(int idx, uint32_t newIp, std::string *note)
{
    SimAgent &a = g_simAgents[idx];
    uint32_t oldIp = SimRecIp(a.desc.agentIpAddr);
    // Nothing changes when the address is the same, and this also keeps an owned address from
    // being removed and added again.
    if (oldIp == newIp)
        return 1;
    // The agent is unindexed under the old address and indexed under the new one, so the lookups
    // follow the move.
    UnindexIp(idx);
    SimPutRecIp(a.desc.agentIpAddr, newIp);
    IndexIp(idx);
    // When addresses are not managed, the note only tells the operator which address the interface
    // still needs.
    if (!g_simConfig.manageAddrs) {
        if (note && newIp && !IsLocal(newIp))
            *note = "add " + SimIpText(newIp) + "/32 to the LAN interface for unicast requests";
        return 1;
    }
    if (newIp && !s_ownedAddrs.count(newIp) && !IsLocal(newIp)) {
        SimNetAddAddrs({newIp});
        s_ownedAddrs.insert(newIp);
        if (note)
            *note = "added " + SimIpText(newIp);
    }
    // The old address is removed only when it is owned and, now that the agent has been unindexed,
    // no other agent still holds it.
    if (oldIp && s_ownedAddrs.count(oldIp) && !s_byIp.count(oldIp)) {
        SimNetDelAddrs({oldIp});
        s_ownedAddrs.erase(oldIp);
    }
    return 1;
}

void SimRestoreFactory(int idx)
{
    SimAgent &a = g_simAgents[idx];
    uint32_t ip = SimRecIp(a.factory.agentIpAddr);
    // The loader flag survives a factory reset.
    uint32_t loader = a.desc.isLoaderMode;
    SimRecord keep = a.factory;
    // The address goes through the move, so the lookups and the interface follow.
    SimPutRecIp(keep.agentIpAddr, SimRecIp(a.desc.agentIpAddr));
    a.desc = keep;
    a.desc.isLoaderMode = loader;
    a.password = a.factoryPassword;
    // The record still carries the current address, so this call sees a real change. It moves the
    // lookups and the interface to the factory address. Had the record taken the factory address
    // directly, the call would return early and the index would stay on the old address.
    SimMoveAgent(idx, ip, nullptr);
}

// ---- fields by name

static int ParseNumber(const std::string &v, uint64_t max, uint64_t *out)
{
    // Base 0 accepts 0x for hex and a leading 0 for octal. For example, "0x10" gives 16 and "010"
    // gives 8.
    if (v.empty())
        return 0;
    char *end;
    errno = 0;
    unsigned long long n = strtoull(v.c_str(), &end, 0);
    // A leading minus is refused because strtoull would wrap a negative to a large value. errno
    // catches overflow, and max sets each field's range.
    if (*end || errno || v[0] == '-' || n > max)
        return 0;
    *out = n;
    return 1;
}

static int ParseDouble(const std::string &v, double lo, double hi, double *out)
{
    char *end;
    double d = strtod(v.c_str(), &end);
    // The range is written as a negated test so that NaN fails it too.
    if (v.empty() || *end || !(d >= lo && d <= hi))
        return 0;
    *out = d;
    return 1;
}

// Handles every name that is not a record field: behaviour settings, the password, the loader
// flag, the name character set and the raw hex names. It returns 0 with a message in err when the
// value is out of range or the name is unknown.
static int SetBehaviour(SimAgent &a, const std::string &name, const std::string &v, std::string *err)
{
    SimBehaviour &b = a.beh;
    uint64_t n;
    struct IntField { const char *name; int *field; uint64_t max; };
    // Each integer setting is listed with its largest allowed value. A value above it is refused,
    // and the field is left unchanged.
    IntField ints[] = {
        {"wrongCookie", &b.wrongCookie, 1},
        {"off", &b.off, 1},
        {"everyOther", &b.everyOther, 1},
        {"upgradeAccept", &b.upgradeAccept, 65535},
        {"upgradeCheckPassword", &b.upgradeCheckPassword, 1},
        {"tftpError", &b.tftpError, 1},
        {"rebootLoader", &b.rebootLoader, 1},
        {"shortItems", &b.shortItems, 1},
        {"sendPassword", &b.sendPassword, 1},
        {"wifi", &b.wifi, 2},
        {"wrongPasswordStatus", &b.wrongPasswordStatus, 65535},
    };
    for (auto &f : ints) {
        if (name != f.name)
            continue;
        if (!ParseNumber(v, f.max, &n)) {
            *err = name + " takes 0.." + std::to_string(f.max);
            return 0;
        }
        *f.field = (int)n;
        return 1;
    }
    // Each mode is accepted as a word or as its number.
    if (name == "mode") {
        if (v == "unicast" || v == "0")
            b.mode = MODE_UNICAST;
        else if (v == "broadcast" || v == "1")
            b.mode = MODE_BROADCAST;
        else if (v == "multicast" || v == "2")
            b.mode = MODE_MULTICAST;
        else {
            *err = "mode is unicast, broadcast or multicast";
            return 0;
        }
        return 1;
    }
    // dropShare is a share from 0 to 1, and the two time settings are seconds up to 86400.
    if (name == "dropShare" || name == "eraseSeconds" || name == "rebootSeconds") {
        double d;
        double hi = name == "dropShare" ? 1.0 : 86400.0;
        if (!ParseDouble(v, 0.0, hi, &d)) {
            *err = name + " takes a number from 0 to " + (name == "dropShare" ? "1" : "86400");
            return 0;
        }
        (name == "dropShare" ? b.dropShare : name == "eraseSeconds" ? b.eraseSeconds : b.rebootSeconds) = d;
        return 1;
    }
    if (name == "delayMs") {
        if (!ParseNumber(v, 600000, &n)) {
            *err = "delayMs takes 0..600000";
            return 0;
        }
        b.delayMs = (uint32_t)n;
        return 1;
    }
    if (name == "password") {
        if (v.size() > 20) {
            *err = "a password has at most 20 characters";
            return 0;
        }
        a.password = v;
        return 1;
    }
    // The firmware version is cut to 17 characters, not refused.
    if (name == "upgradeFwVersion") {
        b.upgradeFwVersion = v.substr(0, 17);
        return 1;
    }
    if (name == "loader") {
        if (!ParseNumber(v, 1, &n)) {
            *err = "loader takes 0 or 1";
            return 0;
        }
        a.desc.isLoaderMode = (uint32_t)n;
        return 1;
    }
    // The names are decoded in the old character set, the flag is switched, and the text is
    // encoded in the new one. The same text is kept, cut to 20 bytes where needed.
    if (name == "utf8") {
        // Switches the character set of the names, keeping their text.
        if (!ParseNumber(v, 1, &n)) {
            *err = "utf8 takes 0 or 1";
            return 0;
        }
        std::string sys = DecodeName(a.desc, a.desc.systemName, sizeof(a.desc.systemName));
        std::string loc = DecodeName(a.desc, a.desc.location, sizeof(a.desc.location));
        a.desc.funBitmap0 = n ? (a.desc.funBitmap0 | FUN_UTF8_NAMES) : (a.desc.funBitmap0 & ~FUN_UTF8_NAMES);
        SetText(&a.desc, "systemName", EncodeName(a.desc, sys, 20));
        SetText(&a.desc, "location", EncodeName(a.desc, loc, 20));
        return 1;
    }
    // The raw bytes go in unencoded, so any byte sequence can be set as a name.
    if (name == "systemNameHex" || name == "locationHex") {
        std::string raw;
        if (!ParseHexBytes(v, &raw)) {
            *err = name + " takes hexadecimal byte pairs";
            return 0;
        }
        SetText(&a.desc, name == "systemNameHex" ? "systemName" : "location", raw);
        return 1;
    }
    *err = "unknown field " + name;
    return 0;
}

// Short names used by the set commands, mapped to record fields.
static std::string Alias(const std::string &name)
{
    if (name == "ip")
        return "agentIpAddr";
    if (name == "mask")
        return "agentNetmask";
    if (name == "gateway" || name == "gw")
        return "agentGateway";
    if (name == "name")
        return "systemName";
    return name;
}

// Resolves the alias, then writes a record field found in the table. A name not in the table goes
// to SetBehaviour.
int SimSetField(int idx, const std::string &rawName, const std::string &v, std::string *err)
{
    SimAgent &a = g_simAgents[idx];
    std::string name = Alias(rawName);
    const SimField *f = FindField(name);
    if (!f)
        return SetBehaviour(a, name, v, err);
    uint8_t *p = (uint8_t *)&a.desc + f->offset;
    uint64_t n;
    switch (f->kind) {
    case K_TEXT:
        // The two names are encoded for the agent's character set within the field's room. Other
        // text is stored as given.
        if (name == "systemName" || name == "location")
            PutText(&a.desc, *f, EncodeName(a.desc, v, f->size - 1));
        else
            PutText(&a.desc, *f, v);
        return 1;
    case K_IP: {
        uint32_t ip;
        if (!SimParseIp(v, &ip)) {
            *err = name + " takes a dotted address";
            return 0;
        }
        // The agent's own address goes through SimMoveAgent, so the lookups and the interface
        // follow it.
        if (name == "agentIpAddr")
            return SimMoveAgent(idx, ip, nullptr);
        memcpy(p, &ip, 4);
        return 1;
    }
    // Both kinds are stored as 4 bytes in host order.
    case K_U32:
    case K_FUN:
        if (!ParseNumber(v, 0xFFFFFFFFu, &n)) {
            *err = name + " takes a 32-bit number";
            return 0;
        }
        {
            uint32_t x = (uint32_t)n;
            memcpy(p, &x, 4);
        }
        return 1;
    // Every other kind is written as 2 bytes in host order.
    default:
        if (!ParseNumber(v, 0xFFFF, &n)) {
            *err = name + " takes a 16-bit number";
            return 0;
        }
        {
            uint16_t x = (uint16_t)n;
            memcpy(p, &x, 2);
        }
        return 1;
    }
}

int SimParseTokens(const std::string &line, std::vector<std::pair<std::string, std::string>> *out, std::string *err)
{
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i >= line.size() || line[i] == '#')
            break;
        size_t eq = line.find('=', i);
        size_t sp = line.find_first_of(" \t", i);
        // A space before the '=' means the token has no value of its own, so the line is refused.
        if (eq == std::string::npos || (sp != std::string::npos && sp < eq)) {
            *err = "expected key=value at \"" + line.substr(i, 20) + "\"";
            return 0;
        }
        std::string key = line.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < line.size() && line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) {
                *err = "unclosed quote after " + key;
                return 0;
            }
            value = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            size_t end = line.find_first_of(" \t", i);
            if (end == std::string::npos)
                end = line.size();
            value = line.substr(i, end - i);
            i = end;
        }
        out->push_back({key, value});
    }
    return 1;
}

// Applies the pairs in order and stops at the first one refused. Fields set before it stay set.
int SimApplyTokens(int idx, const std::vector<std::pair<std::string, std::string>> &tokens, std::string *err)
{
    // {n} in a value becomes the agent's 1-based number. For example, position 4 gives "5", so
    // ip=10.0.0.{n} gives 10.0.0.5.
    std::string number = std::to_string(idx + 1);
    for (auto &kv : tokens) {
        std::string v = kv.second;
        for (size_t at; (at = v.find("{n}")) != std::string::npos;)
            v.replace(at, 3, number);
        // Every {n} is replaced before the value is set.
        if (!SimSetField(idx, kv.first, v, err))
            return 0;
    }
    return 1;
}

// ---- reports

static std::string FieldJson(const SimRecord &r, const SimField &f)
{
    // Returns the JSON value text for one field. The caller has already written its key and colon.
    const uint8_t *p = (const uint8_t *)&r + f.offset;
    std::string name = f.name;
    switch (f.kind) {
    case K_TEXT: {
        const char *t = (const char *)p;
        // For the two names, a second key is appended after the decoded text, holding the raw
        // bytes in hex. This works only because the caller writes the first key.
        if (name == "systemName" || name == "location")
            return JsonStr(DecodeName(r, t, f.size)) + "," + JsonStr(name + "Hex") + ":" +
                   JsonStr(Hex(t, strnlen(t, f.size)));
        return JsonStr(MakeValidUtf8(std::string(t, strnlen(t, f.size))));
    }
    case K_IP: {
        uint32_t ip;
        memcpy(&ip, p, 4);
        return JsonStr(SimIpText(ip));
    }
    case K_U32:
    case K_FUN: {
        uint32_t x;
        memcpy(&x, p, 4);
        return std::to_string(x);
    }
    default: {
        uint16_t x;
        memcpy(&x, p, 2);
        return std::to_string(x);
    }
    }
}

// Any value that is not broadcast or multicast is shown as unicast.
static const char *ModeName(int m)
{
    return m == MODE_BROADCAST ? "broadcast" : m == MODE_MULTICAST ? "multicast" : "unicast";
}

const char *SimUpgradeStateName(int s)
{
    static const char *names[] = {"idle", "accepted", "refused", "receiving", "rebooting", "done", "tftp-error", "aborted"};
    // A state outside the table is shown as "?".
    return s >= 0 && s < (int)(sizeof(names) / sizeof(names[0])) ? names[s] : "?";
}

// %g drops trailing zeros, so 0.5 shows as 0.5 and 2.0 shows as 2.
static std::string Num(double d)
{
    char t[32];
    snprintf(t, sizeof(t), "%g", d);
    return t;
}

std::string SimShowAgent(int idx)
{
    const SimAgent &a = g_simAgents[idx];
    const SimBehaviour &b = a.beh;
    uint64_t now = SimNowMs();
    std::string j = "{\"ok\":true,\"mac\":" + JsonStr(SimMacText(a.desc.macAddr));
    j += ",\"ip\":" + JsonStr(SimIpText(SimRecIp(a.desc.agentIpAddr)));
    j += ",\"password\":" + JsonStr(a.password);
    j += ",\"loader\":" + std::to_string(a.desc.isLoaderMode);
    j += ",\"silent\":" + std::string(SimSilent(a, now) ? "true" : "false");
    // How large its answers are; long texts can make items fall off the end.
    uint8_t probe[1500];
    // The description is written into a scratch buffer after a 40-byte header. The count that
    // comes back is reported, so an operator can see when long texts push items off the end of an
    // answer.
    uint32_t payload = SimAppendDescription(a, probe, 40, nullptr);
    j += ",\"answerBytes\":" + std::to_string(payload);
    j += ",\"desc\":{";
    // Every table field is shown, header fields included, in table order.
    for (size_t i = 0; i < g_simFieldCount; i++)
        j += (i ? "," : "") + JsonStr(g_simFields[i].name) + ":" + FieldJson(a.desc, g_simFields[i]);
    j += "},\"behaviour\":{\"mode\":" + JsonStr(ModeName(b.mode)) + ",\"dropShare\":" + Num(b.dropShare) +
         ",\"delayMs\":" + std::to_string(b.delayMs) + ",\"wrongCookie\":" + std::to_string(b.wrongCookie) +
         ",\"off\":" + std::to_string(b.off) + ",\"everyOther\":" + std::to_string(b.everyOther) +
         ",\"upgradeAccept\":" + std::to_string(b.upgradeAccept) +
         ",\"upgradeCheckPassword\":" + std::to_string(b.upgradeCheckPassword) +
         ",\"tftpError\":" + std::to_string(b.tftpError) + ",\"eraseSeconds\":" + Num(b.eraseSeconds) +
         ",\"rebootSeconds\":" + Num(b.rebootSeconds) + ",\"rebootLoader\":" + std::to_string(b.rebootLoader) +
         ",\"shortItems\":" + std::to_string(b.shortItems) + ",\"sendPassword\":" + std::to_string(b.sendPassword) +
         ",\"wifi\":" + std::to_string(b.wifi) + ",\"wrongPasswordStatus\":" + std::to_string(b.wrongPasswordStatus) +
         ",\"upgradeFwVersion\":" + JsonStr(b.upgradeFwVersion) + "}";
    j += ",\"upgrade\":{\"state\":" + JsonStr(SimUpgradeStateName(a.upgState)) + ",\"type\":" + JsonStr(MakeValidUtf8(a.upgType)) +
         ",\"key\":" + JsonStr(MakeValidUtf8(a.upgKey)) + ",\"path\":" + JsonStr(MakeValidUtf8(a.upgPath)) +
         ",\"declaredSize\":" + std::to_string(a.upgDeclaredSize) + ",\"requests\":" + std::to_string(a.upgRequests) +
         ",\"tftpFileName\":" + JsonStr(MakeValidUtf8(a.tftpFileName)) + ",\"imageSize\":" + std::to_string(a.imageSize) +
         ",\"imageSha256\":" + JsonStr(a.imageSha256) + ",\"imageFile\":" + JsonStr(a.imageFile) +
         ",\"reboots\":" + std::to_string(a.reboots) + "}";
    j += ",\"counters\":{\"requests\":" + std::to_string(a.requestsSeen) + ",\"answers\":" + std::to_string(a.answersSent) +
         ",\"monitorPolls\":" + std::to_string(a.monitorPolls) + ",\"traps\":" + std::to_string(a.trapsSent) +
         ",\"commandsApplied\":" + std::to_string(a.commandsApplied) +
         ",\"commandsRefused\":" + std::to_string(a.commandsRefused) + "}}";
    return j;
}

// One short entry per agent, in list order, with names decoded to UTF-8.
std::string SimListAgents()
{
    uint64_t now = SimNowMs();
    std::string j = "{\"ok\":true,\"count\":" + std::to_string(g_simAgents.size()) + ",\"agents\":[";
    for (size_t i = 0; i < g_simAgents.size(); i++) {
        const SimAgent &a = g_simAgents[i];
        j += (i ? "," : "");
        j += "{\"mac\":" + JsonStr(SimMacText(a.desc.macAddr)) + ",\"ip\":" + JsonStr(SimIpText(SimRecIp(a.desc.agentIpAddr))) +
             ",\"systemName\":" + JsonStr(DecodeName(a.desc, a.desc.systemName, sizeof(a.desc.systemName))) +
             ",\"mode\":" + JsonStr(ModeName(a.beh.mode)) + ",\"loader\":" + std::to_string(a.desc.isLoaderMode) +
             ",\"silent\":" + (SimSilent(a, now) ? "true" : "false") + ",\"upgrade\":" +
             JsonStr(SimUpgradeStateName(a.upgState)) + "}";
    }
    return j + "]}";
}

const char *SimFieldNames()
{
    // The list is built on the first call and then kept. The returned pointer stays valid for the
    // life of the program.
    static std::string names;
    if (names.empty()) {
        for (size_t i = 0; i < g_simFieldCount; i++)
            names += std::string(i ? " " : "") + g_simFields[i].name;
        // These names are kept by hand. They must match what SetBehaviour and Alias accept, or the
        // list will name settings that are refused, or leave some out.
        names += " mode dropShare delayMs wrongCookie off everyOther upgradeAccept upgradeCheckPassword tftpError"
                 " eraseSeconds rebootSeconds rebootLoader shortItems sendPassword wifi wrongPasswordStatus"
                 " upgradeFwVersion password loader utf8 systemNameHex locationHex ip mask gateway name";
    }
    return names.c_str();
}
