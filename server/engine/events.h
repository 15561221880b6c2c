// Event words for the local front end ("trap", "device_set", "app_exit"):
// the subsystems post them; the host hands them to the push channel. Tests
// put a recorder in the same place.
#pragma once

typedef int (*EventSink)(const char *word);

// Set once at the program's start, before the engine runs; null drops events.
void SetEventSink(EventSink sink);
// What the sink answers (the push channel: 0 sent, -1 no front end, -2 the
// send failed), or -1 without a sink.
int PostEvent(const char *word);
