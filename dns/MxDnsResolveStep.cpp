// The lookup step of the DNS client: for one request, either the result
// from the cache or the one query whose answer is still missing.  Result
// texts: an address is dotted, followed by "(" + its name + ")" when the
// request asked for names; a mail-exchanger result lists one item per
// exchanger in preference order, separated by ","; a name-server result
// lists the hosts separated by ";".
#include <algorithm>

#include "dns/MxDnsConnection.h"

bool MxDnsConnection::FollowCanonicalNames(const MxDnsRequest& r, std::string& name) {
    std::vector<std::string> seen{name};
    for (int hop = 0;; ++hop) {
        const MxDnsRecord* cname = cache_.Find(kDnsKindCanonicalName, name);
        if (!cname) return true;
        Log(5, &r, " CName for {} found", name);
        if (hop == kMaxCnameChain || std::find(seen.begin(), seen.end(), cname->text1) != seen.end())
            return false;
        name = cname->text1;
        seen.push_back(name);
    }
}

void MxDnsConnection::ResolveStep(MxDnsRequest& r) {
    KvLockGuard hold(cache_.GetLock());
    r.partialMx = false;
    // A name inside the zone of the server that gave the last answer is
    // asked of that server; any other of the configured one.
    auto ask = [&](bool mx, bool ns, const std::string& name) {
        if (!r.queryZone.empty() && tarvex::IsDnsNameWithin(name, r.queryZone))
            return SendQuery(r, mx, ns, name, r.queryServer, r.queryZone);
        return SendQuery(r, mx, ns, name, MxDnsRequest::kDefaultServer, {});
    };

    Log(5, &r, " Requesting CName for {}", r.name);
    std::string name = r.name;
    if (!FollowCanonicalNames(r, name)) {
        Log(3, &r, " Canonical names of {} loop.", r.name);
        FixResult(r, {});
        return;
    }
    if (name == r.name) Log(5, &r, " CName for {} not found", r.name);
    const int kind = r.wantNs ? kDnsKindNameServer : r.wantMx ? kDnsKindMailExchanger : kDnsKindAddress;
    Log(5, &r, " Requesting {} for {}", r.wantNs ? "NS" : r.wantMx ? "MX" : "A", name);
    const MxDnsRecord* record = cache_.Find(kind, name);
    Log(5, &r, "{}", record ? " Requested node found." : " Requested node not found.");
    if (!record) {
        switch (ask(r.wantMx, r.wantNs, name)) {
            case SendResult::kSent:
                return;
            case SendResult::kCannotAsk:
                FixResult(r, {});
                return;
            case SendResult::kOverBudget:
                FixResult(r, "timeout");
                return;
        }
    }

    std::string result;
    if (kind == kDnsKindNameServer) {
        for (const std::string& entry : record->entries) {
            const std::string_view host = MxDnsRecord::EntryHost(entry);
            if (!host.empty()) result.append(result.empty() ? "" : ";").append(host);
        }
        Log(5, &r, " NS record found - {}", result);
    } else if (kind == kDnsKindMailExchanger) {
        // Copied, as the loop adds negative entries to the cache.
        std::vector<std::string> hosts;
        for (const std::string& entry : record->entries)
            if (!MxDnsRecord::EntryHost(entry).empty()) hosts.emplace_back(MxDnsRecord::EntryHost(entry));
        // A negative entry (an empty host) reads as "no mail exchanger".
        if (!hosts.empty()) Log(5, &r, " MX record {} has {} records", record->name, hosts.size());
        // A null MX means no mail only when it stands alone; beside other
        // exchangers it names no host.
        const bool nullMx = hosts.size() == 1 && hosts.front() == kDnsNullMxHost;
        std::erase(hosts, std::string(kDnsNullMxHost));
        bool usable = false;
        bool givenUp = false;
        for (const std::string& host : hosts) {
            Log(5, &r, " Checking if MX item {} is CNAME", host);
            std::string target = host;
            const bool chainOk = FollowCanonicalNames(r, target);
            if (target != host) Log(5, &r, " MX item {} is CNAME to {}, checking for A", host, target);
            Log(5, &r, " MX item {}, checking for A", target);
            const MxDnsRecord* address = chainOk ? cache_.Find(kDnsKindAddress, target) : nullptr;
            if (!chainOk) {
                cache_.AddNegativeEntry(r.prefix, target, false, false, false);
                address = cache_.Find(kDnsKindAddress, target);
            } else if (!address) {
                const SendResult sent = ask(false, false, target);
                if (sent == SendResult::kSent) {
                    r.queryForExchanger = true;
                    return;
                }
                cache_.AddNegativeEntry(r.prefix, target, false, false, sent == SendResult::kOverBudget);
                address = cache_.Find(kDnsKindAddress, target);
            }
            r.partialMx = true;
            std::string item;
            if (address->value == kDnsGivenUpAddress) {
                givenUp = true;
            } else if (address->value == kDnsNoAddress) {
                item = "0.0.0.0";
            } else {
                item = tarvex::DottedAddress(address->value);
                if (r.withNames) item += "(" + address->name + ")";
                usable = true;
            }
            Log(5, &r, " MX item {} A is {}", target, item);
            if (!item.empty()) result.append(result.empty() ? "" : ",").append(item);
        }
        // Exchangers whose lookups were given up may answer later: that is
        // a temporary failure, not "no exchanger".
        if (!usable && givenUp) result = "timeout";
        if (nullMx) result = kDnsNullMxResult;
        Log(5, &r, " MX record result - {}", result);
    } else {
        if (record->value == kDnsGivenUpAddress) {
            result = "timeout";
        } else {
            result = tarvex::DottedAddress(record->value);
            if (r.withNames) result += "(" + record->name + ")";
        }
        Log(5, &r, " A record result - {}", result);
    }
    Log(5, &r, " Sending result - {}", result);
    FixResult(r, std::move(result));
}
