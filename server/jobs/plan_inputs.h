// What a plan is computed against: the switches the server knows now
// (discovered, then watched) and the subnets of its adapters.
#pragma once
#include "jobs/plan.h"

void PlanInputs(std::vector<PlanSwitch> *known, std::vector<PlanSubnet> *subnets);
// One switch's description now (MAC as MacToText writes it): discovered
// first, then watched (*watched). False when the server knows no such switch.
bool FindKnownSwitch(const std::string &mac, AgentRecord *rec, bool *watched);
