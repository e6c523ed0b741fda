// The two byte routines whose contract differs from the C library's: a
// bounded copy that does not pad, and a compare with the opposite sign.
// Everything else (fill, move, find) is the standard library's.
// Callers guarantee the buffers; nothing here checks their sizes.
#pragma once

#include <cstddef>

namespace tarvex {

// Copies `source` into `destination` up to `bound` bytes.  Unlike strncpy,
// a terminating zero is written only when the source ends before the bound
// (one zero, no padding); a source of `bound` bytes or more is copied
// without one.  Returns `destination`.
char* CopyBounded(char* destination, const char* source, std::size_t bound);

// Compares `count` bytes as unsigned values.  At the first difference the
// result is the second byte minus the first (memcmp's sign reversed); 0 if
// the ranges are equal.
int CompareBytes(const void* first, const void* second, std::size_t count);

}  // namespace tarvex
