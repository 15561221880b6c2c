// A whole HTTP request handed to the service's request loop.
#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include "host/service_context.h"
#include "soapH.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in((const char *)data, size);
    // Operations that start the engine (it broadcasts on every adapter), end
    // the process or write files stay out of the fuzzer's reach.
    for (const char *op : {"EngineLayerStartup", "GSoapClose", "SaveFile"})
        if (in.find(op) != std::string::npos)
            return 0;
    // A chunked body, or DIME records, could carry such a name split in two.
    std::string lower(in);
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    if (lower.find("chunked") != std::string::npos || lower.find("dime") != std::string::npos)
        return 0;
    struct soap soap;
    soap_init(&soap);
    InitServiceContext(&soap);
    std::istringstream is(in);
    std::ostringstream os;
    soap.is = &is;
    soap.os = &os;
    soap_serve(&soap);
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
    return 0;
}
