// GET requests: the router to the pages the server makes, then the page,
// its script library and the service description as files.
#include "host/http/http_get.h"
#include "host/http/http_answer.h"
#include "host/http/files_http.h"
#include "host/http/history_http.h"
#include "host/http/metrics.h"
#include "host/http/state_http.h"
#include "host/http/switches_http.h"
#include "host/http/upgrade_http.h"
#include "platform/log_text.h"
#include "platform/files.h"
#include "soapH.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>
#include <vector>

// The server's own address leads to the page.
static int IsRootPath(const char *path)
{
    return path && (!strcmp(path, "/") || !strncmp(path, "/?", 2));
}

static int ServeRoot(struct soap *soap)
{
    static const char PAGE[] = "/tools/js_client/index.html";
    std::string body = std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                                   "<meta http-equiv=\"refresh\" content=\"0; url=") + PAGE +
                       "\"><title>Vanta switch manager</title></head><body><p><a href=\"" + PAGE +
                       "\">Vanta switch manager</a></p></body></html>\n";
    return SendGeneratedPage(soap, 200, "text/html; charset=utf-8", body);
}

// Pages the server makes itself, tested against the request's path before
// the files below: one row a page.
static const struct {
    int (*matches)(const char *path);
    int (*serve)(struct soap *soap);
} s_generatedPages[] = {
    {IsMetricsPath, ServeMetrics},
    {IsFilesPath, ServeFileList},
    {IsUpgradeSettingsPath, ServeUpgradeSettings},
    {IsStatePath, ServeState},
    {IsSwitchesPath, ServeSwitches},
    {IsWatchedPath, ServeWatched},
    {IsRootPath, ServeRoot},
    {IsHistoryPath, ServeHistory},
};

static const int FILE_NAME_SIZE = 1024;
static const size_t STATIC_FILE_LIMIT = 512000;

// Tested against the whole request line in this order: "jquery.js" before
// "index.html", so /lib/jquery.js?x=index.html is the script library.
static const struct { const char *needle; const char *file; } s_staticFiles[] = {
    {"jquery.js", "/tools/js_client/jquery.js"},
    {"index.html", "/tools/js_client/index.html"},
    {"Device.cgi", "/Device.wsdl"},
    {"Device.wsdl", "/Device.wsdl"},
};

// Directory of the running executable, without a trailing separator.
static int GetExeDir(char *buffer, int size)
{
    std::string dir = ExecutableDirectory();
    snprintf(buffer, (size_t)size, "%s", dir.c_str());
    return 0;
}

static int ReadStaticFile(struct soap *soap, const char *path)
{
    std::string body;
    // Read-only files are served too: the file is only read.
    if (!ReadTextFile(path, STATIC_FILE_LIMIT, &body)) {
        Log(LOG_WARNING, "ERR: file %s, not exist.", path);
        return -1;
    }
    // The body ends at the first zero byte.
    size_t zero = body.find('\0');
    if (zero != std::string::npos)
        body.resize(zero);
    soap_send(soap, body.c_str());
    Log(LOG_DEBUG, "get static file %s OK.", path);
    return 0;
}


int HttpGetHandler(struct soap *soap)
{
    for (const auto &p : s_generatedPages)
        if (p.matches(soap->path))
            return p.serve(soap);
    Log(LOG_DEBUG, "get file msgbuf %s.", LogSafeText(soap->msgbuf).c_str());
    char fileName[FILE_NAME_SIZE];
    memset(fileName, 0, sizeof fileName);
    for (const auto &f : s_staticFiles) {
        if (strstr(soap->msgbuf, f.needle)) {
            char dir[FILE_NAME_SIZE];
            GetExeDir(dir, sizeof dir);
            snprintf(fileName, sizeof fileName, "%s%s", dir, f.file);
            break;
        }
    }
    soap_response(soap, SOAP_HTML);
    if (fileName[0]) {
        Log(LOG_DEBUG, "file_name = %s", fileName);
        if (ReadStaticFile(soap, fileName) == -1)
            soap_send(soap, " <HTML> the file not exist. </HTML> ");
    } else {
        soap_send(soap, " <HTML> SOAP method should be post. </HTML> ");
    }
    soap_end_send(soap);
    return SOAP_OK;
}
