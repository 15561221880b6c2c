// GET /metrics: the server's figures in the Prometheus text format 0.0.4.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "devcfg/operations.h"
#include "host/autostart.h"
#include "monitor/monitor.h"
#include "platform/process_figures.h"
#include "upgrade/upgrade_list.h"

struct soap;

// Everything one scrape shows, copied from the subsystems that own it.
struct MetricsFigures {
    bool engineRunning;
    uint32_t pollingIntervalMs;
    std::vector<MonitorFigure> watched;
    size_t discovered;
    uint32_t trapsReceived;
    OperateCounts operations;
    std::vector<UpgradeFigure> upgrades;
    bool processRead;        // false: the process figures are left out
    ProcessFigures process;
    bool startRead = false;  // false: the start and state figures are left out
    StartFacts start;
    // The state database's writes and the history's rows since the start.
    bool stateFailing = false;        // the last write failed (a full or failing disk)
    uint64_t stateFailedWrites = 0;
    uint64_t historyStored = 0, historyDropped = 0, historyFailed = 0;
};

extern const char *const METRICS_CONTENT_TYPE;

// 1, or 0 when memory was short for a list's copy.
int GatherMetrics(MetricsFigures *out);
std::string MetricsText(const MetricsFigures &f);
// A label value as the text format quotes it: backslash, double quote and
// line feed escaped.
std::string EscapeLabelValue(const std::string &text);
// 1 for a request of the metrics path (any query ignored).
int IsMetricsPath(const char *path);
// Answers the GET request with the current figures.
int ServeMetrics(struct soap *soap);
