// The upgrade list's state for the front ends, read under the list's lock.
#include "upgrade/upgrade_state.h"
#include "platform/sync.h"
#include "upgrade/scheduler.h"
#include "upgrade/upgrade_list.h"
#include "engine/agent_info.h"
#include "engine/events.h"
#include "engine/text_forms.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/tick.h"
#include "platform/wallclock.h"
#include <nlohmann/json.hpp>
#include <chrono>
#include <cstring>
#include <mutex>

// The owners, taken alone (never while the list's lock is held).
static SyncMutex s_ownerLock(RANK_UPGRADE_OWNER, "s_ownerLock");
// Who set the firmware, started and ended the upgrade, and who owns the list now; s_ownerKey
// decides ownership while s_owner is only the name shown. All are used under s_ownerLock.
static std::string s_firmwareSetBy, s_startedBy, s_startedAt, s_endedBy, s_endedWhy;
static std::string s_ownerKey, s_owner;
static nlohmann::json s_refused;   // the last refusal, or null

// What the last "upgrade" event said, to post only changes.
static SyncMutex s_postLock(RANK_UPGRADE_POST, "s_postLock");
static uint64_t s_postedShape;
static uint64_t s_postedProgress;
// Starts at the clock's epoch, so the first progress change is due at once.
static std::chrono::steady_clock::time_point s_postedAt;
// Least gap between two events that report only progress; a change of shape is never held back by
// it.
static const int PROGRESS_EVENT_MS = 500;

// Indexed by the state's value; slot 8 is empty as no state has that value.
static const char *const STATE_NAMES[] = {
    "waiting", "request sent", "write request sent", "erasing", "transferring",
    "last block sent", "rebooting", "looking for the switch", "", "succeeded", "failed"};

void NoteFirmwareSetBy(const std::string &who)
{
    std::lock_guard<SyncMutex> g(s_ownerLock);
    s_firmwareSetBy = who;
}

void NoteUpgradeStartedBy(const std::string &who)
{
    // The time is formatted before the lock is taken, so the lock covers only the assignments.
    char now[20];
    FormatNow(now, sizeof now);
    std::lock_guard<SyncMutex> g(s_ownerLock);
    s_startedBy = who;
    s_startedAt = now;
}

void NoteUpgradeEndedBy(const std::string &who, const std::string &why)
{
    char now[20];
    FormatNow(now, sizeof now);
    std::lock_guard<SyncMutex> g(s_ownerLock);
    s_endedBy = who + " at " + now;
    s_endedWhy = why;
}

std::string UpgradeOwner()
{
    std::lock_guard<SyncMutex> g(s_ownerLock);
    return s_owner;
}

std::string UpgradeLastEndedBy()
{
    std::lock_guard<SyncMutex> g(s_ownerLock);
    return s_endedBy;
}

void ForgetUpgradeOwners()
{
    std::lock_guard<SyncMutex> g(s_ownerLock);
    // The last end (s_endedBy, s_endedWhy) is kept; everything else, the owner and the last
    // refusal included, is cleared.
    s_firmwareSetBy.clear();
    s_startedBy.clear();
    s_startedAt.clear();
    s_ownerKey.clear();
    s_owner.clear();
    s_refused = nullptr;
}

bool UpgradeListUnfinished()
{
    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    LIST_FOR_EACH(l, UpgradeListHead()) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        // Any record not succeeded or failed counts, waiting ones included; an empty list is
        // finished.
        if (rec->state != UPG_SUCCEEDED && rec->state != UPG_FAILED)
            return true;
    }
    return false;
}

bool UpgradeActorMay(const UpgradeActor &actor, const char *what)
{
    // A list just set up (firmware given, no switch yet) is unfinished too:
    // its owner is about to add to it.
    bool unfinished = UpgradeListUnfinished();
    // Each lock is taken on its own and released before the next, so s_ownerLock is never held
    // together with the list's lock.
    bool setUp;
    {
        std::lock_guard<SyncMutex> hold(UpgradeListLock());
        // An empty list is one whose head links to itself.
        setUp = HeldFirmwareSettings().path[0] != 0 && UpgradeListHead()->next == UpgradeListHead();
    }
    std::string owner;
    {
        std::lock_guard<SyncMutex> g(s_ownerLock);
        // Granted when nobody owns the list, the caller owns it, the list is finished and not just
        // set up, or force is given; a grant always makes the caller owner. E.g. owner key a,
        // caller b, one record transferring, no force: refused.
        if (s_ownerKey.empty() || s_ownerKey == actor.key || !(unfinished || setUp) || actor.force) {
            // Only a forced takeover of another's unfinished or just set up list is logged.
            if (s_ownerKey != actor.key && !s_ownerKey.empty() && (unfinished || setUp))
                Log(LOG_INFO, "Upgrade list of %s taken over by %s (%s, forced).", s_owner.c_str(), actor.shown.c_str(),
                    what);
            s_ownerKey = actor.key;
            s_owner = actor.shown;
            return true;
        }
        owner = s_owner;
        char now[20];
        FormatNow(now, sizeof now);
        // The refusal is kept for the state JSON; the log and the event follow outside the lock.
        s_refused = {{"by", actor.shown}, {"owner", owner}, {"what", what}, {"at", now}};
    }
    Log(LOG_WARNING, "%s from %s refused: the upgrade list is %s's and not finished (X-Vanta-Force: 1 overrides).", what,
        actor.shown.c_str(), owner.c_str());
    // Forced, so the event goes out even though no record changed and front ends see the refusal.
    PostUpgradeChanged(true);
    return false;
}

static std::string FieldText(const char *field, size_t size)
{
    // strnlen bounds the read by the field's size, so a field without a terminator still ends;
    // invalid UTF-8 is mended before it reaches the JSON.
    return MakeValidUtf8(std::string(field, strnlen(field, size)));
}

// Caller holds UpgradeListLock().
static nlohmann::json RecordJson(const UpgradeRecord *rec, uint32_t now)
{
    uint8_t ip[4];
    // agentAddr is in network order, so its raw bytes are already in dotted order.
    memcpy(ip, &rec->agentAddr, 4);
    int state = rec->state;
    // stateText is empty for a value outside 0 to 10, and for 8.
    nlohmann::json j = {
        {"macAddr", MacToText(rec->mac)},
        {"ipAddr", IpToText(ip)},
        {"state", state},
        {"stateText", state >= 0 && state <= UPG_FAILED ? STATE_NAMES[state] : ""},
        {"active", rec->active != 0},
        {"failedCode", rec->failedCode},
        {"fileSize", rec->fileSize},
        {"transmitted", rec->transmitted},
        {"rebootSeconds", rec->rebootTime},
        {"fwBefore", FieldText(rec->fwBefore, sizeof rec->fwBefore)},
    };
    if (state == UPG_REBOOTING) {
        // Engine milliseconds, shown in real seconds (the engine clock may be
        // sped up for tests).
        uint32_t elapsed = now - rec->last_send_time;
        uint32_t wait = RebootWaitMs(rec);
        // Unsigned subtraction keeps elapsed right across a tick wraparound; once it reaches the
        // wait, 0 is shown.
        j["rebootLeftSeconds"] = elapsed >= wait ? 0 : TicksToRealMs(wait - elapsed) / 1000;
    }
    if (state == UPG_SUCCEEDED && rec->answerLen > 0) {
        AgentRecord back;
        // Zeroed first, so a field the answer doesn't carry reads as empty and fwUnchanged comes
        // out false.
        memset(&back, 0, sizeof back);
        ParseAgentInfo(rec->answer, rec->answerLen, &back);
        std::string after = FieldText(back.fwVersion, sizeof back.fwVersion);
        j["fwAfter"] = after;
        // A switch that says it took the image but reports the version it had
        // before most likely did not install it.
        j["fwUnchanged"] = !after.empty() && after == j["fwBefore"].get<std::string>();
    }
    return j;
}

std::string UpgradeStateJson()
{
    nlohmann::json list = nlohmann::json::array();
    int running = 0;
    nlohmann::json firmware;
    {
        std::lock_guard<SyncMutex> hold(UpgradeListLock());
        // Read once, so every record's reboot countdown is measured from the same instant.
        uint32_t now = CurrentUpgradeIo().now();
        LIST_FOR_EACH(l, UpgradeListHead()) {
            const UpgradeRecord *rec = (const UpgradeRecord *)l;
            list.push_back(RecordJson(rec, now));
            running += rec->active ? 1 : 0;
        }
        const FirmwareSettings &fw = HeldFirmwareSettings();
        firmware = {
            {"path", FieldText(fw.path, sizeof fw.path)},
            {"type", FieldText(fw.upgradeType, sizeof fw.upgradeType)},
            {"size", fw.declaredSize},
        };
    }
    // UpgradeWriting takes the list's lock itself, so it is called here, after the block above
    // released it.
    nlohmann::json j = {
        {"firmware", firmware},
        {"parallel", GetUpgradeSettings().parallel},
        {"switches", list},
        {"running", running},
        {"writing", UpgradeWriting()},
    };
    {
        std::lock_guard<SyncMutex> g(s_ownerLock);
        j["firmwareSetBy"] = s_firmwareSetBy;
        j["startedBy"] = s_startedBy;
        j["startedAt"] = s_startedAt;
        j["lastEndedBy"] = s_endedBy;
        j["lastEndedWhy"] = s_endedWhy;
        j["owner"] = s_owner;
        j["refused"] = s_refused;
    }
    // The replace handler turns invalid UTF-8 into replacement characters instead of throwing.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool UpgradeWriting()
{
    std::lock_guard<SyncMutex> hold(UpgradeListLock());
    LIST_FOR_EACH(l, UpgradeListHead()) {
        const UpgradeRecord *rec = (const UpgradeRecord *)l;
        // States 1 to 5, from the upgrade request to the last block; rebooting and looking for the
        // switch don't count.
        if (rec->state >= UPG_REQUESTED && rec->state <= UPG_LAST_BLOCK_SENT)
            return true;
    }
    return false;
}

void PostUpgradeChanged(bool force)
{
    // The list's shape (switches, states, failures) and its progress, each
    // folded into one number.
    uint64_t shape = 1469598103934665603ULL, progress = 0;
    {
        std::lock_guard<SyncMutex> hold(UpgradeListLock());
        LIST_FOR_EACH(l, UpgradeListHead()) {
            const UpgradeRecord *rec = (const UpgradeRecord *)l;
            // Folds each record's state, the low byte of its failure code and the last byte of its
            // MAC in FNV-1a style, so a change of order changes the shape too.
            shape = (shape ^ ((uint64_t)rec->state << 8 | (uint64_t)(rec->failedCode & 0xff))) * 1099511628211ULL;
            shape = (shape ^ rec->mac[5]) * 1099511628211ULL;
            // Mixes every record's transmitted count, so any block sent to any switch changes it.
            progress = progress * 31 + rec->transmitted;
        }
    }
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<SyncMutex> g(s_postLock);
        bool shapeChanged = shape != s_postedShape;
        bool progressDue = progress != s_postedProgress &&
                           now - s_postedAt >= std::chrono::milliseconds(PROGRESS_EVENT_MS);
        // E.g. a record moving from state 4 to 5 posts at once, while bytes sent 200 ms after the
        // last event wait for a call made once 500 ms have passed.
        if (!force && !shapeChanged && !progressDue)
            return;
        s_postedShape = shape;
        s_postedProgress = progress;
        s_postedAt = now;
    }
    // Built after s_postLock is released; UpgradeStateJson takes the list and owner locks itself.
    PostEvent("upgrade", UpgradeStateJson());
}
