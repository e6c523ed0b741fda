// SPF (RFC 7208) of a client address and a MAIL FROM or HELO identity over
// libspf2, its DNS lookups answered by AuthDns (the configured servers), with
// the RFC's limits: 10 terms that query DNS (section 4.6.4) and 2 void
// lookups.  The identity and every record are untrusted.
#pragma once

#include <string>

namespace tarvex {

class AuthDns;

struct SpfOutcome {
    // RFC 7208 section 2.6: none, neutral, pass, fail, softfail, temperror,
    // permerror.
    std::string result = "none";
    std::string domain;  // the domain checked
    bool helo = false;   // the identity was the HELO name
    std::string comment;
};

class SpfChecker {
  public:
    static constexpr int kMaxDnsTerms = 10;
    static constexpr int kMaxVoidLookups = 2;

    // `dns` outlives the checker.
    explicit SpfChecker(AuthDns& dns) : dns_(dns) {}

    // The result for `clientAddress` (dotted IPv4 or IPv6) sending as
    // `mailFrom` ("" for the null reverse-path: the HELO name is checked,
    // as "postmaster@" + helo, RFC 7208 section 2.4).
    SpfOutcome Check(const std::string& clientAddress, const std::string& helo, const std::string& mailFrom);

  private:
    AuthDns& dns_;
};

}  // namespace tarvex
