// GET /switches[?since=N]: every switch the server knows (watched first,
// then discovered), each a SwitchInfo's members and "watched", or only the
// rows changed after the switch-change number N and the MACs gone since.
// GET /watched: the watched list as GetMonitorStatus answers it (each
// switch's members, "isAlive", "recvFlag", "time"), in JSON, which a page
// reads at a fraction of the memory an XML document of it takes.
// POST /watched: many switches watched or unwatched in one request, one
// "watched" event for all. The "switches" event tells clients to ask.
#pragma once
struct soap;

int IsSwitchesPath(const char *path);
int ServeSwitches(struct soap *soap);
int IsWatchedPath(const char *path);
int ServeWatched(struct soap *soap);
// Sends POST /watched to its handler: hooked into the runtime's header
// parsing on the context every connection copies (the runtime calls the
// form handler for a POST instead of reading a SOAP envelope).
void InstallWatchedPost(struct soap *soap);
// Publishes "switches" when the switch-change number moved since the last
// call; the event stream's dispatcher calls it at most twice a second.
bool PublishSwitchesChanged();
