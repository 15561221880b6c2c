// Which fields of a switch description are secrets: the passwords a request
// carries and the keys a switch reports. The state database never holds
// them (the watched list's records are blanked before they are stored) and
// the history never lists them.
#pragma once
#include "engine/agent_fields.h"
#include "engine/agent_record.h"

bool AgentFieldIsSecret(const AgentField &f);
// Zeroes every secret field of the record.
void BlankSecretFields(AgentRecord *rec);
