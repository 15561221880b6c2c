// Framing of one HTTP request: request line, header lines, and a body by
// Content-Length, by chunks, or up to the end of the connection.
#include "host/http/http_request.h"
#include <cctype>
#include <cstring>
#include <strings.h>

// A chunk-size line longer than this is not a size.
static const size_t MAX_CHUNK_LINE = 1024;

static bool IsTokenChar(unsigned char c)
{
    return isalnum(c) || strchr("!#$%&'*+-.^_`|~", c);
}

// "METHOD target HTTP/1.x", nothing else: a stream of bytes that does not
// start like this is no request, whatever it carries further on.
static bool ParseRequestLine(const std::string &line, RequestScan *scan)
{
    size_t sp1 = line.find(' ');
    if (sp1 == 0 || sp1 == std::string::npos)
        return false;
    for (size_t i = 0; i < sp1; i++)
        if (!IsTokenChar((unsigned char)line[i]))
            return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 == sp1 + 1)
        return false;
    std::string version = line.substr(sp2 + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return false;
    for (size_t i = sp1 + 1; i < sp2; i++)
        if ((unsigned char)line[i] <= ' ' || line[i] == 0x7F)
            return false;
    scan->method = line.substr(0, sp1);
    scan->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    return true;
}

// Whether the bytes so far can still become a request line: refuses binary
// garbage at its first byte instead of at the deadline.
static bool CouldStartRequest(const std::string &bytes)
{
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned char c = (unsigned char)bytes[i];
        if (c == ' ')
            return i > 0;
        if (!IsTokenChar(c))
            return false;
    }
    return true;
}

static std::string Trim(const std::string &t)
{
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    return t.substr(b, t.find_last_not_of(" \t") - b + 1);
}

// One header line into the record; false when it is not "name: value" or
// contradicts the framing read before.
static bool TakeHeader(const std::string &line, RequestScan *scan)
{
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos)
        return false;
    for (size_t i = 0; i < colon; i++)
        if (!IsTokenChar((unsigned char)line[i]))
            return false;
    std::string name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
    if (!strcasecmp(name.c_str(), "Content-Length")) {
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
            return false;
        long long n = std::stoll(value);
        // Two lengths that differ would let two readers frame the body two ways.
        if (scan->contentLength >= 0 && scan->contentLength != n)
            return false;
        scan->contentLength = n;
    } else if ((!strcasecmp(name.c_str(), "Host") || !strcasecmp(name.c_str(), "Origin")) &&
               RequestHeader(*scan, name.c_str())) {
        return false;   // the guard checks one name; a second could be the one served
    } else if (!strcasecmp(name.c_str(), "Transfer-Encoding")) {
        if (strcasecmp(value.c_str(), "chunked") != 0)
            return false;
        scan->chunked = true;
    }
    scan->headers.emplace_back(name, value);
    return true;
}

// Head lines from scan->lineAt on; SCAN_DONE once the blank line is read.
static ScanResult ScanHead(RequestScan *scan, const std::string &bytes, const RequestLimits &limits, int *status)
{
    for (;;) {
        size_t nl = bytes.find('\n', scan->lineAt);
        if (nl == std::string::npos) {
            if (scan->lineAt == 0 && !CouldStartRequest(bytes)) {
                *status = 400;
                return SCAN_REFUSE;
            }
            if (bytes.size() > MAX_HEAD_BYTES) {
                *status = 431;
                return SCAN_REFUSE;
            }
            return SCAN_MORE;
        }
        if (nl >= MAX_HEAD_BYTES) {
            *status = 431;
            return SCAN_REFUSE;
        }
        std::string line = bytes.substr(scan->lineAt, nl - scan->lineAt);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        bool first = scan->lineAt == 0;
        scan->lineAt = nl + 1;
        if (first) {
            if (!ParseRequestLine(line, scan)) {
                *status = 400;
                return SCAN_REFUSE;
            }
            continue;
        }
        if (line.empty()) {
            scan->headEnd = scan->lineAt;
            if (scan->chunked && scan->contentLength >= 0) {
                *status = 400;
                return SCAN_REFUSE;
            }
            scan->chunkAt = scan->headEnd;
            return SCAN_DONE;
        }
        if (scan->headers.size() >= limits.maxHeaders) {
            *status = 431;
            return SCAN_REFUSE;
        }
        if (!TakeHeader(line, scan)) {
            *status = 400;
            return SCAN_REFUSE;
        }
    }
}

// Chunks from scan->chunkAt on, without keeping their data apart: the
// runtime decodes them again from the same bytes.
static ScanResult ScanChunks(RequestScan *scan, const std::string &bytes, const RequestLimits &limits,
                             size_t *end, int *status)
{
    for (;;) {
        if (scan->chunkAt > limits.maxBytes) {
            *status = 413;
            return SCAN_REFUSE;
        }
        size_t nl = bytes.find('\n', scan->chunkAt);
        if (nl == std::string::npos) {
            if (bytes.size() >= scan->chunkAt && bytes.size() - scan->chunkAt > MAX_CHUNK_LINE) {
                *status = 400;
                return SCAN_REFUSE;
            }
            return SCAN_MORE;
        }
        std::string line = bytes.substr(scan->chunkAt, nl - scan->chunkAt);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (scan->lastChunk) {
            scan->chunkAt = nl + 1;
            if (line.empty()) {
                *end = scan->chunkAt;
                return SCAN_DONE;
            }
            continue;   // a trailer line
        }
        size_t digits = 0, size = 0;
        while (digits < line.size() && isxdigit((unsigned char)line[digits])) {
            if (size > limits.maxBytes) {
                *status = 413;
                return SCAN_REFUSE;
            }
            size = size * 16 + (size_t)(isdigit((unsigned char)line[digits]) ? line[digits] - '0'
                                                                             : (tolower(line[digits]) - 'a' + 10));
            digits++;
        }
        if (digits == 0 || (digits < line.size() && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t')) {
            *status = 400;
            return SCAN_REFUSE;
        }
        if (size > limits.maxBytes) {
            *status = 413;
            return SCAN_REFUSE;
        }
        if (size == 0) {
            scan->lastChunk = true;
            scan->chunkAt = nl + 1;
            continue;
        }
        scan->chunkAt = nl + 1 + size + 2;   // data and its CRLF
        if (scan->chunkAt > bytes.size()) {
            if (scan->chunkAt > limits.maxBytes) {
                *status = 413;
                return SCAN_REFUSE;
            }
            return SCAN_MORE;
        }
    }
}

ScanResult ScanRequest(RequestScan *scan, const std::string &bytes, bool atEof, const RequestLimits &limits,
                       size_t *end, int *status)
{
    if (!scan->headEnd) {
        ScanResult r = ScanHead(scan, bytes, limits, status);
        if (r != SCAN_DONE)
            return r;
    }
    ScanResult r = SCAN_MORE;
    if (scan->chunked) {
        r = ScanChunks(scan, bytes, limits, end, status);
    } else if (scan->contentLength >= 0) {
        if ((unsigned long long)scan->contentLength > limits.maxBytes - scan->headEnd) {
            *status = 413;   // at once, before a byte of the body is read
            return SCAN_REFUSE;
        }
        *end = scan->headEnd + (size_t)scan->contentLength;
        r = bytes.size() >= *end ? SCAN_DONE : SCAN_MORE;
    } else if (scan->method != "POST" && scan->method != "PUT") {
        *end = scan->headEnd;
        r = SCAN_DONE;
    } else if (atEof) {
        *end = bytes.size();
        r = SCAN_DONE;
    }
    if (r == SCAN_MORE && bytes.size() > limits.maxBytes) {
        *status = 413;
        return SCAN_REFUSE;
    }
    return r;
}

const char *RequestHeader(const RequestScan &scan, const char *name)
{
    for (const auto &h : scan.headers)
        if (!strcasecmp(h.first.c_str(), name))
            return h.second.c_str();
    return nullptr;
}

void DropRequestHeader(std::string *bytes, RequestScan *scan, const char *name, size_t *end)
{
    size_t at = bytes->find('\n') + 1, len = strlen(name);
    while (at < scan->headEnd) {
        size_t n = bytes->find('\n', at) + 1 - at;
        if (!strncasecmp(bytes->c_str() + at, name, len) && (*bytes)[at + len] == ':') {
            bytes->erase(at, n);
            scan->headEnd -= n;
            *end -= n;
        } else {
            at += n;
        }
    }
}
