// The upgrade list driven by a job, as a client would drive it by hand:
// firmware settings, switches, start, progress, end.
#include "jobs/upgrade_job.h"
#include "engine/agent_info.h"
#include "engine/text_forms.h"
#include "monitor/known_switch.h"
#include "platform/log.h"
#include "platform/log_text.h"
#include "state/history.h"
#include "upgrade/scheduler.h"
#include "upgrade/upgrade_list.h"
#include "upgrade/upgrade_state.h"
#include <cstring>

// The shown name, "job <id>", is what StartUpgradeJob and EndUpgradeJob compare with
// UpgradeOwner(), so both must build it the same way from the same id.
static UpgradeActor ActorOf(int64_t id, const std::string &createdBy)
{
    return {"job " + std::to_string(id), "job " + std::to_string(id) + " (set up by " + createdBy + ")", false};
}

bool UpgradeJobCheckImage(const UpgradeJobImage &image, std::string *why)
{
    std::string path;
    // The checks run in order and only the first failure is reported: an empty file name fails
    // before FirmwareImagePath is asked, and a good file with size 0 gives "the firmware size must
    // be given".
    if (image.file.empty() || !FirmwareImagePath(image.file, &path))
        *why = "the firmware file must be a regular file in the server's firmware folder (firmware_dir)";
    else if (image.size <= 0)
        *why = "the firmware size must be given";
    else if (image.type.empty() || image.type.size() > FW_TYPE_MAX)
        *why = "the upgrade type is 1 to " + std::to_string(FW_TYPE_MAX) + " characters";
    else
        return true;
    return false;
}

UpgradeJobStart StartUpgradeJob(int64_t id, const std::string &createdBy, const UpgradeJobImage &image,
                                const std::string &key, const std::vector<UpgradeJobSwitch> &switches)
{
    UpgradeJobStart out;
    UpgradeActor actor = ActorOf(id, createdBy);
    // Another client's list with switches to go is never taken: the job
    // waits for it (the owner rule would refuse, and log each try).
    std::string owner = UpgradeOwner();
    // With owner "job 7" and switches left, job 7 goes on while job 3 waits with a message naming
    // job 7; an empty owner is shown as "another client".
    if (UpgradeListUnfinished() && owner != actor.shown) {
        out.why = "waiting for the upgrade list: " + (owner.empty() ? std::string("another client") : owner) +
                  " has switches still to go";
        return out;
    }
    if (!UpgradeActorMay(actor, "a job's upgrade")) {
        out.why = "waiting for the upgrade list: " + UpgradeOwner() + " has set it up";
        return out;
    }
    UpgradeTally discarded;
    std::string imagePath;
    // Nothing has been changed yet when this refuses, so the job can simply try again later;
    // discarded counts the entries of an idle list thrown away here.
    if (!ClearUpgradeListIfIdle(&discarded, "ended by " + actor.shown + " (its window began)")) {
        out.why = "waiting for the upgrade list: a switch is being written";
        return out;
    }
    // Earlier owners are forgotten first, so the UpgradeActorMay call below begins the new list
    // with this job as its owner.
    ForgetUpgradeOwners();
    if (discarded.total)
        NoteUpgradeEndedBy(actor.shown, "a job's window began");
    UpgradeActorMay(actor, "a job's upgrade");   // the new list is the job's
    NoteFirmwareSetBy(actor.shown);
    // The path is looked up again because the file may have gone since UpgradeJobCheckImage; on
    // refusal every switch is reported not queued and started stays false.
    if (!FirmwareImagePath(image.file, &imagePath) ||
        !SetFirmwareSettings(imagePath.c_str(), image.type.c_str(), key.c_str(), image.size)) {
        out.why = "the firmware file " + image.file + " was refused (gone from the firmware folder, or too large)";
        for (const UpgradeJobSwitch &s : switches)
            out.notQueued.emplace_back(s.mac, out.why);
        // A job that ends here leaves no list it would have to end.
        ForgetUpgradeOwners();
        PostUpgradeChanged(true);
        return out;
    }
    for (const UpgradeJobSwitch &s : switches) {
        AgentRecord rec;
        bool watched;
        // Each switch is looked up now, not when the job was set up, so a switch that has vanished
        // since is reported and skipped.
        if (!FindKnownSwitch(s.mac, &rec, &watched)) {
            out.notQueued.emplace_back(s.mac, "no longer discovered or watched: not upgraded");
            continue;
        }
        memset(rec.oldPassword, 0, sizeof rec.oldPassword);
        // The buffer is zeroed first and strncpy stops one byte short, so oldPassword stays
        // terminated and a longer password is cut to fit.
        strncpy(rec.oldPassword, s.password.c_str(), sizeof rec.oldPassword - 1);
        if (!UpgradeListHasRoom(1) || !AddUpgradeRecord(rec))
            out.notQueued.emplace_back(s.mac, "the upgrade list is full (max_list_records)");
    }
    // History, start and log happen only when at least one switch was queued: with 5 switches and
    // 2 not queued the log says 3. started is set either way, so the job does not retry.
    if (out.notQueued.size() < switches.size()) {
        HistoryUpgradeSession(actor.shown, imagePath, image.file);
        // The start is also noted when StartUpgrade returns false while switches are already
        // running.
        if (StartUpgrade() || UpgradeRunningCount() > 0)
            NoteUpgradeStartedBy(actor.shown);
        Log(LOG_INFO, "Upgrade started by %s: firmware %s, %zu switches.", LogSafeText(actor.shown, 200).c_str(),
            LogSafeText(imagePath, 300).c_str(), switches.size() - out.notQueued.size());
    }
    out.started = true;
    PostUpgradeChanged(true);
    return out;
}

std::string UpgradeJobProgress(const std::string &mac, std::string *result)
{
    uint8_t bytes[6];
    UpgradeStatus st;
    // A MAC that does not parse and one the list no longer holds both return "".
    if (TextToMac(mac, bytes) != 0 || !GetUpgradeStatus(bytes, &st)) {
        std::string by = UpgradeLastEndedBy();
        *result = by.empty() ? "the upgrade list was ended by another client" : "the upgrade list was ended by " + by;
        return "";
    }
    if (st.state == UPG_SUCCEEDED) {
        AgentRecord back;
        memset(&back, 0, sizeof back);
        // The answer is parsed into a zeroed record only to read the firmware version; strnlen
        // bounds it in case the field fills its array.
        ParseAgentInfo(st.answer, st.answerLen, &back);
        std::string version(back.fwVersion, strnlen(back.fwVersion, sizeof back.fwVersion));
        *result = "upgraded" + (version.empty() ? std::string() : ", firmware " + version);
        return "done";
    }
    if (st.state == UPG_FAILED) {
        *result = UpgradeFailureText(st.failedCode);
        return "failed";
    }
    // Any state other than succeeded, failed or waiting counts as "upgrading".
    return st.state == UPG_WAITING ? "queued" : "upgrading";
}

void EndUpgradeJob(int64_t id, const std::string &createdBy)
{
    UpgradeActor actor = ActorOf(id, createdBy);
    // A list another client has taken meanwhile is left alone.
    if (UpgradeOwner() != actor.shown)
        return;
    UpgradeTally discarded;
    ClearUpgradeList(&discarded, "ended by " + actor.shown);
    ForgetUpgradeOwners();
    NoteUpgradeEndedBy(actor.shown, "the job ended");
    PostUpgradeChanged(true);
}
