// The two byte routines with a contract of their own; see KvMemory.h.
#include "util/KvMemory.h"

namespace tarvex {

char* CopyBounded(char* destination, const char* source, std::size_t bound) {
    for (std::size_t i = 0; i < bound; ++i) {
        destination[i] = source[i];
        if (source[i] == '\0') break;
    }
    return destination;
}

int CompareBytes(const void* first, const void* second, std::size_t count) {
    auto* a = static_cast<const unsigned char*>(first);
    auto* b = static_cast<const unsigned char*>(second);
    for (std::size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return int{b[i]} - int{a[i]};
    }
    return 0;
}

}  // namespace tarvex
