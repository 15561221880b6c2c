// Watching and unwatching one switch, as AddMonitorAgent and DelMonitorAgent
// do it, for the handlers that change many at once (POST /watched): each
// logs its line with who asked; the caller posts one "watched" event.
#pragma once
#include <string>
struct soap;

// 1 added (*added: its MAC text); 0 refused (*why says why; *errorcode is
// ERROR_NOT_STORED when the state database did not take it, else 0).
int WatchSwitch(struct soap *soap, const std::string &ip, const std::string &mac, unsigned int *errorcode,
                std::string *added, std::string *why);
// 1 removed (*removed: its MAC text); 0 not watched or not stored
// (*errorcode ERROR_NOT_STORED); -1 not an IPv4 address.
int UnwatchSwitch(struct soap *soap, const std::string &ip, unsigned int *errorcode, std::string *removed);
