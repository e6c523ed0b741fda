// The DNS page without its widgets, and `tarvexctl dns`: the primary and
// secondary name servers of the server's DNS client ("DnsHostName" and
// "DnsSecondHostName" of "DnsResolution").  "Don't Know DNS Servers" takes
// the IPv4 name servers of resolv.conf, or two public resolvers when it
// names none.  Field values are the operator's and are checked on save.
#pragma once

#include <string>

#include "console/ConsoleUi.h"

namespace tarvex {

class DnsPageLogic {
  public:
    // The resolvers "Don't Know DNS Servers" falls back on.
    static constexpr const char* kPublicPrimary = "9.9.9.9";
    static constexpr const char* kPublicSecondary = "1.1.1.1";

    explicit DnsPageLogic(ConsoleUi& ui, std::string resolvConf = "/etc/resolv.conf");

    void Initialise();

    const std::string& Primary() const { return primary_; }
    const std::string& Secondary() const { return secondary_; }
    void SetPrimary(const std::string& value);
    void SetSecondary(const std::string& value);
    bool IsModified() const { return modified_; }

    // "Don't Know DNS Servers".
    void FillKnownServers();

    // The field checks; false (after the warning) keeps the page open.
    // `failedField` is 0 for the primary, 1 for the secondary field.
    bool Save(int* failedField = nullptr);
    // Save, then write both values.
    bool Apply();

  private:
    ConsoleUi& ui_;
    std::string resolvConf_;
    std::string primary_;
    std::string secondary_;
    bool modified_ = false;
};

}  // namespace tarvex
