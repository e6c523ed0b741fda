// One outstanding request of the DNS client: what the caller asked for, the
// one query now outstanding for it (id, question, the server and socket it
// went to, the zone that server answers for) and the result once fixed.
// Owned by the client's request list until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dns/DnsTransport.h"

// Called once when a request ends: 0 and the result text, or a response
// code (1-15) and "*<code>".  A request that runs out of time ends with 0
// and "timeout".
using MxDnsCallback = std::function<void(int code, const std::string& text)>;

struct MxDnsRequest {
    static constexpr uint32_t kDefaultServer = 0xFFFFFFFF;

    std::string name;  // lower case, no trailing dot, no empty labels
    bool withNames = false;
    bool wantMx = false;
    bool wantNs = false;
    MxDnsCallback callback;
    uint32_t startTick = 0;  // 0 once the callback has been called
    bool useSecondary = false;
    std::string lastReferralHost;
    bool partialMx = false;  // at least one exchanger has been handled

    // The query now outstanding.
    uint16_t id = 0;
    std::string queryName;
    bool queryMx = false;
    bool queryNs = false;
    uint32_t queryServer = kDefaultServer;  // as asked; kDefaultServer: a configured server
    uint32_t queryTarget = 0;               // the address it went to
    std::string queryZone;                  // the zone that server answers for; "": any
    bool queryForExchanger = false;         // an address query for one exchanger of an MX request
    DnsSocketId querySocket = 0;            // 0: nothing awaited

    bool done = false;
    std::string result;

    uint32_t dueTick = 0;  // when the time-out thread looks at it next
    int queriesSent = 0;
    int referrals = 0;
    std::string prefix;  // name, "-", and MX, NS or A: begins the log lines

    uint16_t QueryType() const;
};
