// A firmware upgrade run as a job: at its window's start the job takes the
// server's upgrade list (never while another client's is unfinished), sets
// the image, queues its switches and starts them; each switch's progress is
// read back from the list; at the window's end the switches still waiting
// are taken out, and the list is ended once the job's switches are through.
// Called by the job runner on its own thread, never under s_jobsLock: the
// upgrade list's lock ranks above it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The image as a job keeps it: a file named in the firmware folder.
struct UpgradeJobImage {
    std::string file, type = "firmware";
    int32_t size = 0;   // announced to the switches
};

// False with *why when the image would be refused at the job's start.
bool UpgradeJobCheckImage(const UpgradeJobImage &image, std::string *why);

struct UpgradeJobSwitch {
    std::string mac, password;
};

// What the start came to. Not started (*why) while another client's list is
// unfinished: the job waits and tries again. Switches that could not be
// queued are in notQueued with the reason.
struct UpgradeJobStart {
    bool started = false;
    std::string why;
    std::vector<std::pair<std::string, std::string>> notQueued;
};
UpgradeJobStart StartUpgradeJob(int64_t id, const std::string &createdBy, const UpgradeJobImage &image,
                                const std::string &key, const std::vector<UpgradeJobSwitch> &switches);

// One switch's progress: "queued", "upgrading", "done", "failed" (with
// *result), or "" when the list no longer holds it (*result says who ended
// or took the list).
std::string UpgradeJobProgress(const std::string &mac, std::string *result);

// Ends the upgrade list when it is still the job's (the static ARP entries
// its switches pinned go with it).
void EndUpgradeJob(int64_t id, const std::string &createdBy);
