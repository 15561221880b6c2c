// What a plan is computed against: the switches the server knows now
// (discovered, then watched) and the subnets of its adapters.
#pragma once
#include "jobs/plan.h"

void PlanInputs(std::vector<PlanSwitch> *known, std::vector<PlanSubnet> *subnets);
