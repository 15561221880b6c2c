// Whether an address is this machine's loopback, decided on its numbers.
#pragma once
#include <string>

// True for a numeric address in 127.0.0.0/8, ::1, or ::ffff:127.x.y.z. A
// name is never loopback here, whatever it starts with.
bool AddressIsLoopback(const std::string &address);
// True when address is a numeric loopback address, or a name that resolves,
// and every address it resolves to is loopback ("localhost"). A name that
// does not resolve is not loopback.
bool ResolvesToLoopback(const std::string &address);
