// Fuzz target: the listener's request framing and Host/Origin check over any
// bytes. Read in one piece or in two, a request must frame the same way; a
// request found whole ends inside the bytes read, and without its Expect
// lines it still frames to the same body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "host/http/http_request.h"
#include "host/access/request_guard.h"

static ScanResult ScanAll(const std::string &bytes, bool atEof, RequestScan *scan, size_t *end, int *status)
{
    static const RequestLimits LIMITS = {8192, 16};
    return ScanRequest(scan, bytes, atEof, LIMITS, end, status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t split = data[0] % (size);
    std::string bytes((const char *)data + 1, size - 1);
    split = split < bytes.size() ? split : bytes.size();

    RequestScan whole;
    size_t end = 0, end2 = 0;
    int status = 0, status2 = 0;
    ScanResult r = ScanAll(bytes, true, &whole, &end, &status);

    // The same bytes arriving in two pieces.
    RequestScan pieces;
    ScanResult first = ScanAll(bytes.substr(0, split), false, &pieces, &end2, &status2);
    ScanResult r2 = first == SCAN_MORE ? ScanAll(bytes, true, &pieces, &end2, &status2) : first;
    if (first == SCAN_REFUSE && r != SCAN_REFUSE)
        abort();   // a prefix refused means the whole is refused
    if (first == SCAN_MORE && (r2 != r || (r == SCAN_DONE && end2 != end) || (r == SCAN_REFUSE && status2 != status)))
        abort();
    if (first == SCAN_DONE && (r != SCAN_DONE || end2 != end))
        abort();

    if (r == SCAN_DONE) {
        if (end > bytes.size() || whole.headEnd > end)
            abort();
        std::string request = bytes.substr(0, end);
        size_t body = end - whole.headEnd;
        DropRequestHeader(&request, &whole, "Expect", &end);
        RequestScan again;
        if (ScanAll(request, true, &again, &end2, &status2) != SCAN_DONE || end2 != end ||
            end - again.headEnd != body)
            abort();
        const std::vector<std::string> allowed = {"vanta.example"};
        RequestAllowed(RequestHeader(whole, "Host"), RequestHeader(whole, "Origin"), allowed);
    }
    return 0;
}
