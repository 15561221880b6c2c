// Client-supplied text made fit for a log line.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Most bytes of one client text a log line carries.
const size_t LOG_TEXT_MAX = 200;

// text cut at max bytes and escaped: every byte that is not printable ASCII
// becomes \xNN, a backslash \\, so that a client can neither forge a line
// nor write a long one. A cut text ends with "...(N bytes)".
std::string LogSafeText(std::string_view text, size_t max = LOG_TEXT_MAX);
