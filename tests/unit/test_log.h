// For tests that read what the server logs: the texts of captured log lines
// without their time and level, and the trace turned on for a scope.
#pragma once
#include "platform/log.h"
#include <regex>
#include <string>

inline std::string LogTexts(const std::string &captured)
{
    static const std::regex prefix("(^|\n)[0-9T:.-]+Z [a-z]+: ");
    return std::regex_replace(captured, prefix, "$1");
}

struct DebugLogScope {
    DebugLogScope() { SetLogLevel(LOG_DEBUG); }
    ~DebugLogScope() { SetLogLevel(LOG_INFO); }
};
