// GET /upgrade/settings: how many switches the server upgrades at once, so
// that the page can say so. The setting itself lives in cfg/server.conf.
#include "host/upgrade_http.h"
#include "platform/settings.h"
#include "soapH.h"
#include <cstring>
#include <string>

static const char SETTINGS_PATH[] = "/upgrade/settings";

int IsUpgradeSettingsPath(const char *path)
{
    size_t n = sizeof SETTINGS_PATH - 1;
    return path && strncmp(path, SETTINGS_PATH, n) == 0 && (path[n] == 0 || path[n] == '?');
}

int ServeUpgradeSettings(struct soap *soap)
{
    std::string body = "{\"upgrade_parallel\":" + std::to_string(g_hostSettings.upgradeParallel) + "}";
    soap->http_content = "application/json; charset=utf-8";
    int err = soap_response(soap, SOAP_FILE);
    if (!err)
        err = soap_send_raw(soap, body.data(), body.size());
    if (!err)
        err = soap_end_send(soap);
    soap->http_content = nullptr;
    return err ? soap_closesock(soap) : SOAP_OK;
}
