// The few settings of the Linux build that the Windows program did not have.
// Read once at start from the environment; safe defaults.
//   VANTA_LISTEN      address the SOAP listener binds (default 127.0.0.1;
//                     0.0.0.0 opens it to every interface)
//   VANTA_CODEPAGE    legacy code page of switch names (default WINDOWS-1252)
//   VANTA_IO_TIMEOUT  seconds a SOAP connection may stay silent (default 10)
//   VANTA_TICK_OFFSET test only: start value of the engine tick (ms)
//   VANTA_TICK_SPEED  test only: the engine clock runs this many times faster
#pragma once
#include <cstdint>
#include <string>

struct HostSettings {
    std::string listenAddress;
    std::string legacyCodePage;
    int ioTimeoutSec;
    uint32_t tickOffset;
    uint32_t tickSpeed;
};

extern HostSettings g_hostSettings;
// Reads the environment and applies the clock settings.
void LoadHostSettings();
