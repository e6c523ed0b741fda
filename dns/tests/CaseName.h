// A table case's description as its test name ("pointer to itself" becomes
// "PointerToItself"), for INSTANTIATE_TEST_SUITE_P, and as its printed
// value, so that test names stay readable and the same from run to run.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace tarvex::test {

struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& info) const {
        std::string name;
        bool upper = true;
        for (char c : std::string_view(info.param.what)) {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum) {
                upper = true;
                continue;
            }
            name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
        return name;
    }
};

// A table case prints as its description.
template <typename Case>
requires requires(const Case& c) {
    std::string_view(c.what);
}
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

}  // namespace tarvex::test
