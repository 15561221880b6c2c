// What a scrape costs the watched list's lock, for 1,000 and 10,000 watched
// switches: the copy a scrape takes (one hold) against the baseline of
// reading the list entry by entry as GetMonitorStatus does (one short hold
// per entry), both in this run. Also the time to make the whole page.
//
// Target: the copy at most half the baseline with 10,000 switches (a scrape
// must hold the lock for less time than a status read does); exit status 1
// when missed.
//
// Usage: metrics_bench [rounds]   (default 50; the median round is printed)
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include "engine/config.h"
#include "host/http/metrics.h"
#include "monitor/monitor.h"

typedef std::chrono::steady_clock Clock;

static double Micros(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// CPU time of this thread: on a busy machine the wall time of making the
// page is mostly waiting for a core.
static double ThreadCpuMicros()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static void Watch(uint32_t n)
{
    ClearMonitorList();
    for (uint32_t i = 0; i < n; i++) {
        AgentRecord r;
        memset(&r, 0, sizeof r);
        uint32_t addr = htonl(0x0A000000u + i + 1);
        memcpy(r.agentIpAddr, &addr, 4);
        r.macAddr[0] = 0x02;
        r.macAddr[3] = (uint8_t)(i >> 16);
        r.macAddr[4] = (uint8_t)(i >> 8);
        r.macAddr[5] = (uint8_t)i;
        snprintf(r.systemName, sizeof r.systemName, "switch-%u", i);
        AddMonitorEntry(r);
    }
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 50;
    if (rounds < 1)
        rounds = 1;
    printf("%8s %12s %10s %8s %10s %12s %11s\n", "switches", "baseline_us", "copy_us", "ratio", "page_us",
           "page_cpu_us", "page_bytes");
    double lastRatio = 0;
    for (uint32_t n : {1000u, 10000u}) {
        Watch(n);
        std::vector<double> baseline, copy, page, pageCpu;
        size_t bytes = 0;
        std::vector<MonitorFigure> figures;
        for (int r = 0; r < rounds; r++) {
            Clock::time_point t0 = Clock::now();
            MonitorSnapshot s;
            for (int i = 0; ReadMonitorEntry(i, &s); i++) {
            }
            Clock::time_point t1 = Clock::now();
            figures.clear();
            SnapshotMonitorFigures(figures, 0);
            Clock::time_point t2 = Clock::now();
            double cpu0 = ThreadCpuMicros();
            MetricsFigures f;
            memset(&f.operations, 0, sizeof f.operations);
            f.engineRunning = true;
            f.pollingIntervalMs = 15000;
            f.watched = figures;
            f.discovered = 0;
            f.trapsReceived = 0;
            f.processRead = false;
            bytes = MetricsText(f).size();
            Clock::time_point t3 = Clock::now();
            pageCpu.push_back(ThreadCpuMicros() - cpu0);
            baseline.push_back(Micros(t0, t1));
            copy.push_back(Micros(t1, t2));
            page.push_back(Micros(t2, t3));
        }
        double b = Median(baseline), c = Median(copy);
        printf("%8u %12.0f %10.0f %8.3f %10.0f %12.0f %11zu\n", n, b, c, c / b, Median(page), Median(pageCpu),
               bytes);
        lastRatio = c / b;
    }
    ClearMonitorList();
    bool ok = lastRatio <= 0.5;
    printf("ratio copy / baseline with 10000 switches: %.3f (target <= 0.5) -> %s\n", lastRatio,
           ok ? "target met" : "TARGET MISSED");
    return ok ? 0 : 1;
}
