// Local calendar time from the system clock.
#include "platform/wallclock.h"
#include <cstdio>
#include <ctime>

// Converts the current time to local calendar fields with localtime_r, falling back to the start
// of the Unix epoch when that fails, and formats them as a stamp.
void GetLocalTime(LocalTime *out)
{
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        *out = LocalTime{1970, 1, 1, 0, 0, 0};
        return;
    }
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
}

void FormatNow(char *buf, int size)
{
    if (size <= 0)
        return;
    LocalTime t;
    GetLocalTime(&t);
    // Four-digit years give 19 characters plus the NUL, hence the callers' 20 bytes; snprintf
    // truncates in a shorter buffer.
    snprintf(buf, (size_t)size, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
}
