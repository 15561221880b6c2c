// Fuzz target: a trap datagram through the cookie test and TrapHandler. Each
// trap handed over must come out of the list once, with every text ended
// inside its field and an address text that reads back as an address.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "engine/agent_table.h"
#include "engine/config.h"
#include "engine/text_forms.h"
#include "engine/wire.h"
#include "monitor/traps.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The handler prints a line per trap and per push attempt.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    SetTrapCallback(TrapHandler, 0);
    return 0;
}

static void CheckRecord(const TrapRecord &r)
{
    if (strnlen(r.time, sizeof r.time) >= sizeof r.time || strnlen(r.ip, sizeof r.ip) >= sizeof r.ip ||
        strnlen(r.location, sizeof r.location) >= sizeof r.location ||
        strnlen(r.eventText, sizeof r.eventText) >= sizeof r.eventText)
        abort();
    uint8_t ip[4];
    if (TextToIp(r.ip, ip) != 0)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > MAX_DATAGRAM)
        size = MAX_DATAGRAM;
    // Both trap types over the same bytes, as the receive path hands them
    // over (header fields taken, the rest of the buffer zero), once with the
    // cookie the engine expects so that the handler is reached.
    uint8_t buf[MAX_DATAGRAM];
    memcpy(buf, data, size);
    uint32_t before = GetTrapCount();
    int handed = 0;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1 && size >= HEADER_LEN) {
            // The same datagram with the engine's own cookie.
            PutBe32(buf + OFF_MAGIC_COOKIE, EngineMagicCookie());
            PutBe16(buf + OFF_PACKET_TYPE, (size & 1) ? TRAP : TRAP_EX);
        }
        ReceivedPacket *p = NewReceivedPacket(buf, (uint32_t)size, nullptr, false);
        if (!p)
            return 0;
        handed += HandleTrapPacket(p);
        free(p);
    }
    // The handler straight on the raw input, whatever its type.
    TrapHandler(data, (uint32_t)size, 0);

    std::vector<TrapRecord> out;
    TakeTraps(out);
    for (const TrapRecord &r : out)
        CheckRecord(r);
    // Only the two trap types are stored, and each one handled is counted.
    if (out.size() > (size_t)handed + 1 || GetTrapCount() - before != out.size())
        abort();
    std::vector<TrapRecord> again;
    TakeTraps(again);
    if (!again.empty())
        abort();
    return 0;
}
