// The server's own state as JSON on the service port, for every page and
// CLI alike: GET /state (engine, switch counts, upgrade list and firmware
// settings, who started the upgrade, clients connected, counters),
// GET /operations?after=N (finished configuration operations, not taken)
// and GET /traps?after=N (the latest traps, not taken).
#pragma once
#include <string>
struct soap;

int IsStatePath(const char *path);
int ServeState(struct soap *soap);
// The event sink the host gives the engine: the push channel's words to the
// local front end, every event to the event stream.
int HostEventSink(const char *word, const std::string &data);
