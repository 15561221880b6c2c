// The process's CPU time, memory, start time and descriptors, as the kernel
// reports them under /proc/self.
#include "platform/process_figures.h"
#include "platform/files.h"
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

static const size_t PROC_STAT_LIMIT = 65536;
// /proc/stat lists every CPU and interrupt before btime: tens of kilobytes
// on a large machine.
static const size_t SYSTEM_STAT_LIMIT = 4 << 20;

int ParseProcStat(const std::string &line, long ticksPerSecond, long pageSize, uint64_t bootTimeSec,
                  ProcessFigures *out)
{
    // The command name in parentheses may hold spaces and parentheses of
    // its own: the fields are counted from the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos || ticksPerSecond <= 0)
        return 0;
    std::vector<std::string> fields;   // fields[0] is field 3, the state
    const char *p = line.c_str() + close + 1;
    while (*p) {
        while (*p == ' ' || *p == '\n')
            p++;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\n')
            p++;
        if (p > start)
            fields.emplace_back(start, p);
    }
    if (fields.size() < 22)
        return 0;
    auto field = [&](int number) { return strtoull(fields[number - 3].c_str(), nullptr, 10); };
    uint64_t hz = (uint64_t)ticksPerSecond;
    out->cpuMs = (field(14) + field(15)) * 1000 / hz;
    out->startTimeMs = bootTimeSec * 1000 + field(22) * 1000 / hz;
    out->virtualBytes = field(23);
    out->residentBytes = field(24) * (uint64_t)pageSize;
    return 1;
}

uint64_t ParseBootTime(const std::string &text)
{
    size_t at = text.find("\nbtime ");
    if (at == std::string::npos)
        return 0;
    return strtoull(text.c_str() + at + 7, nullptr, 10);
}

// Entries of /proc/self/fd, without the one the listing itself holds open.
static int CountOpenFds(uint64_t *out)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return 0;
    uint64_t n = 0;
    while (struct dirent *d = readdir(dir)) {
        if (d->d_name[0] != '.')
            n++;
    }
    closedir(dir);
    *out = n ? n - 1 : 0;
    return 1;
}

int ReadProcessFigures(ProcessFigures *out)
{
    memset(out, 0, sizeof *out);
    std::string stat, procStat;
    if (!ReadBinaryFile("/proc/self/stat", PROC_STAT_LIMIT, &stat) ||
        !ReadBinaryFile("/proc/stat", SYSTEM_STAT_LIMIT, &procStat))
        return 0;
    if (!ParseProcStat(stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), ParseBootTime(procStat), out))
        return 0;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    out->maxFds = limit.rlim_cur;
    return CountOpenFds(&out->openFds);
}
