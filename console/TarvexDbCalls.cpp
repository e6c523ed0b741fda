// Typed calls on the TarvexDb exports.  Sizes are asked for first and the
// call repeated while the value grew in between (another process may write
// the store at the same time), so no result is ever truncated.
#include "console/TarvexDbCalls.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "userdb/TarvexDb.h"

namespace tarvex {

namespace {

// Reads a string through a getter of the two-call convention (`get` is
// called with a buffer or null and the size).  False when the getter fails.
template <typename Getter>
bool ReadTwoCall(Getter get, std::string& result) {
    // The null call only asks for the size. It counts the closing zero byte, so even a stored
    // one-letter string needs 2.
    int size = 0;
    if (!get(nullptr, &size)) return false;
    // The bound keeps a value that grows at each read from holding the caller here for good; after
    // the eighth try the read fails and `result` is left as it was.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // No bytes at all is a success with an empty string, not a failure.
        if (size <= 0) {
            result.clear();
            return true;
        }
        std::string buffer(static_cast<std::size_t>(size), '\0');
        // The getter overwrites its size argument, so it gets a copy; `size` must still tell how
        // large the buffer is for the comparison below.
        int needed = size;
        if (!get(buffer.data(), &needed)) return false;
        if (needed <= size) {
            // Drops the closing zero, and any slack if the value shrank since it was measured:
            // "abc" reports 4 and is cut to 3 characters.
            buffer.resize(static_cast<std::size_t>(needed > 0 ? needed - 1 : 0));
            result = std::move(buffer);
            return true;
        }
        size = needed;
    }
    return false;
}

// The same for the enumeration convention: a too small buffer is left
// alone and the total is stored.
template <typename Lister>
std::optional<std::vector<std::string>> ReadList(Lister list) {
    // Here the size is the sum over all items, each with its own zero byte: "a" and "bc" make 2 +
    // 3 = 5.
    int total = 0;
    if (!list(nullptr, &total)) return std::nullopt;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // An empty list is a valid answer; callers tell it from nullopt, which means the call
        // failed.
        if (total <= 0) return std::vector<std::string>{};
        std::string buffer(static_cast<std::size_t>(total), '\0');
        int needed = total;
        if (!list(buffer.data(), &needed)) return std::nullopt;
        // Splits only the bytes the last call reported. If the list shrank in between, the
        // zero-filled rest of the buffer would otherwise turn into empty items.
        if (needed <= total) return SplitZeroList(buffer.data(), static_cast<std::size_t>(needed));
        total = needed;
    }
    return std::nullopt;
}

}  // namespace

std::string ConsoleError::Format() const {
    if (code == 0) return text;
    return fmt::format("error {}: {}", code, text.empty() ? "the store gave no reason." : text);
}

std::string WithReason(const std::string& text, const ConsoleError& error) {
    // A declined or otherwise silent error has code 0 and no text, so the result gets no dangling
    // blank line.
    std::string reason = error.Format();
    return reason.empty() ? text : text + "\n\n" + reason;
}

ConsoleError ConsoleError::FromLibrary() {
    std::array<char, 4096> buffer{};
    int code = 0;
    TarvexUserDb_GetError(&code, buffer.data(), static_cast<int>(buffer.size()));
    // Forces an end inside the array, because the text is then read as a zero-terminated string.
    buffer.back() = '\0';
    return {code, buffer.data()};
}

std::optional<std::string> GetStringProperty(const std::string& section, const std::string& key) {
    std::string value;
    int defaultUsed = 0;
    bool ok = ReadTwoCall(
        [&](char* buffer, int* size) {
            return TarvexDb_GetStringProperty(section.c_str(), key.c_str(), buffer, size, "", &defaultUsed);
        },
        value);
    // The flag, not the returned text, decides whether the value is set, so a stored value that
    // equals the default is still returned.
    if (!ok || defaultUsed) return std::nullopt;
    return value;
}

std::optional<int> GetIntegerProperty(const std::string& section, const std::string& key) {
    int value = 0;
    int defaultUsed = 0;
    // A stored 0 is returned as 0; only the flag turns the default 0 into nullopt.
    if (!TarvexDb_GetIntegerProperty(section.c_str(), key.c_str(), &value, 0, &defaultUsed) || defaultUsed) {
        return std::nullopt;
    }
    return value;
}

bool SetStringProperty(const std::string& section, const std::string& key, const std::string& value) {
    return TarvexDb_SetStringProperty(section.c_str(), key.c_str(), value.c_str()) != 0;
}

bool SetIntegerProperty(const std::string& section, const std::string& key, int value) {
    return TarvexDb_SetIntegerProperty(section.c_str(), key.c_str(), value) != 0;
}

std::optional<std::vector<std::string>> EnumerateDomains() {
    return ReadList([](char* buffer, int* size) { return TarvexUserDb_EnumerateDomains(buffer, size); });
}

std::optional<std::string> GetDomainProperty(const std::string& domain, const std::string& property) {
    std::string value;
    if (!ReadTwoCall(
            [&](char* buffer, int* size) {
                return TarvexUserDb_GetDomainInfo(domain.c_str(), property.c_str(), buffer, size);
            },
            value)) {
        return std::nullopt;
    }
    return value;
}

bool SetDomainProperty(const std::string& domain, const std::string& property, const std::string& value) {
    return TarvexUserDb_SetDomainInfo(domain.c_str(), property.c_str(), value.c_str()) != 0;
}

bool DomainExists(const std::string& domain) {
    // The text itself is ignored: an empty description still proves the domain exists, since
    // ReadTwoCall reports that as success.
    return GetDomainProperty(domain, "Description").has_value();
}

std::optional<std::vector<std::string>> EnumerateAccounts(const std::string& domain) {
    return ReadList([&](char* buffer, int* size) {
        return TarvexUserDb_EnumerateUsersInDomain(domain.c_str(), buffer, size);
    });
}

std::optional<std::string> GetAccountProperty(const std::string& domain, const std::string& account,
                                              const std::string& property, int* type) {
    // `type` goes to the library unchanged on the size call and on each read, so it may be written
    // more than once, and even when the read fails later.
    std::string value;
    if (!ReadTwoCall(
            [&](char* buffer, int* size) {
                return TarvexUserDb_GetUserInfo(domain.c_str(), account.c_str(), type, property.c_str(),
                                                buffer, size);
            },
            value)) {
        return std::nullopt;
    }
    return value;
}

bool SetAccountProperty(const std::string& domain, const std::string& account, const std::string& property,
                        const std::string& value) {
    return TarvexUserDb_SetUserInfo(domain.c_str(), account.c_str(), property.c_str(), value.c_str()) != 0;
}

Verification VerifyValue(int type, const std::string& value) {
    std::array<char, 1024> message{};
    Verification result;
    result.ok = TarvexUserDb_VerifyValue(type, value.c_str(), message.data(),
                                         static_cast<int>(message.size()), nullptr, nullptr) != 0;
    // As in FromLibrary, the last byte is forced to zero before the array is read as a string.
    message.back() = '\0';
    result.message = message.data();
    return result;
}

std::optional<std::vector<std::string>> GetStatisticsEntries() {
    // The buffer is cleared and stays so when the entries do not fit, which
    // reads as an empty file: try once more with a much larger buffer.
    for (std::size_t size : {std::size_t{32768}, std::size_t{1} << 20}) {
        // One byte more than the library is told about stays zero, so strlen below ends inside the
        // buffer even if all `size` bytes are filled.
        std::string buffer(size + 1, '\0');
        int passed = static_cast<int>(size);
        if (!TarvexUserDb_GetStatsInfo("", buffer.data(), &passed)) return std::nullopt;
        if (buffer[0] == '\0') continue;
        std::vector<std::string> entries;
        // An empty entry ends the list. "a:b:1" and "c:d:2", each with its zero, put `at` at 0, 6
        // and 12; the zero found at 12 stops the loop with two entries.
        for (std::size_t at = 0; at < size && buffer[at] != '\0';) {
            std::size_t length = std::strlen(buffer.data() + at);
            entries.emplace_back(buffer.data() + at, length);
            at += length + 1;
        }
        return entries;
    }
    // Both sizes came back blank, which counts as no entries rather than as a failure.
    return std::vector<std::string>{};
}

// Unlike the statistics loop, `total` alone ends this one, so empty items are kept: "a", "" and
// "b" take 5 bytes and come back as three items.
std::vector<std::string> SplitZeroList(const char* buffer, std::size_t total) {
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at < total) {
        // The search is limited to the bytes left. If the last zero is absent, the rest becomes
        // the final item and `at` steps one past `total`, which ends the loop.
        const void* end = std::memchr(buffer + at, '\0', total - at);
        std::size_t length =
            end ? static_cast<std::size_t>(static_cast<const char*>(end) - (buffer + at)) : total - at;
        items.emplace_back(buffer + at, length);
        at += length + 1;
    }
    return items;
}

}  // namespace tarvex
