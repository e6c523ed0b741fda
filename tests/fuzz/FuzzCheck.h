// The checks of the fuzz targets: a property that fails aborts, which
// libFuzzer reports as a finding and the corpus replay as a failed test.
#pragma once

#include <cstdlib>
#include <string_view>

namespace tarvex::fuzz {

inline void Require(bool condition) {
    if (!condition) std::abort();
}

// Whether `text` holds a control character (what no envelope line may carry).
inline bool HasControl(std::string_view text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

}  // namespace tarvex::fuzz
