// The PC's local calendar time, for the time stamps the service shows.
// Intervals never use it: they run on the monotonic tick (tick.h).
#pragma once

struct LocalTime {
    int year;     // e.g. 2024
    int month;    // 1..12
    int day;      // 1..31
    int hour;
    int minute;
    int second;
};

// The current local time in the time zone of the process (TZ, /etc/localtime).
void GetLocalTime(LocalTime *out);
// Local time "YYYY/MM/DD hh:mm:ss" into at most size bytes (callers pass 20).
void FormatNow(char *buf, int size);
