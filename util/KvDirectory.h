// Validated absolute directory paths ("/var/tarvex/out/", always ending in
// '/'), built from configuration values and domain and account names, often
// relative to the program's directory ("../out/"), and their creation with
// every missing level.  The text is untrusted: the result never keeps a
// "." or ".." component and no component holds '\', '<', '>', ':', '"', '|'
// or a control character.
#pragma once

#include <string>
#include <string_view>

#include "util/KvString.h"

class KvDirectory {
  public:
    KvDirectory() = default;
    virtual ~KvDirectory() = default;

    // Normalises an absolute directory text and stores it; on failure the
    // stored path is unchanged and GetLastErrorText() says why.
    bool SetDirectory(std::string_view directory);
    // The same for a text relative to the program's directory (an absolute
    // text is taken as it is); `error` receives the failure text too.
    bool SetDirectoryRelative(std::string_view directory, std::string& error);

    const KvString& GetDirectory() const { return directory_; }
    // The stored path without its trailing '/' (the root stays "/").
    KvString GetDirectoryWithoutTrailingBackslash() const;
    const std::string& GetLastErrorText() const { return errorText_; }

    // True if the stored directory exists; with `create`, missing levels are
    // made first (mode 0755, one level at a time, each synced into its
    // parent; a level that another process makes meanwhile counts as made).  `systemError` receives the
    // errno of the failure, 0 on success.  The current directory is not
    // touched.
    bool Create(bool create, int& systemError) const;

    // Normalises `text` into `result` (unchanged on failure, when `error`
    // says why).  Components are separated by '/'; one that begins with '"'
    // runs to the closing quote (a '\' inside takes the next byte with it)
    // and loses the quotes; "." is skipped; ".." drops the last component
    // built so far; a leading '/' starts at the root.  The text starts from
    // `base` (normalised as a directory; empty: the current directory) unless
    // `noBase` is set.  `directory`: the text must end with '/'; otherwise
    // it names a file and must not.
    static bool NormalisePath(std::string_view text, std::string& result, std::string& error,
                              std::string_view base, bool directory, bool noBase);

  private:
    KvString directory_;
    std::string errorText_;
};
