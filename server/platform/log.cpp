// The server's log lines: level filter, journal or timestamp prefix, one write.
#include "platform/log.h"
#include "platform/sync.h"
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>

// Read atomically on every Log call, so a SetLogLevel from any thread takes effect for the next
// line without taking a lock.
static std::atomic<int> s_level{LOG_INFO};
// Whole lines: two threads' lines never mix.
static SyncMutex s_writeMu(RANK_LOG, "s_writeMu");

// One table serves both directions: ParseLogLevel maps a setting's name to its level, and
// LevelName maps a level back to the name shown in a timestamped line.
static const struct { LogLevel level; const char *name; } LEVELS[] = {
    {LOG_ERROR, "error"}, {LOG_WARNING, "warning"}, {LOG_INFO, "info"}, {LOG_DEBUG, "debug"},
};

void SetLogLevel(LogLevel level) { s_level = level; }
// Levels are syslog priorities, where a lower number is more severe: with the limit at LOG_INFO
// (6), LOG_DEBUG (7) is dropped and LOG_WARNING (4) passes.
bool LogEnabled(LogLevel level) { return (int)level <= s_level.load(); }

bool ParseLogLevel(const std::string &name, LogLevel *level)
{
    for (const auto &l : LEVELS)
        if (name == l.name) {
            *level = l.level;
            return true;
        }
    return false;
}

static const char *LevelName(LogLevel level)
{
    for (const auto &l : LEVELS)
        if (l.level == level)
            return l.name;
    // A level missing from the table, such as a number cast to LogLevel, is written as "?".
    return "?";
}

std::string FormatLogLine(LogLevel level, bool journal, long long unixMs, const std::string &text)
{
    char head[64];
    if (journal) {
        // Only the priority goes in front, with no space after it, for example "<3>" for
        // LOG_ERROR; the journal records the time itself.
        snprintf(head, sizeof head, "<%d>", (int)level);
    } else {
        time_t sec = (time_t)(unixMs / 1000);
        struct tm tm;
        gmtime_r(&sec, &tm);
        char when[32];
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
        // The milliseconds are the remainder of unixMs: unixMs 5123 gives second 5 and ".123Z",
        // followed by the level name and ": ".
        snprintf(head, sizeof head, "%s.%03dZ %s: ", when, (int)(unixMs % 1000), LevelName(level));
    }
    return head + text + "\n";
}

bool StreamIsJournal(const char *journalStream, int fd)
{
    unsigned long long dev, ino;
    // A missing or malformed variable means not the journal, so lines get the time prefix.
    if (!journalStream || sscanf(journalStream, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st;
    // The check is made against the stream actually open on fd, so a stream redirected elsewhere
    // stops counting as the journal even while the variable is still inherited.
    return fstat(fd, &st) == 0 && (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

void Log(LogLevel level, const char *fmt, ...)
{
    if (!LogEnabled(level))
        return;
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    // A longer message is cut to 2047 bytes plus the terminator; the line is still written, only
    // shortened.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    FILE *out = level <= LOG_WARNING ? stderr : stdout;
    // Asked each time: cheap, and right after the streams were redirected.
    bool journal = StreamIsJournal(getenv("JOURNAL_STREAM"), fileno(out));
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    std::string line = FormatLogLine(level, journal, (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000, buf);
    // Formatting is done before the lock, so only the write and flush are serialized; RANK_LOG is
    // the highest rank, so Log may be called while any other lock is held.
    std::lock_guard<SyncMutex> lk(s_writeMu);
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
}
