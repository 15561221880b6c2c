// The server's one log: a line per call, with a level. Under systemd (its
// journal is the standard stream) a line starts with the syslog priority,
// "<3>" for an error, and the journal adds the time; otherwise it starts
// with the time. Errors and warnings go to stderr, the rest to stdout.
#pragma once
#include <string>

enum LogLevel { LOG_ERROR = 3, LOG_WARNING = 4, LOG_INFO = 6, LOG_DEBUG = 7 };

// Writes one line (the newline is added) when level is within the limit.
void Log(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Lines above this level are dropped; LOG_INFO until set.
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);
// "error", "warning", "info", "debug" (the log_level setting); false otherwise.
bool ParseLogLevel(const std::string &name, LogLevel *level);

// One line as written: the priority prefix when journal, else the UTC time
// of unixMs and the level's name; text without its newline.
std::string FormatLogLine(LogLevel level, bool journal, long long unixMs, const std::string &text);
// True when JOURNAL_STREAM (device:inode) names the stream open on fd.
bool StreamIsJournal(const char *journalStream, int fd);
