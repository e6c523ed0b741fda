// Test fixture: a temporary install root with its own registry file, and
// the library pointed at both, in one line (`TempInstall install;`).
// Removed again, with everything in it, when it goes out of scope.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "userdb/StoreState.h"
#include "userdb/TarvexDb.h"

namespace tarvex::testing {

// Creates a fresh directory under /tmp and resets the library's state to a registry file and base
// directory inside it, so tests do not share stored data. The helpers below turn the C exports'
// buffer and size arguments into strings, vectors and optionals, with TwoCallString and
// TwoCallList calling an export once for the size and once for the data. A failed call becomes
// nullopt, and its reason can then be read on the same thread with ErrorCode or ErrorText.
class TempInstall {
  public:
    TempInstall() {
        char pattern[] = "/tmp/tarvex-install-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable local
        // array; root_ copies it before the array goes.
        root_ = ::mkdtemp(pattern);
        StoreState::ResetForTests(RegistryPath(), root_);
    }
    ~TempInstall() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Two copies would share one directory, and the first destroyed would delete it under the
    // other.
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    const std::string& Root() const { return root_; }
    std::string RegistryPath() const { return root_ + "/var/registry.db"; }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

    std::optional<std::string> ReadFile(const std::string& relative) const {
        std::ifstream in(Path(relative), std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

  private:
    std::string root_;
};

// The calling thread's last error.
inline int ErrorCode() {
    // Starts at -1 so that a call which leaves it unwritten is not taken for code 0.
    int code = -1;
    char text[512];
    TarvexUserDb_GetError(&code, text, sizeof text);
    return code;
}

inline std::string ErrorText() {
    int code = -1;
    char text[4096];
    TarvexUserDb_GetError(&code, text, sizeof text);
    return text;
}

// A string through the two-call size convention; nullopt when the call fails.
template <class Call>
std::optional<std::string> TwoCallString(Call call) {
    int size = 0;
    if (!call(nullptr, &size)) return std::nullopt;
    // The size counts the final zero, so "desc" needs 5. The filler byte makes a terminator that
    // was not written show up in the check below.
    std::string value(static_cast<size_t>(size), '\x7f');
    if (!call(value.data(), &size)) return std::nullopt;
    EXPECT_EQ(value.back(), '\0');
    value.pop_back();
    return value;
}

// A list through the enumeration convention.
template <class Call>
std::optional<std::vector<std::string>> TwoCallList(Call call) {
    int size = 0;
    if (!call(nullptr, &size)) return std::nullopt;
    std::string buffer(static_cast<size_t>(size), '\x7f');
    if (!call(buffer.data(), &size)) return std::nullopt;
    std::vector<std::string> items;
    // Items lie end to end, each with its zero: "A", "b" take 4 bytes and start at 0 and 2. A size
    // of 0 gives an empty list.
    for (size_t at = 0; at < buffer.size();) {
        items.emplace_back(buffer.c_str() + at);
        at += items.back().size() + 1;
    }
    return items;
}

inline std::optional<std::string> Property(const char* section, const char* key) {
    // The flag tells a stored empty value from the default. Left at -1 it also counts as "default
    // used".
    int defaultUsed = -1;
    auto value = TwoCallString([&](char* buffer, int* size) {
        return TarvexDb_GetStringProperty(section, key, buffer, size, "", &defaultUsed);
    });
    if (!value || defaultUsed) return std::nullopt;
    return value;
}

inline std::optional<std::string> DomainInfo(const char* domain, const char* property) {
    return TwoCallString(
        [&](char* buffer, int* size) { return TarvexUserDb_GetDomainInfo(domain, property, buffer, size); });
}

inline std::optional<std::string> UserInfo(const char* domain, const char* account, const char* property,
                                           int* type = nullptr) {
    return TwoCallString([&](char* buffer, int* size) {
        return TarvexUserDb_GetUserInfo(domain, account, type, property, buffer, size);
    });
}

// A failure becomes the single item "<failed>", so it cannot pass for an empty list.
inline std::vector<std::string> Domains() {
    return TwoCallList([](char* buffer, int* size) { return TarvexUserDb_EnumerateDomains(buffer, size); })
        .value_or(std::vector<std::string>{"<failed>"});
}

inline std::optional<std::vector<std::string>> Users(const char* domain) {
    return TwoCallList(
        [&](char* buffer, int* size) { return TarvexUserDb_EnumerateUsersInDomain(domain, buffer, size); });
}

}  // namespace tarvex::testing
