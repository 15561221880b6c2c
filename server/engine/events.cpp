// Where events go.
#include "engine/events.h"
#include <atomic>

// Atomic: a test may swap the recorder while an engine thread posts.
static std::atomic<EventSink> s_sink{nullptr};

void SetEventSink(EventSink sink) { s_sink = sink; }

int PostEvent(const char *word, const std::string &data)
{
    EventSink sink = s_sink;
    return sink ? sink(word, data) : -1;
}
