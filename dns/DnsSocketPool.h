// The DNS client's transport over the socket engine: a small pool of
// datagram streams of the service "my", each bound to a port the kernel
// picks at random, chosen at random for every query and renewed after a
// number of queries or a time (RFC 5452).
#pragma once

#include <cstdint>
#include <memory>

#include "dns/DnsTransport.h"

// Each socket has a data thread of the engine, and every socket more costs
// deliveries that could have shared one wake-up; four renewed every 64
// queries keep a learnt port useful for a few dozen queries at the most.
struct DnsSocketPoolLimits {
    int sockets = 4;
    int queriesPerSocket = 64;
    uint32_t maxAgeMs = 30000;
};

std::unique_ptr<DnsTransport> MakeDnsSocketPool(const DnsSocketPoolLimits& limits = {});
