// GET /upgrade/settings: how many switches the server upgrades at once, so
// that the page can say so. The setting itself lives in cfg/server.conf.
#include "host/http/upgrade_http.h"
#include "host/http/http_answer.h"
#include "platform/settings.h"
#include "soapH.h"
#include <nlohmann/json.hpp>
#include <cstring>
#include <string>

static const char SETTINGS_PATH[] = "/upgrade/settings";

int IsUpgradeSettingsPath(const char *path)
{
    return RequestPathIs(path, SETTINGS_PATH);
}

int ServeUpgradeSettings(struct soap *soap)
{
    nlohmann::json body = {{"upgrade_parallel", HostSettingsInForce().upgradeParallel}};
    return SendGeneratedPage(soap, 200, "application/json; charset=utf-8", body.dump());
}
