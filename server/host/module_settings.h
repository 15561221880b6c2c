// Hands each module its own part of the server's settings (server.conf).
#pragma once
#include "platform/settings.h"

// Once at start, after the settings were read: the code page, the device
// lists' and the upgrade's settings, local trust and the sessions' idle time. No module but the host reads the
// whole settings record.
void HandOutSettings(const HostSettings &s);
