// Answers of the pages the server makes itself (/state, /metrics,
// /history/..., /files/...): what every page of host/http uses, below the
// GET router that chooses among them.
#pragma once
#include <string>
struct soap;

// Sends one whole answer: status (200, or an HTTP error status), content
// type and body. SOAP_OK, or the connection is closed.
int SendGeneratedPage(struct soap *soap, int status, const char *contentType, const std::string &body);
// True when the request's path is page, alone or followed by a query.
int RequestPathIs(const char *path, const char *page);
