// A switch the server knows by its MAC: one it discovered, or one it
// watches. Several front ends and the jobs find switches this way.
#pragma once
#include "engine/agent_record.h"
#include <string>

// Its description now (MAC as MacToText writes it): discovered first, then
// watched (*watched). False when the server knows no such switch. Each list
// is copied under its own lock.
bool FindKnownSwitch(const std::string &mac, AgentRecord *rec, bool *watched);
