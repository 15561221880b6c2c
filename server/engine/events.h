// Events for the front ends: the subsystems post them; the host hands the
// push channel's words ("trap", "device_set", "app_exit") to the local front
// end and every event to the event stream's clients. Tests put a recorder in
// the same place.
#pragma once
#include <string>

// word: the event's name; data: its details as one JSON object text, or
// empty when it has none.
typedef int (*EventSink)(const char *word, const std::string &data);

// Set once at the program's start, before the engine runs; null drops events.
void SetEventSink(EventSink sink);
// What the sink answers (the push channel: 0 sent, -1 no front end, -2 the
// send failed), or -1 without a sink.
int PostEvent(const char *word, const std::string &data = std::string());
