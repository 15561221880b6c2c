// The process's own resource figures, read from /proc/self.
#pragma once
#include <cstdint>
#include <string>

struct ProcessFigures {
    uint64_t cpuMs;          // user and system time
    uint64_t residentBytes;
    uint64_t virtualBytes;
    uint64_t startTimeMs;    // since the Unix epoch
    uint64_t openFds;
    uint64_t maxFds;         // the soft limit
};

// Fields of a /proc/<pid>/stat line: utime, stime, starttime, vsize and rss.
// bootTimeSec is the btime of /proc/stat. 1, or 0 for a line too short.
int ParseProcStat(const std::string &line, long ticksPerSecond, long pageSize, uint64_t bootTimeSec,
                  ProcessFigures *out);
// btime of a /proc/stat text; 0 when absent.
uint64_t ParseBootTime(const std::string &text);
// 1 when every figure was read.
int ReadProcessFigures(ProcessFigures *out);
