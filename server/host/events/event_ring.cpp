// The event stream's ring of recent frames (see event_ring.h).
#include "host/events/event_ring.h"
#include <nlohmann/json.hpp>

void EventRingInit(EventRing *ring, size_t maxEvents, size_t maxBytes)
{
    ring->frames.clear();
    ring->bytes = 0;
    ring->maxEvents = maxEvents;
    ring->maxBytes = maxBytes;
}

void EventRingAppend(EventRing *ring, std::vector<EventFrame> *frames)
{
    if (frames->empty())
        return;
    // When the batch does not follow on, everything kept is dropped. For example, with 5..9 kept
    // and a batch starting at 12, the ring then holds only 12 onward, so the subtraction in
    // EventRingTake still finds the right frame.
    if (!ring->frames.empty() && frames->front().id != ring->frames.back().id + 1) {
        ring->frames.clear();
        ring->bytes = 0;
    }
    for (EventFrame &f : *frames) {
        ring->bytes += f.text.size();
        ring->frames.push_back(std::move(f));
    }
    // Leaves the caller's vector empty but with its capacity, ready for the next round.
    frames->clear();
    // The byte bound stops at one frame, so a single frame larger than maxBytes is still kept.
    while (ring->frames.size() > ring->maxEvents || (ring->bytes > ring->maxBytes && ring->frames.size() > 1)) {
        ring->bytes -= ring->frames.front().text.size();
        ring->frames.pop_front();
    }
}

uint64_t EventRingNewest(const EventRing &ring)
{
    return ring.frames.empty() ? 0 : ring.frames.back().id;
}

void EventRingTake(const EventRing &ring, uint64_t *sent, size_t maxBytes, std::string *out)
{
    if (ring.frames.empty())
        return;
    uint64_t oldest = ring.frames.front().id;
    // With sent 3 and oldest 10, the client is told of 4..9 and sent becomes 9, so the first frame
    // taken is index 0.
    if (*sent + 1 < oldest) {
        nlohmann::json lost = {{"lostFrom", *sent + 1}, {"lostTo", oldest - 1}};
        *out += "event: reset\ndata: " + lost.dump() + "\n\n";
        *sent = oldest - 1;
    }
    // Ids are consecutive, so the first frame wanted is found by subtraction.
    size_t first = (size_t)(*sent + 1 - oldest);
    bool took = false;
    // took forces at least one frame even when out already exceeds maxBytes from text the caller
    // added first.
    for (size_t i = first; i < ring.frames.size() && (!took || out->size() < maxBytes); i++) {
        *out += ring.frames[i].text;
        *sent = ring.frames[i].id;
        took = true;
    }
}
