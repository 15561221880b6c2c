// Conversions between AgentRecord and the service type SwitchInfo.
#pragma once
#include "engine/agent_record.h"
#include "soapH.h"

ns__SwitchInfo SwitchInfoConvertToUIStruct(const AgentRecord &rec);
// Returns 0, or -1 when an address text is malformed (the record is then
// incomplete and must not be sent). A malformed MAC leaves the MAC zero.
int UIStructConvertToSwitchInfo(const ns__SwitchInfo &info, AgentRecord *rec);
