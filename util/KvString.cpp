// The operations of KvString; see KvString.h.
#include "util/KvString.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

// With delimiters ", " and both flags set, "a, b" yields token "a" and leaves "b". Without
// `remove` the delimiter stays in front, so repeating the call yields an empty token and makes no
// progress.
KvString& KvString::SplitToken(std::string& token, std::string_view delimiters, bool remove, bool skip) {
    const size_type at = find_first_of(delimiters);
    if (at == npos) {
        token = std::move(static_cast<std::string&>(*this));
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        clear();
        return *this;
    }
    token.assign(*this, 0, at);
    size_type rest = at;
    if (remove) {
        ++rest;
        if (skip) {
            rest = find_first_not_of(delimiters, rest);
            // Nothing but delimiters follows, so the whole string is erased.
            if (rest == npos) rest = size();
        }
    }
    erase(0, rest);
    return *this;
}

KvString KvString::Replace(std::string_view find, std::string_view replacement, bool all) const {
    // An empty `find` would match without advancing `from`, and with `all` the loop would never
    // end.
    if (find.empty()) return *this;
    KvString result;
    size_type from = 0;
    // The search runs over the source, not the result, so inserted text is not scanned again:
    // replacing all "aa" by "b" turns "aaa" into "ba".
    for (size_type at = this->find(find); at != npos; at = this->find(find, from)) {
        result.append(*this, from, at - from).append(replacement);
        from = at + find.size();
        if (!all) break;
    }
    result.append(*this, from);
    return result;
}

KvString KvString::ReplaceAnyOf(std::string_view set, std::string_view replacement) const {
    KvString result;
    result.reserve(size());
    for (char c : *this) {
        if (set.find(c) != std::string_view::npos)
            result.append(replacement);
        else
            result.push_back(c);
    }
    return result;
}

bool KvString::FindOneOf(std::string_view set, std::size_t* position) const {
    const size_type at = find_first_of(set);
    if (at == npos) return false;
    if (position) *position = at;
    return true;
}

KvString KvString::ToLowerCopy() const {
    KvString result(*this);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

KvString& KvString::AppendWithSeparator(std::string_view text, std::string_view separator) {
    // The test is on this string, not on `text`: appending an empty text to "a" with "," gives
    // "a,".
    if (!empty()) append(separator);
    append(text);
    return *this;
}

KvString KvString::FromInt(long long value) {
    return KvString(std::to_string(value));
}

KvString& KvString::EnsureTrailing(char c) {
    // The emptiness test must come first, since back() on an empty string is undefined. An empty
    // string becomes just `c`.
    if (empty() || back() != c) push_back(c);
    return *this;
}

KvString KvString::ProgramFilePath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink writes no terminating zero, so its count gives the length. A count equal to the
        // buffer size may mean a cut path.
        if (static_cast<size_t>(n) < buffer.size()) return KvString(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);  // possibly truncated: try a larger buffer
    }
}

KvString KvString::ProgramDirectory() {
    KvString path = ProgramFilePath();
    const size_type slash = path.rfind('/');
    if (slash == npos) return {};
    path.resize(slash + 1);
    return path;
}

KvString KvString::CurrentDirectory(int& error) {
    std::vector<char> buffer(256);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE means the buffer is too small and is retried with double the size; other errors
        // end the call.
        if (errno != ERANGE) {
            error = errno;
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    error = 0;
    KvString result(buffer.data());
    return result.EnsureTrailingSlash();
}

bool tarvex::EqualsNoCase(std::string_view a, std::string_view b) {
    // Folding ASCII case keeps the length, so unequal sizes settle the answer, and one index then
    // serves both texts.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
