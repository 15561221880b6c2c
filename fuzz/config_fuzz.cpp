// Fuzzes the settings file reader with raw bytes. A file it accepts must
// survive being built again from the settings it gave.
#include "engine/config.h"
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    EngineSettings s;
    if (!ParseEngineConfigBytes(std::string((const char *)data, size), &s))
        return 0;
    EngineSettings back;
    if (!ParseEngineConfigBytes(BuildEngineConfigBytes(s), &back))
        abort();
    if (back.magicCookie != s.magicCookie || back.basePort != s.basePort || back.groupAddr != s.groupAddr ||
        back.pollingIntervalMs != s.pollingIntervalMs || back.igmpIntervalMs != s.igmpIntervalMs)
        abort();
    return 0;
}
