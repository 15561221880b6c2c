// A device-list file given to LoadFile.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include "monitor/monitor.h"
#include "soapH.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Named by process id, so fuzzing processes sharing a directory each write their own file;
    // static, so the name is built once.
    static std::string path = "devlist_fuzz_" + std::to_string(getpid()) + ".cfg";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    struct soap soap;
    soap_init(&soap);
    ns__MonitorList out;
    // The path holds only ASCII characters, so widening it byte by byte gives the same name.
    ns__LoadFile(&soap, std::wstring(path.begin(), path.end()), out);
    MonitorSnapshot snap;
    // Reads every entry in the monitor list, from index 0 until ReadMonitorEntry reports none
    // left.
    for (int i = 0; ReadMonitorEntry(i, &snap); i++) {
    }
    // Empties the list so the next input starts from no entries.
    ClearMonitorList();
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
    unlink(path.c_str());
    return 0;
}
