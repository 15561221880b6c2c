// The switch-change sequence: a counter bumped for every switch the server
// knows (discovered or watched) that is added, changed or removed, and the
// number at which each switch last changed, so that a client holding the
// list as of one number asks only for what changed since.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

// A switch's MAC as one number (the key of the ledger).
uint64_t SwitchMacKey(const uint8_t mac[6]);

// Notes a change of the switch with this MAC; why: "discovered", "changed"
// or "cleared". Takes only the ledger's own lock (of a rank above the
// discovered table's and the watched list's, so either may be held).
void NoteSwitchChanged(const uint8_t mac[6], const char *why);

// The newest number and the reason of the change that made it.
uint64_t SwitchChangeSeq(std::string *why = nullptr);

// The first number of this run of the server: a number below it is from
// another run (or older than the ledger keeps) and asks for the whole list.
uint64_t SwitchChangeFloor();

// Copies into *changed each switch touched after since (MAC key -> its
// number) and returns the newest number; false when since is below the
// floor or above the newest (the caller then sends the whole list).
bool SwitchChangesSince(uint64_t since, std::unordered_map<uint64_t, uint64_t> *changed, uint64_t *newest);
