// The DNS client's transport over the socket engine: one datagram stream of
// the service "my" per query, bound to a port the kernel picks at random.
#pragma once

#include <memory>

#include "dns/DnsTransport.h"

std::unique_ptr<DnsTransport> MakeDnsSocketPool();
