// The Authentication-Results header field (RFC 8601): the one this server
// adds, from its own results, and the test for a field from outside that
// claims to come from this server (section 5: such fields are removed).
// Domains, selectors and addresses in the results come from the message and
// are quoted where they are not plain tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "msgauth/DkimVerifier.h"
#include "msgauth/DmarcChecker.h"
#include "msgauth/SpfChecker.h"

namespace tarvex {

class AuthenticationResults {
  public:
    // The field, folded into lines (no CR LF); `serverName` is the authserv-id.
    static std::vector<std::string> Build(const std::string& serverName, const SpfOutcome& spf,
                                          const std::string& mailFrom, const std::vector<DkimResult>& dkim,
                                          const DmarcOutcome& dmarc);
    // Whether the header field `field` (its lines joined, name included) is
    // an Authentication-Results field whose authserv-id is `serverName`.
    static bool ClaimsName(std::string_view field, const std::string& serverName);
    // A property value as RFC 8601 section 2.2 allows it: the text as it
    // is when it is a token or an address of tokens, else a quoted-string;
    // control characters are dropped.
    static std::string Value(std::string_view text);
};

}  // namespace tarvex
