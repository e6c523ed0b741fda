// The DNS lookups of message authentication (SPF, DKIM keys, DMARC
// policies): glibc's stub resolver (libresolv) sent to the server's
// configured name servers ("DnsHostName", "DnsSecondHostName" on
// "DnsHostPort") instead of /etc/resolv.conf, with a time-out per query and
// a budget for one message's checks, so that a session thread never waits
// long.  Answers come from the network and are parsed by libresolv.
#pragma once

#include <netinet/in.h>
#include <resolv.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

struct AuthDnsSettings {
    std::string primary;    // dotted IPv4 address; "" or 0.0.0.0: no lookups
    std::string secondary;  // "": none
    int port = 53;
    int timeoutMs = 5000;  // per query, for each server (rounded up to seconds)
    int budgetMs = 15000;  // every lookup of one AuthDns together, from the first
};

class AuthDns {
  public:
    enum class Status { kOk, kNxDomain, kNoData, kTempFail };

    struct Record {
        uint16_t type = 0;
        uint32_t ttl = 0;
        std::string text;         // TXT: the strings joined; MX, PTR, CNAME: the name
        uint16_t preference = 0;  // MX
        in_addr a{};
        in6_addr aaaa{};
    };

    explicit AuthDns(AuthDnsSettings settings);
    ~AuthDns();
    AuthDns(const AuthDns&) = delete;
    AuthDns& operator=(const AuthDns&) = delete;

    // One query of `type` (ns_t_*) for `name`; `records` receives the
    // answers of that type.  kTempFail: no server answered in time, a
    // server failure or refusal, or the budget is spent.  The budget starts
    // with the first query (not when the message starts to arrive), and a
    // query waits no longer than what is left of it, rounded up to seconds.
    Status Query(const std::string& name, int type, std::vector<Record>& records);
    // The TXT strings of `name`, each record's strings joined.
    Status QueryTxt(const std::string& name, std::vector<std::string>& texts);

    // A TXT answer known beforehand: Query gives it without asking a
    // server (benchmarks measure the checks without the network).
    void Preload(const std::string& name, const std::string& text);

    const AuthDnsSettings& Settings() const { return settings_; }

  private:
    AuthDnsSettings settings_;
    std::unique_ptr<struct __res_state> state_;
    bool usable_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // set by the first query
    std::vector<std::pair<std::string, std::string>> preloaded_;
};

}  // namespace tarvex
