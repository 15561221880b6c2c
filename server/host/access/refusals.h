// Refused requests (401, 403, 429) counted, not recorded one by one: one
// history row per address and window (audit_refusal_window seconds, a
// minute as shipped) with the count and the names tried, so that a flood
// costs rows by the minute and pushes nothing out. Guarded by this file's
// lock (RANK_REFUSALS); a thread of its own stores each window once over.
#pragma once
#include <string>

// Starts the thread that stores the windows that are over.
void RefusalsStart(int windowSec);
// One refusal of a request from address; name: the user it named, or empty.
void RecordRefusal(const std::string &address, int status, const std::string &name);
// Stores every window now, over or not (the stop, and tests).
void RefusalsFlush();
