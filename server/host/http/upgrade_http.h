// The upgrade's settings for the page, read-only:
//   GET /upgrade/settings -> {"upgrade_parallel":N}
#pragma once
struct soap;

// True for the path (with or without a query).
int IsUpgradeSettingsPath(const char *path);
int ServeUpgradeSettings(struct soap *soap);
