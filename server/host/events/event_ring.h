// The event stream's ring: the recent frames, oldest first, ids consecutive,
// bounded in count and bytes, from which every stream copies what it has not
// sent yet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct EventFrame {
    uint64_t id;
    std::string text;   // the whole frame: "id: N\nevent: WORD\ndata: {...}\n\n"
};

struct EventRing {
    std::deque<EventFrame> frames;
    size_t bytes;        // of every kept frame's text
    size_t maxEvents;    // the newest this many are kept,
    size_t maxBytes;     // within this many bytes (the newest frame always stays)
};

void EventRingInit(EventRing *ring, size_t maxEvents, size_t maxBytes);
// Moves frames (ids ascending and consecutive) to the ring's end and lets
// the oldest go beyond the bounds. When the first id does not follow the
// newest kept one (events lost before they reached the ring), what was kept
// goes first, so that the kept ids stay consecutive.
void EventRingAppend(EventRing *ring, std::vector<EventFrame> *frames);
// The newest kept id (0: none kept).
uint64_t EventRingNewest(const EventRing &ring);
// Appends to *out the frames after *sent, oldest first, until out reaches
// maxBytes (at least one frame is taken), and moves *sent to the last one
// taken. A client whose next event has left the ring first gets an event
// "reset" naming the ids it lost, and goes on from the oldest kept.
void EventRingTake(const EventRing &ring, uint64_t *sent, size_t maxBytes, std::string *out);
