// Subcommands of planned changes: plan, apply, jobs, job, undo. They speak
// the service's JSON requests (POST /plans, /jobs, ...), not SOAP.
#pragma once
#include "args.h"
#include "service.h"
#include <nlohmann/json.hpp>
#include <string>

extern const Command CMD_PLAN;
extern const Command CMD_APPLY;
extern const Command CMD_JOBS;
extern const Command CMD_JOB;
extern const Command CMD_UNDO;

// TIME as the commands take it: ISO 8601 ("2026-12-14T02:00:00", local
// unless it names a zone, "Z" or "+01:00"), or "HH:MM", the next such local
// time. ms since 1970; false when it is neither.
bool ParseWhen(const std::string &text, long long nowMs, long long *ms);

// --at and --until (ms since 1970; 0 when not given), or EXIT_USAGE after
// a message.
int WindowOptions(const Args &args, long long *at, long long *until);
// Has the server run body as a job in the window at..until: adds the switch
// passwords (--switch-password-file or asked, --switch-passwords-file),
// prints the job's number and, unless it waits for its window or
// --no-wait, follows it to its end (0 when every switch is done).
int SubmitJob(Service *svc, const Args &args, nlohmann::json body, long long at, long long until);
// The options of the switch passwords, as apply and job resume take them.
extern const Option JOB_PASSWORD_FILE, JOB_PASSWORDS_FILE;
