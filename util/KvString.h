// The system's string type: a byte string (no encoding assumed) with the
// tokenising and test operations that the protocol and configuration code
// uses, and the program-path and current-directory queries.  Character sets
// are passed as strings: a byte belongs to the set when it occurs in it.
// Input is untrusted: every position is checked against the length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class KvString : public std::string {
  public:
    using std::string::string;
    using std::string::operator=;
    KvString() = default;
    KvString(const std::string& text) : std::string(text) {}
    KvString(std::string&& text) noexcept : std::string(std::move(text)) {}

    // Cuts the text before the first delimiter into `token`.  Without a
    // delimiter the whole string is the token and the string becomes empty.
    // `remove` drops the delimiter from the string; `skip` (with `remove`)
    // drops the run of delimiters that follows it as well.  Returns *this.
    KvString& SplitToken(std::string& token, std::string_view delimiters, bool remove, bool skip = false);

    // A copy with the first (or, with `all`, every non-overlapping, left to
    // right) occurrence of `find` replaced.  An empty `find` changes nothing.
    KvString Replace(std::string_view find, std::string_view replacement, bool all = false) const;
    // A copy with every byte of `set` replaced by `replacement`.
    KvString ReplaceAnyOf(std::string_view set, std::string_view replacement) const;

    bool CharAtIs(std::size_t position, char c) const { return position < size() && (*this)[position] == c; }
    bool CharAtIsOneOf(std::size_t position, std::string_view set) const {
        return position < size() && set.find((*this)[position]) != std::string_view::npos;
    }
    bool IsEmpty() const { return empty(); }
    bool IsNotEmpty() const { return !empty(); }

    // True when a byte of `set` occurs; `position` receives the first one.
    bool FindOneOf(std::string_view set, std::size_t* position = nullptr) const;
    // True when no byte of `set` occurs; otherwise `position` receives the first one.
    bool ContainsNoneOf(std::string_view set, std::size_t* position = nullptr) const {
        return !FindOneOf(set, position);
    }

    // ASCII letters only: the bytes of a multi-byte character are left alone.
    KvString ToLowerCopy() const;

    // Appends `separator` first unless the string is empty.
    KvString& AppendWithSeparator(std::string_view text, std::string_view separator);

    static KvString FromInt(long long value);

    // For registry key paths ("SOFTWARE\...\").
    KvString& EnsureTrailingBackslash() { return EnsureTrailing('\\'); }
    // For file-system directory paths.
    KvString& EnsureTrailingSlash() { return EnsureTrailing('/'); }

    // The absolute path of the running program (/proc/self/exe); empty if
    // it cannot be read.
    static KvString ProgramFilePath();
    // The program's path up to and including its last '/'.
    static KvString ProgramDirectory();
    // The current directory with a trailing '/'; on failure empty, and
    // `error` receives the errno (0 on success).
    static KvString CurrentDirectory(int& error);

  private:
    KvString& EnsureTrailing(char c);
};

namespace tarvex {

// Equality without regard to ASCII case, as the store compares domain,
// account, key and value names.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace tarvex
