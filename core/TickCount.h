// The system's millisecond tick: CLOCK_MONOTONIC in milliseconds as an
// unsigned 32-bit value, wrapping after about 49.7 days as the framework's
// timer arithmetic expects.
#pragma once

#include <cstdint>

namespace tarvex {

uint32_t GetTickCount();

// Test hooks: an offset added to every later tick, so that tests run across
// the wrap; and a frozen tick, which stays at its value until unfrozen.
void SetTickOffsetForTesting(uint32_t offset);
void FreezeTickForTesting(bool frozen);

}  // namespace tarvex
