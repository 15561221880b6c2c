// Fuzz target: the agent-info parser and the received-packet record over any
// datagram. A text field that loses its NUL, or a byte read outside the
// input, is a failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "engine/agent_record.h"
#include "engine/agent_info.h"
#include "engine/wire.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Items 53 and 54 echo to the console.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

static const struct {
    size_t off, cap;
} kTexts[] = {
    {0, 41},     {41, 21},    {62, 21},    {83, 11},    {94, 130},   {226, 17},   {243, 41},
    {284, 18},   {328, 21},   {349, 21},   {372, 18},   {402, 22},   {450, 51},   {501, 51},
    {554, 202},  {772, 128},  {900, 256},  {1170, 33},  {1203, 65},  {1268, 36},  {1310, 66},
    {1380, 18},  {1404, 28},  {1432, 12},  {1448, 33},  {1481, 65},  {1546, 34},  {1586, 66},
    {1656, 18},  {1680, 28},  {1708, 12},  {1722, 17},  {1739, 5},   {1744, 101}, {1845, 101},
    {1946, 9},   {1955, 9},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AgentRecord *rec = (AgentRecord *)calloc(1, sizeof(AgentRecord));
    if (!rec)
        return 0;
    ParseAgentInfo(data, (uint32_t)size, rec);
    for (const auto &t : kTexts)
        if (strnlen((const char *)rec + t.off, t.cap) >= t.cap)
            abort();
    // Item 8 is never taken from an answer.
    for (size_t i = 328; i < 349; i++)
        if (((const uint8_t *)rec)[i])
            abort();

    // The same bytes as they would arrive from a socket.
    if (size <= MAX_DATAGRAM) {
        ReceivedPacket *p = NewReceivedPacket(data, (uint32_t)size, nullptr, false);
        if (p) {
            memset(rec, 0, sizeof(*rec));
            ParseAgentInfo(p->data, p->length, rec);
            free(p);
        }
    }
    free(rec);
    return 0;
}
