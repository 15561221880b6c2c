// Static files of the front end, served on HTTP GET.
#pragma once
struct soap;
int HttpGetHandler(struct soap *soap);
int ReadStaticFile(struct soap *soap, const char *path);
// Directory of the running executable, without a trailing separator.
int GetExeDir(char *buffer, int size);
