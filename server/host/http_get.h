// Static files of the front end, served on HTTP GET.
#pragma once
#include <string>
struct soap;
int HttpGetHandler(struct soap *soap);
// Sends one whole answer of a page the server makes itself: status (200,
// or an HTTP error status), content type and body. SOAP_OK, or the
// connection is closed.
int SendGeneratedPage(struct soap *soap, int status, const char *contentType, const std::string &body);
// True when the request's path is page, alone or followed by a query.
int RequestPathIs(const char *path, const char *page);
int ReadStaticFile(struct soap *soap, const char *path);
// Directory of the running executable, without a trailing separator.
int GetExeDir(char *buffer, int size);
