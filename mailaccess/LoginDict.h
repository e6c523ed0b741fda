// The siblings' login dictionary: the server side of Dovecot's dict proxy
// protocol (version 3, as Dovecot 2.3 speaks it) for the two uses the
// private instance makes of it.  The passdb looks up
// "shared/passdb/<MECHANISM>/<user>" and gets the passdb fields as a JSON
// object; the last_login plugin sets "shared/last-login/<address>" in a
// transaction, and its commit registers the client's address for relaying.
// Requests come from Dovecot's auth and mail processes, but every field is
// parsed as untrusted: a malformed line ends the connection.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mailaccess/LoginAccounts.h"

namespace tarvex {

// What answers the requests: the store, or a test's stand-in.
class LoginBackend {
  public:
    virtual ~LoginBackend() = default;
    // The passdb fields of `user` logging in with `mechanism` as a JSON
    // object into `answer`; for kStoreFailure, what could not be read (for
    // Dovecot's log; empty says the store).
    virtual LoginLookup Lookup(std::string_view mechanism, std::string_view user, std::string& answer) = 0;
    // Registers the IPv4 address `address` for relaying; false when the
    // store could not.
    virtual bool Register(const std::string& address) = 0;
};

// The state of one client connection.
class LoginDictConnection {
  public:
    explicit LoginDictConnection(LoginBackend& backend) : backend_(backend) {}
    // One request line without its LF; the replies are appended to `out`.
    // False: the line is malformed or out of order, and the connection ends.
    bool HandleLine(std::string_view line, std::string& out);

    static constexpr size_t kMaxLine = 8192;

  private:
    bool Hello(const std::vector<std::string>& fields);
    bool Commit(const std::string& id, std::string& out);

    LoginBackend& backend_;
    bool greeted_ = false;
    // Open transactions: their id and the addresses they set.
    std::map<std::string, std::vector<std::string>> transactions_;
};

// Dovecot's tab escaping (str_tabescape): \001 leads the escapes.
std::string TabEscape(std::string_view text);
// The fields of one tab-separated line, unescaped; false for a NUL (raw
// or escaped) or an escape Dovecot never writes.
bool SplitTabEscaped(std::string_view line, std::vector<std::string>& fields);

}  // namespace tarvex
