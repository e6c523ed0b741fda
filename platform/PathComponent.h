// The test that a name from the store or an operator can stand as one
// component of a path: not empty, not "." or "..", no '/' and no NUL.  What
// a name may otherwise hold is for the name checks; this only keeps it from
// naming a place other than one entry of its directory.
#pragma once

#include <string_view>

namespace tarvex {

inline bool IsPlainPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace tarvex
