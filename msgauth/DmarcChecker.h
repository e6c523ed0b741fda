// DMARC (RFC 7489) of a message's From: domain over OpenDMARC: the policy
// record fetched through AuthDns (the From: domain's, else its
// organizational domain's by the public suffix list), then alignment of the
// SPF and DKIM results with the From: domain and the policy to apply.
// Records and the From: domain are untrusted; OpenDMARC parses them.
#pragma once

#include <string>
#include <vector>

#include "msgauth/DkimVerifier.h"
#include "msgauth/SpfChecker.h"

namespace tarvex {

class AuthDns;

struct DmarcOutcome {
    std::string result = "none";  // none, pass, fail, temperror, permerror
    std::string domain;           // the From: domain
    // The policy the domain asks for a failing message: none, quarantine,
    // reject ("" without a record).
    std::string policy;
};

class DmarcChecker {
  public:
    explicit DmarcChecker(AuthDns& dns) : dns_(dns) {}

    DmarcOutcome Check(const std::string& clientAddress, const std::string& fromDomain, const SpfOutcome& spf,
                       const std::vector<DkimResult>& dkim);

  private:
    AuthDns& dns_;
};

}  // namespace tarvex
