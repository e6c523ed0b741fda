// A streaming DKIM verifier (RFC 6376) over OpenDKIM: the received message
// is fed in pieces as it is written, and at the end every signature has a
// result, its key fetched through the message's AuthDns.  The message and
// the keys are untrusted; OpenDKIM parses them.
#pragma once

#include "msgauth/OpenDkim.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

class AuthDns;

struct DkimResult {
    std::string result;  // RFC 8601 section 2.7.1: pass, fail, neutral, temperror, permerror
    std::string domain;  // d=
    std::string selector;
    std::string identity;         // i=, or "@" + d=
    std::string signaturePrefix;  // the first characters of b=
    std::string reason;
};

class DkimVerifier {
  public:
    // `dns` outlives the verifier.
    explicit DkimVerifier(AuthDns& dns);
    ~DkimVerifier();
    DkimVerifier(const DkimVerifier&) = delete;
    DkimVerifier& operator=(const DkimVerifier&) = delete;

    void Feed(std::string_view bytes);
    // One result per signature; empty when the message has none.
    std::vector<DkimResult> Finish();

  private:
    struct Free {
        void operator()(DKIM* dkim) const { dkim_free(dkim); }
    };
    AuthDns& dns_;
    std::unique_ptr<DKIM, Free> dkim_;
    DKIM_STAT status_ = DKIM_STAT_OK;
};

}  // namespace tarvex
