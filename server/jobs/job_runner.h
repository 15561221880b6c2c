// The job runner: planned configuration changes applied by the server on its
// own thread, now or in a maintenance window, a few switches at a time,
// each switch's answer compared with the plan; and firmware upgrades of a
// list of switches in a window (upgrade_job.h). Jobs are kept in the state
// database (state/job_store) and survive a restart; switch passwords are
// kept in memory only, so a job that lost them with a restart waits for them.
// Everything here is guarded by s_jobsLock (rank RANK_ENGINE_STATE), which is
// never held while a command is sent, a list of switches read or the
// database written.
#pragma once
#include "jobs/plan.h"
#include "jobs/upgrade_job.h"
#include <cstdint>
#include <map>
#include <string>
#include <nlohmann/json.hpp>

struct JobPasswords {
    bool given = false;
    std::string all;                           // for every switch without its own
    std::map<std::string, std::string> perMac; // MAC as MacToText writes it
    std::string key;                           // a configuration image's encryption key
};

struct JobOrder {
    std::string kind = "configure";   // or "upgrade"
    Plan plan;                // configure: must be applicable
    UpgradeJobImage image;    // upgrade: the image
    std::vector<std::string> macs;    // upgrade: the switches, as MacToText writes them
    uint32_t parallel = 1;    // switches at once
    uint32_t stopAfter = 0;   // failures that stop the job; 0: never
    long long atMs = 0;       // window start (0: now)
    long long untilMs = 0;    // window end (0: none)
    std::string createdBy;    // the requester's label
    std::string user;         // its login user, or empty
    JobPasswords passwords;
};

// A switch's answer is awaited this long.
const long long JOB_ANSWER_TIMEOUT_MS = 15000;

// Loads the stored jobs (those a restart cut short wait for passwords, or
// are reported) and starts the runner's thread; stops and joins it.
void JobsStart();
void JobsStop();

// The new job's id, or 0 with *why.
int64_t JobCreate(const JobOrder &order, std::string *why);
// Cancels a job not yet ended: switches not started are left; those under
// way finish. False with *why (unknown, already ended, not allowed).
bool JobCancel(int64_t id, const std::string &who, const std::string &user, bool admin, std::string *why);
// Passwords again for a job that waits for them.
bool JobGivePasswords(int64_t id, const JobPasswords &pw, std::string *why);
// Every job (newest first), one job; false when unknown.
nlohmann::json JobsJson(bool withSwitches);
bool JobJson(int64_t id, nlohmann::json *out);
// The plan's rows that put back what a finished or stopped job changed.
bool JobUndoRows(int64_t id, std::vector<PlanRow> *rows, std::string *why);

// For tests: runs one turn of the runner now (the thread does it every 100 ms).
void JobsTurn();
