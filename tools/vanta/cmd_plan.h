// Subcommands of planned changes: plan, apply, jobs, job, undo. They speak
// the service's JSON requests (POST /plans, /jobs, ...), not SOAP.
#pragma once
#include "args.h"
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
