// Finds where one HTTP request ends in the bytes read so far, within the
// listener's limits, before the SOAP runtime sees any of it.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct RequestLimits {
    size_t maxBytes;     // the whole request: head and body
    size_t maxHeaders;   // header lines
};

// Progress of one request; ScanRequest resumes where it stopped.
struct RequestScan {
    size_t lineAt = 0;           // offset of the next head line not yet read
    size_t headEnd = 0;          // offset of the body; 0 until the blank line arrived
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;   // names as sent
    long long contentLength = -1;
    bool chunked = false;
    size_t chunkAt = 0;          // offset of the next chunk-size line
    bool lastChunk = false;      // the zero-size chunk was seen; trailers follow
};

enum ScanResult { SCAN_MORE, SCAN_DONE, SCAN_REFUSE };

// A head of more than this is refused whatever max_request_bytes says: the
// runtime reads header lines into a fixed buffer.
const size_t MAX_HEAD_BYTES = 65536;

// SCAN_DONE with *end the request's length; SCAN_REFUSE with *status the HTTP
// status to answer (400 no request line or bad framing, 413 too large, 431
// too many or too long header lines); SCAN_MORE while it is incomplete.
// A body without Content-Length or chunks runs to the end of the connection,
// which the caller marks with atEof.
ScanResult ScanRequest(RequestScan *scan, const std::string &bytes, bool atEof, const RequestLimits &limits,
                       size_t *end, int *status);
// The value of a header (first of that name, case-insensitive), or null.
const char *RequestHeader(const RequestScan &scan, const char *name);
// Removes every header line of that name from a scanned head; *end follows.
void DropRequestHeader(std::string *bytes, RequestScan *scan, const char *name, size_t *end);
