// What several subcommands need from the service: the engine started, a
// discovery, the lists of switches and the switches named on the command line.
#pragma once
#include "service.h"
#include "soapH.h"
#include <string>
#include <vector>

// Seconds the engine collects answers after a discovery request, plus a margin.
const double DISCOVERY_WAIT = 3.5;

void SleepSeconds(double seconds);

// EngineLayerStartup; a start that failed is explained on stderr.
int StartEngine(Service *svc, bool quiet);

// SetDiscoverToAgents (starting the engine first), then waits.
int Discover(Service *svc, double waitSeconds);

// Every watched switch with its state (GetMonitorStatus answers only for a
// count given, and says how many there are only by refusing a larger one).
int ReadWatched(Service *svc, ns__MonitorList *watched);

// GetSwitchInfoList with every watched switch first; *watched is their number.
int ReadSwitches(Service *svc, std::vector<ns__SwitchInfo> *list, int *watched);

// The records of the given MACs (service form), in the same order. A switch
// not listed yet is looked for with one discovery; one still missing is an
// error naming it.
int FindSwitches(Service *svc, const std::vector<std::string> &macs, std::vector<ns__SwitchInfo> *found);

// The service form of each MAC operand; a malformed one is a usage error.
int MacOperands(const std::vector<std::string> &operands, std::vector<std::string> *macs);
