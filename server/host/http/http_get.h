// GET requests: the pages the server makes (one row each, host/http/*) and
// the static files of the front end.
#pragma once
struct soap;
int HttpGetHandler(struct soap *soap);
