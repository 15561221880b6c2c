// Addresses other traffic of this PC depends on: the gateways and next hops
// of every routing table, and the name servers it is configured to ask.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Gateways and next hops (multipath included) of IPv4 routes in every
// routing table, network order, from a netlink dump in the calling
// thread's network namespace. false when the dump failed.
bool NetRouteGateways(std::vector<uint32_t> *out);
// IPv4 "nameserver" addresses of a resolv.conf text, network order.
void ResolverAddresses(const std::string &resolvConf, std::vector<uint32_t> *out);
