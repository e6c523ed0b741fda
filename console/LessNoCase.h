// The order of the console's sorted lists (domains, categories, filtered
// ranges): byte order without regard to ASCII case, as a sorted list box
// keeps them.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tarvex {

inline bool LessNoCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace tarvex
