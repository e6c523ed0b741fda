// Copies into callers' buffers by the two-call size convention.
#include "userdb/CallerBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace tarvex {

// Both functions work out the full byte count, compare it with the incoming size and overwrite
// that size last, so a null buffer makes the call a pure size query.
void CopySized(std::string_view value, char* buffer, int* size) {
    const int required = static_cast<int>(value.size()) + 1;
    if (buffer != nullptr) {
        const int n = std::min(required, *size);
        // For "abc", size 3 copies three characters and no zero; size 4 also sets buffer[3].
        std::memcpy(buffer, value.data(), static_cast<size_t>(std::min(n, required - 1)));
        if (n == required) buffer[n - 1] = '\0';
    }
    *size = required;
}

void CopyList(const std::vector<std::string>& items, char* buffer, int* size) {
    size_t total = 0;
    for (const auto& item : items) total += item.size() + 1;
    // Checked before any copying, so the exception leaves buffer and size untouched.
    if (total > static_cast<size_t>(INT_MAX)) throw std::length_error("list too long for an int size");
    if (buffer != nullptr && static_cast<size_t>(*size) >= total) {
        for (const auto& item : items) {
            std::memcpy(buffer, item.c_str(), item.size() + 1);
            buffer += item.size() + 1;
        }
    }
    *size = static_cast<int>(total);
}

}  // namespace tarvex
