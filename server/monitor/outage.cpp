// Outage lengths of a watched switch, measured from answer to answer.
#include "monitor/outage.h"
#include <cstdio>
#include <ctime>

// Well above zero, so that a tick a little older than the first one seen
// still maps to a positive time, and 0 can mean "not yet".
static const uint64_t WIDE_START = (uint64_t)1 << 32;

uint64_t PeekWideTick(const TickWidener *w, uint32_t tick)
{
    if (!w->started)
        return WIDE_START + tick;
    // Signed: an answer read just before the turn that last moved the
    // widener on is a little older, not 49 days newer.
    int32_t d = (int32_t)(tick - w->last);
    return w->wide + (int64_t)d;
}

uint64_t WidenTick(TickWidener *w, uint32_t tick)
{
    uint64_t t = PeekWideTick(w, tick);
    if (!w->started || (int32_t)(tick - w->last) > 0) {
        w->started = true;
        w->last = tick;
        w->wide = t;
    }
    return t;
}

void OutagePolled(OutageState *o, uint64_t at, int64_t wallMs)
{
    if (o->silentSince)
        return;
    o->silentSince = at;
    o->silentSinceWallMs = wallMs;
}

void OutageAnswered(OutageState *o, uint64_t at, int64_t wallMs)
{
    o->silentSince = at;
    o->silentSinceWallMs = wallMs;
}

uint64_t OutageDeclared(OutageState *o, uint64_t at)
{
    o->detectionMs = at > o->silentSince ? at - o->silentSince : 0;
    return o->detectionMs;
}

uint64_t OutageEnded(OutageState *o, uint64_t at)
{
    uint64_t length = at > o->silentSince ? at - o->silentSince : 0;
    // A length shorter than the wait that declared it cannot be: an answer
    // taken a moment before the turn's tick.
    if (length < o->detectionMs)
        length = o->detectionMs;
    o->ended++;
    o->lastOutageMs = length;
    o->lastDetectionMs = o->detectionMs;
    return length;
}

uint64_t OutageSeconds(uint64_t ms)
{
    return (ms + 500) / 1000;
}

std::string OutageStartText(const std::string &who, int64_t silentSinceWallMs, uint64_t detectionMs)
{
    time_t s = (time_t)(silentSinceWallMs / 1000);
    struct tm tmv;
    localtime_r(&s, &tmv);
    char line[64];
    snprintf(line, sizeof line, " unreachable (no answer since %02d:%02d:%02d, %llu s)", tmv.tm_hour, tmv.tm_min,
             tmv.tm_sec, (unsigned long long)OutageSeconds(detectionMs));
    return who + line;
}

std::string OutageEndText(const std::string &who, uint64_t outageMs)
{
    return who + " reachable again after " + std::to_string(OutageSeconds(outageMs)) + " s";
}
