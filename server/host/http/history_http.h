// The history over HTTP, read-only, for the page and the CLI:
//   GET /history/traps|events|changes|upgrades|audit[?since=&until=&mac=&limit=&before=|after=]
//   -> JSON array of one page, newest first (oldest first after a cursor
//      given by after=); header X-History-Next: before=ID (or after=ID)
//      when more rows follow.
// A GET is answered on its connection's own thread, never on the serving
// thread that runs the SOAP operations: its query runs on a reader of its
// own and a page is held against the answers' budget until it is sent.
#pragma once
#include <string>
struct soap;

// True for /history/ followed by anything (an unknown table is answered 404).
int IsHistoryPath(const char *path);
// True for a GET of a history page, which the listener serves on the
// connection's thread with ServeHistoryOnConnection.
bool IsHistoryRequest(const std::string &method, const std::string &target);
// Answers the request with the runtime's own send (the connection's socket),
// each write bounded by io_timeout.
void ServeHistoryOnConnection(struct soap *soap, const std::string &target);
// The same answer through the serving thread's router (a method other than GET).
int ServeHistory(struct soap *soap);
