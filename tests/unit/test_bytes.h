// Byte vectors for datagrams written out by hand in the tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

typedef std::vector<uint8_t> Bytes;

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The characters of a text, without its terminator.
inline Bytes Str(const char *s) { return Bytes(s, s + strlen(s)); }
