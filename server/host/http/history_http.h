// The history over HTTP, read-only, for the page and the CLI:
//   GET /history/traps|events|changes|upgrades|audit[?since=&until=&mac=&limit=]
//   -> JSON array, newest first
#pragma once
struct soap;

// True for /history/ followed by anything (an unknown table is answered 404).
int IsHistoryPath(const char *path);
int ServeHistory(struct soap *soap);
