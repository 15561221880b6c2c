// Trap reception: TRAP and TRAP_EX datagrams become TrapRecords in the trap
// list, which the front end takes with GetTrapList after the push word "trap".
#include "monitor/traps.h"
#include "engine/agent_info.h"
#include "engine/agent_record.h"
#include "engine/agent_table.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/routes.h"
#include "engine/text_forms.h"
#include "platform/codepage.h"
#include "platform/sync.h"
#include "platform/wallclock.h"
#include "platform/log.h"
#include "platform/log_text.h"
#include <nlohmann/json.hpp>
#include "state/history.h"
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstring>

static SyncMutex s_trapListLock(RANK_TRAP_LIST, "s_trapListLock");
static std::vector<TrapRecord> s_trapList;
// Traps arrive unasked from the network and a front end may never fetch
// them: the list keeps at most this many, the newest. Ten seconds of 1,000
// traps a second, so a front end fetching once a second loses none; about
// 3 MB when full.
static const size_t TRAP_LIST_MAX = 10000;
// When full, the oldest tenth goes at once: dropping one trap per new one
// would move the whole list for every trap.
static const size_t TRAP_LIST_TRIM = TRAP_LIST_MAX / 10;
// Changed only by PacketProcessThread; atomic so that tests and readers on
// other threads see a whole value.
static std::atomic<uint32_t> s_trapCount{0};
// Written by the main thread, read by PacketProcessThread.
static std::atomic<TrapCallback> s_trapCallback{nullptr};
static std::atomic<uint32_t> s_trapUser{0};
// The feed, under the trap-list lock: a bounded window of the latest traps.
static std::deque<TrapFeedEntry> s_feed;
static uint64_t s_feedLast;
static std::atomic<uint64_t> s_intakeNs{0};

int HandleTrapPacket(ReceivedPacket *p)
{
    if (!CookieMatches(p->data, p->length))
        return 0;
    Log(LOG_DEBUG, "recv a trap packet.");
    TrapCallback cb = s_trapCallback.load();
    if (!cb)
        return 0;
    cb(p->data, p->length, s_trapUser.load());
    return 1;
}

int SetTrapCallback(TrapCallback cb, uint32_t user)
{
    s_trapUser = user;
    s_trapCallback = cb;
    return 1;
}

// Byte at off, or 0 past the end: a short datagram reads as zero-filled.
static uint8_t ByteAt(const uint8_t *data, uint32_t len, uint32_t off)
{
    return off < len ? data[off] : 0;
}

// TRAP: the address at 40..43, then a text ended by a zero byte, by the end
// of the datagram, or by the field (longer texts are cut to 255 characters).
static void ReadShortTrap(const uint8_t *data, uint32_t len, TrapRecord *rec)
{
    uint8_t ip[4];
    for (uint32_t i = 0; i < 4; i++)
        ip[i] = ByteAt(data, len, TRAP_OFF_ADDR + i);
    snprintf(rec->ip, sizeof rec->ip, "%s", IpToText(ip).c_str());
    if (len <= TRAP_OFF_TEXT)
        return;
    uint32_t avail = len - TRAP_OFF_TEXT;
    uint32_t cap = sizeof rec->eventText - 1;
    const uint8_t *text = data + TRAP_OFF_TEXT;
    uint32_t n = 0;
    while (n < avail && n < cap && text[n] != 0)
        n++;
    memcpy(rec->eventText, text, n);
}

// TRAP_EX: the agent-info payload; location and event text pass through
// unconverted, in the agent's character set.
static void ReadExtendedTrap(const uint8_t *data, uint32_t len, TrapRecord *rec)
{
    AgentRecord agent;
    memset(&agent, 0, sizeof agent);
    ParseAgentInfo(data, len, &agent);
    static_assert(sizeof rec->location == sizeof agent.location, "location field");
    static_assert(sizeof rec->eventText == sizeof agent.eventText, "event text field");
    memcpy(rec->location, agent.location, sizeof rec->location);
    rec->location[sizeof rec->location - 1] = 0;
    memcpy(rec->eventText, agent.eventText, sizeof rec->eventText);
    rec->eventText[sizeof rec->eventText - 1] = 0;
    snprintf(rec->ip, sizeof rec->ip, "%s", IpToText(agent.agentIpAddr).c_str());
}

int TrapHandler(const uint8_t *data, uint32_t len, uint32_t user)
{
    auto began = std::chrono::steady_clock::now();
    uint16_t type = (uint16_t)(ByteAt(data, len, OFF_PACKET_TYPE) << 8 | ByteAt(data, len, OFF_PACKET_TYPE + 1));
    TrapRecord rec;
    memset(&rec, 0, sizeof rec);
    if (type == TRAP)
        ReadShortTrap(data, len, &rec);
    else if (type == TRAP_EX)
        ReadExtendedTrap(data, len, &rec);
    else
        return 1;   // only the two trap types are routed here
    FormatNow(rec.time, sizeof rec.time);

    TrapFeedEntry entry;
    entry.rec = rec;
    MutexLock(&s_trapListLock);
    entry.seq = ++s_feedLast;
    try {
        if (s_trapList.size() >= TRAP_LIST_MAX)
            s_trapList.erase(s_trapList.begin(), s_trapList.begin() + TRAP_LIST_TRIM);
        s_trapList.push_back(rec);
        if (s_feed.size() >= TRAP_FEED_SIZE)
            s_feed.pop_front();
        s_feed.push_back(entry);
    } catch (...) {
        // Memory is short: this trap is lost.
    }
    MutexUnlock(&s_trapListLock);

    uint8_t mac[6];
    for (uint32_t i = 0; i < 6; i++)
        mac[i] = ByteAt(data, len, OFF_AGENT_MAC + i);
    // The history keeps its own copy; the trap list above is still emptied
    // by GetTrapList.
    if (HistoryOn())
        HistoryRecordTrap(mac, rec.ip, type == TRAP_EX, rec.location, rec.eventText);

    unsigned number = ++s_trapCount;
    // The administrator's one line per trap, led by the counter's own words;
    // the text is the switch's, made unable to forge a line or a terminal
    // sequence.
    Log(LOG_INFO, "receive trap number : %u, trap from %s (%s): %s", number, HistoryMacText(mac).c_str(), rec.ip,
        LogSafeText(std::string(rec.eventText, strnlen(rec.eventText, sizeof rec.eventText))).c_str());
    PostEvent("trap", TrapFeedJson(entry));
    s_intakeNs += (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - began).count();
    return 1;
}

void ReadTrapFeed(uint64_t after, size_t max, std::vector<TrapFeedEntry> &out, uint64_t *last)
{
    *last = 0;
    MutexLock(&s_trapListLock);
    *last = s_feedLast;
    // Sequence numbers are consecutive, so the first wanted entry is found
    // by subtraction.
    size_t skip = 0;
    if (!s_feed.empty() && after >= s_feed.front().seq)
        skip = (size_t)std::min<uint64_t>(after - s_feed.front().seq + 1, s_feed.size());
    try {
        for (size_t i = skip; i < s_feed.size() && out.size() < max; i++)
            out.push_back(s_feed[i]);
    } catch (...) {
        // Memory is short: the reader gets fewer and asks again.
    }
    MutexUnlock(&s_trapListLock);
}

// A text field up to its first zero byte, as the service's answers give it.
static std::string FieldText(const char *field, size_t size)
{
    size_t n = strnlen(field, size);
    return MakeXmlText(std::string(field, n));
}

std::string TrapFeedJson(const TrapFeedEntry &e)
{
    const TrapRecord &t = e.rec;
    nlohmann::json j = {
        {"seq", e.seq},
        {"time", FieldText(t.time, sizeof t.time)},
        {"ip", FieldText(t.ip, sizeof t.ip)},
        {"string", FieldText(t.eventText, sizeof t.eventText)},
        {"location", FieldText(t.location, sizeof t.location)},
    };
    return j.dump();
}

uint64_t GetTrapIntakeNs() { return s_intakeNs.load(); }

int TakeTraps(std::vector<TrapRecord> &out)
{
    MutexLock(&s_trapListLock);
    if (out.empty()) {
        out.swap(s_trapList);
    } else {
        out.insert(out.end(), s_trapList.begin(), s_trapList.end());
        s_trapList.clear();
    }
    // A long-grown list hands back its memory once taken.
    std::vector<TrapRecord>().swap(s_trapList);
    MutexUnlock(&s_trapListLock);
    return 1;
}

uint32_t GetTrapCount() { return s_trapCount.load(); }

void TrapsSubsystemStart()
{
    AddPacketRoute({false, TRAP, ROUTE_PROCESS, HandleTrapPacket, nullptr});
    AddPacketRoute({false, TRAP_EX, ROUTE_PROCESS, HandleTrapPacket, nullptr});
    // On settings that could not be read no trap is stored: the front end
    // is told the start failed and asks again.
    if (EngineSettingsRead())
        SetTrapCallback(TrapHandler, 0);
}
