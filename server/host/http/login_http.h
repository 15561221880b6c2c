// The page's login: POST /login (the credential in an Authorization header,
// checked by the listener as any other) opens a session and sets its cookie;
// POST /logout ends it; GET /session says who is logged in, with the
// session's CSRF token for the page. Served on the serving thread.
#pragma once
#include <string>
struct soap;

// True (and the answer written) when the request is one of the three.
bool ServeLoginPaths(struct soap *soap, const std::string &method, const std::string &path);
