// Settings of the Linux build, from the environment.
#include "platform/settings.h"
#include "platform/tick.h"
#include <cstdlib>

HostSettings g_hostSettings = {"127.0.0.1", "WINDOWS-1252", 10, 0, 1};

static const char *Env(const char *name)
{
    const char *v = getenv(name);
    return (v && *v) ? v : nullptr;
}

void LoadHostSettings()
{
    if (const char *v = Env("VANTA_LISTEN"))
        g_hostSettings.listenAddress = v;
    if (const char *v = Env("VANTA_CODEPAGE"))
        g_hostSettings.legacyCodePage = v;
    if (const char *v = Env("VANTA_IO_TIMEOUT")) {
        int t = atoi(v);
        if (t > 0 && t <= 600)
            g_hostSettings.ioTimeoutSec = t;
    }
    if (const char *v = Env("VANTA_TICK_OFFSET"))
        g_hostSettings.tickOffset = (uint32_t)strtoul(v, nullptr, 0);
    if (const char *v = Env("VANTA_TICK_SPEED")) {
        unsigned long s = strtoul(v, nullptr, 0);
        g_hostSettings.tickSpeed = (s >= 1 && s <= 1000) ? (uint32_t)s : 1;
    }
    SetTickOffset(g_hostSettings.tickOffset);
    SetTickSpeed(g_hostSettings.tickSpeed);
}
