// What a client session does about TLS and login: the "TlsPolicy" of the
// sender (RFC 3207 as a client; "may" is opportunistic TLS as RFC 7435
// describes, "verify" checks the exchanger's name as RFC 6125 says) and the
// smart host login (RFC 4954, PLAIN or LOGIN, only over TLS).  Settings
// come from the store and are trusted; the password is never logged.
#pragma once

#include <string>
#include <string_view>

#include "tls/TlsContext.h"

namespace tarvex {

struct SmtpClientSecurity {
    enum class Policy { kNone, kMay, kEncrypt, kVerify };

    Policy policy = Policy::kNone;
    SslContextPtr context;     // the client context of the policy
    std::string serverName;    // SNI and, with kVerify, the name to verify
    bool implicitTls = false;  // TLS from the connection's start (port 465)
    bool plainOnly = false;    // "may": the retry in plain text after a failed handshake
    std::string user;          // smart host login; empty: none
    std::string password;

    // "may", "encrypt", "verify", "none" (any case); false for another text.
    static bool ParsePolicy(std::string_view text, Policy& policy);
    static std::string_view PolicyName(Policy policy);
    // TLS is needed before anything is sent: the policy, or a login.
    bool TlsRequired() const {
        return policy == Policy::kEncrypt || policy == Policy::kVerify || !user.empty();
    }
};

}  // namespace tarvex
