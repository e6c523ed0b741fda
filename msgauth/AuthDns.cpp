// The message authentication resolver over libresolv.
#include "msgauth/AuthDns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarvex {

namespace {

bool ParseServer(const std::string& text, int port, sockaddr_in& out) {
    if (text.empty()) return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1 || sin.sin_addr.s_addr == 0) return false;
    out = sin;
    return true;
}

}  // namespace

AuthDns::AuthDns(AuthDnsSettings settings)
    : settings_(std::move(settings)), state_(std::make_unique<struct __res_state>()) {
    // This also loads the system's resolv.conf, whose servers are replaced below. Any early return
    // leaves usable_ false, and Query then answers kTempFail for all but preloaded names.
    if (::res_ninit(state_.get()) != 0) return;
    sockaddr_in servers[2];
    int count = 0;
    // `count` is both the next free slot and the total, so a secondary server without a valid
    // primary lands in slot 0.
    if (ParseServer(settings_.primary, settings_.port, servers[count])) ++count;
    if (ParseServer(settings_.secondary, settings_.port, servers[count])) ++count;
    if (count == 0) return;
    // Only the configured servers: the IPv6 servers of resolv.conf go too.
    state_->nscount = count;
    for (int i = 0; i < count; ++i) state_->nsaddr_list[i] = servers[i];
    // res_ninit allocated these; res_nclose frees what is left.
    for (int i = 0; i < MAXNS; ++i) {
        std::free(state_->_u._ext.nsaddrs[i]);
        // Cleared after the free, so that res_nclose in the destructor does not free the same
        // address again.
        state_->_u._ext.nsaddrs[i] = nullptr;
    }
    state_->_u._ext.nscount = 0;
    // One try per server keeps the wait bounded. With RES_ROTATE cleared below, the primary is
    // asked first each time.
    state_->retry = 1;
    // EDNS0: a DKIM key of RSA 2048 and its authority records pass 512 bytes.
    state_->options =
        (state_->options | RES_RECURSE | RES_USE_EDNS0) & ~(RES_ROTATE | RES_DNSRCH | RES_DEFNAMES);
    state_->ndots = 1;
    usable_ = true;
}

AuthDns::~AuthDns() {
    ::res_nclose(state_.get());
}

// Names are compared exactly, letter case included. Several texts under one name come back as
// several records.
void AuthDns::Preload(const std::string& name, const std::string& text) {
    preloaded_.emplace_back(name, text);
}

AuthDns::Status AuthDns::Query(const std::string& name, int type, std::vector<Record>& records) {
    records.clear();
    // Comes before the checks of servers and budget, so preloaded names work without any server
    // and do not start the clock.
    if (type == ns_t_txt && !preloaded_.empty()) {
        for (const auto& [known, text] : preloaded_) {
            if (known != name) continue;
            Record record;
            record.type = ns_t_txt;
            record.text = text;
            records.push_back(std::move(record));
        }
        if (!records.empty()) return Status::kOk;
    }
    // A name that is empty or over 253 characters, the longest a domain name can be in text form,
    // cannot exist and is answered without a query.
    if (!usable_ || name.empty() || name.size() > 253) return usable_ ? Status::kNxDomain : Status::kTempFail;
    const auto now = std::chrono::steady_clock::now();
    // Set once and shared by all later queries of this object; a slow lookup therefore shortens
    // the time left for the next ones.
    if (!deadline_) deadline_ = now + std::chrono::milliseconds(settings_.budgetMs);
    if (now >= *deadline_) return Status::kTempFail;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now).count();
    const int timeoutMs = std::min<long long>(settings_.timeoutMs, left);
    // The resolver counts in whole seconds, so the time is rounded up: 1200 ms left gives (1200 +
    // 999) / 1000 = 2. The minimum of 1 covers a remainder under one millisecond, which was cut to
    // 0.
    state_->retrans = std::max(1, (timeoutMs + 999) / 1000);
    // The largest size a DNS message can have, so no answer is cut short.
    std::vector<unsigned char> answer(65535);
    const int length = ::res_nquery(state_.get(), name.c_str(), ns_c_in, type, answer.data(),
                                    static_cast<int>(answer.size()));
    if (length < 0) {
        switch (state_->res_h_errno) {
            case HOST_NOT_FOUND:
                return Status::kNxDomain;
            case NO_DATA:
                return Status::kNoData;
            default:
                // TRY_AGAIN (SERVFAIL, time-out), NO_RECOVERY (REFUSED,
                // FORMERR): the answer is missing, not negative.
                return Status::kTempFail;
        }
    }
    ns_msg message;
    if (::ns_initparse(answer.data(), length, &message) != 0) return Status::kTempFail;
    const int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        // One malformed record fails the whole answer. Records read before it stay in `records`,
        // so the status has to be checked first.
        if (::ns_parserr(&message, ns_s_an, i, &rr) != 0) return Status::kTempFail;
        // A name behind an alias is answered with the CNAME records as well as the wanted ones;
        // those are passed over here.
        if (ns_rr_type(rr) != type) continue;
        Record record;
        record.type = ns_rr_type(rr);
        record.ttl = ns_rr_ttl(rr);
        const unsigned char* data = ns_rr_rdata(rr);
        const int size = ns_rr_rdlen(rr);
        char expanded[NS_MAXDNAME];
        // In the cases below `continue` goes to the next record and drops this one, while `break`
        // leaves the switch and keeps it.
        switch (type) {
            case ns_t_a:
                if (size != 4) continue;
                std::memcpy(&record.a, data, 4);
                break;
            case ns_t_aaaa:
                if (size != 16) continue;
                std::memcpy(&record.aaaa, data, 16);
                break;
            case ns_t_mx:
                // Two bytes of preference and at least one of name.
                if (size < 3) continue;
                record.preference = ns_get16(data);
                // Names may be compressed with pointers to earlier parts of the message, so
                // dn_expand needs its bounds and not just this record's data.
                if (::dn_expand(ns_msg_base(message), ns_msg_end(message), data + 2, expanded,
                                sizeof expanded) < 0)
                    continue;
                record.text = expanded;
                break;
            case ns_t_ptr:
            case ns_t_cname:
                if (::dn_expand(ns_msg_base(message), ns_msg_end(message), data, expanded, sizeof expanded) <
                    0)
                    continue;
                record.text = expanded;
                break;
            case ns_t_txt:
                // RFC 7208 section 3.3: the strings of one record are joined
                // without spaces.
                for (int at = 0; at < size;) {
                    // Each string follows its length byte: 3 "abc" 2 "de" has size 7, moves `at`
                    // from 0 to 4 to 7 and gives "abcde". A length that runs past the record ends
                    // the loop and keeps the text so far.
                    const int piece = data[at];
                    if (at + 1 + piece > size) break;
                    record.text.append(reinterpret_cast<const char*>(data + at + 1), piece);
                    at += 1 + piece;
                }
                break;
            default:
                break;
        }
        records.push_back(std::move(record));
    }
    // An answer whose records were all of another type or of a wrong size counts as no data.
    return records.empty() ? Status::kNoData : Status::kOk;
}

AuthDns::Status AuthDns::QueryTxt(const std::string& name, std::vector<std::string>& texts) {
    texts.clear();
    std::vector<Record> records;
    const Status status = Query(name, ns_t_txt, records);
    for (Record& record : records) texts.push_back(std::move(record.text));
    return status;
}

}  // namespace tarvex
