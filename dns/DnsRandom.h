// Unpredictable numbers for the DNS client (RFC 5452: query ids, and the
// socket a query leaves from), from the kernel's generator, read in batches.
#pragma once

#include <cstdint>

namespace tarvex {

uint16_t DnsRandom16();

}  // namespace tarvex
