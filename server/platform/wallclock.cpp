// Local calendar time from the system clock.
#include "platform/wallclock.h"
#include <ctime>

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
