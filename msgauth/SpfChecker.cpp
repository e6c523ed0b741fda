// SPF over libspf2 with a DNS layer of our own.
#include "msgauth/SpfChecker.h"

#include <arpa/nameser.h>
#include <netdb.h>

extern "C" {
#include <spf2/spf.h>
}

#include <cstring>
#include <memory>
#include <vector>

#include "msgauth/AuthDns.h"

namespace tarvex {

namespace {

// The DNS layer's state: the resolver, and the void lookups of the check
// so far (libspf2 counts the DNS-querying terms itself, not the voids).
struct Layer {
    // libspf2 is handed only this member; its hook points back at the whole Layer, which is how
    // Lookup finds the resolver and the counters again.
    SPF_dns_server_t server{};
    AuthDns* dns = nullptr;
    int voidLookups = 0;
    // Set by the third void lookup, as kMaxVoidLookups is 2. Lookups still go on after that; Check
    // turns the result into permerror once the evaluation is over.
    bool voidLimitHit = false;
};

// Called back by libspf2 for its DNS queries. A failed query still returns a record set, empty and
// with the reason in herrno; null is returned only when that set cannot be allocated.
SPF_dns_rr_t* Lookup(SPF_dns_server_t* server, const char* domain, ns_type type, int) {
    Layer& layer = *static_cast<Layer*>(server->hook);
    std::vector<AuthDns::Record> records;
    const AuthDns::Status status = layer.dns->Query(domain ? domain : "", type, records);
    int herrno = NETDB_SUCCESS;
    switch (status) {
        case AuthDns::Status::kOk:
            break;
        case AuthDns::Status::kNxDomain:
            herrno = HOST_NOT_FOUND;
            break;
        case AuthDns::Status::kNoData:
            herrno = NO_DATA;
            break;
        // A passing failure is no void lookup: TRY_AGAIN stays out of the count below.
        case AuthDns::Status::kTempFail:
            herrno = TRY_AGAIN;
            break;
    }
    // RFC 7208 section 4.6.4: more than two lookups that answer nothing
    // end the check in permerror.  Reverse lookups of the client address
    // (ptr, %{p}) are not terms of the record.
    if ((herrno == HOST_NOT_FOUND || herrno == NO_DATA) && type != ns_t_ptr &&
        ++layer.voidLookups > SpfChecker::kMaxVoidLookups)
        layer.voidLimitHit = true;
    uint32_t ttl = records.empty() ? 0 : records.front().ttl;
    SPF_dns_rr_t* rr = SPF_dns_rr_new_init(server, domain, type, static_cast<int>(ttl), herrno);
    if (!rr) return nullptr;
    // Counts only the slots really filled, so that a failed allocation leaves a shorter answer and
    // not slots without data.
    int count = 0;
    for (const AuthDns::Record& record : records) {
        const bool isName = type == ns_t_mx || type == ns_t_ptr || type == ns_t_txt;
        // Text needs its own length and the closing NUL: "mx.example.org" takes 14 + 1 = 15 bytes.
        // An address fits in the union itself.
        const size_t size = isName ? record.text.size() + 1 : sizeof(SPF_dns_rr_data_t);
        if (SPF_dns_rr_buf_realloc(rr, count, size) != SPF_E_SUCCESS) break;
        SPF_dns_rr_data_t* data = rr->rr[count];
        switch (type) {
            case ns_t_a:
                data->a = record.a;
                break;
            case ns_t_aaaa:
                data->aaaa = record.aaaa;
                break;
            default:
                std::memcpy(data->txt, record.text.c_str(), record.text.size() + 1);
                break;
        }
        ++count;
    }
    rr->num_rr = count;
    return rr;
}

// SPF_RESULT_INVALID would come out as "none" here, so Check deals with it before calling.
std::string ResultName(SPF_result_t result) {
    switch (result) {
        case SPF_RESULT_PASS:
            return "pass";
        case SPF_RESULT_FAIL:
            return "fail";
        case SPF_RESULT_SOFTFAIL:
            return "softfail";
        case SPF_RESULT_NEUTRAL:
            return "neutral";
        case SPF_RESULT_TEMPERROR:
            return "temperror";
        case SPF_RESULT_PERMERROR:
            return "permerror";
        default:
            return "none";
    }
}

// These deleters give libspf2's objects back through its own functions, on the early returns of
// Check too.
struct ServerFree {
    void operator()(SPF_server_t* s) const { SPF_server_free(s); }
};
struct RequestFree {
    void operator()(SPF_request_t* r) const { SPF_request_free(r); }
};
struct ResponseFree {
    void operator()(SPF_response_t* r) const { SPF_response_free(r); }
};

}  // namespace

SpfOutcome SpfChecker::Check(const std::string& clientAddress, const std::string& helo,
                             const std::string& mailFrom) {
    SpfOutcome outcome;
    outcome.helo = mailFrom.empty();
    // The last @ counts, since a quoted local part may hold one: "a@b"@example.org gives
    // example.org. An address without any @ is taken whole as the domain.
    const size_t at = mailFrom.rfind('@');
    outcome.domain = outcome.helo ? helo : (at == std::string::npos ? mailFrom : mailFrom.substr(at + 1));
    if (outcome.domain.empty() || outcome.domain.front() == '[') return outcome;

    // Declared before the server so that it is destroyed after it: the server keeps a pointer into
    // it.
    Layer layer;
    layer.dns = &dns_;
    layer.server.lookup = Lookup;
    layer.server.name = "tarvex";
    layer.server.hook = &layer;
    // destroy stays null: the layer is ours, not the SPF server's.
    std::unique_ptr<SPF_server_t, ServerFree> server(SPF_server_new_dns(&layer.server, 0));
    if (!server) {
        outcome.result = "temperror";
        return outcome;
    }
    SPF_server_set_max_dns_mech(server.get(), kMaxDnsTerms);
    SPF_server_set_max_dns_mx(server.get(), kMaxDnsTerms);
    SPF_server_set_max_dns_ptr(server.get(), kMaxDnsTerms);
    std::unique_ptr<SPF_request_t, RequestFree> request(SPF_request_new(server.get()));
    const bool v6 = clientAddress.find(':') != std::string::npos;
    if ((v6 ? SPF_request_set_ipv6_str(request.get(), clientAddress.c_str())
            : SPF_request_set_ipv4_str(request.get(), clientAddress.c_str())) != SPF_E_SUCCESS) {
        outcome.result = "permerror";
        return outcome;
    }
    if (!helo.empty()) SPF_request_set_helo_dom(request.get(), helo.c_str());
    const std::string sender = outcome.helo ? "postmaster@" + helo : mailFrom;
    if (SPF_request_set_env_from(request.get(), sender.c_str()) != 0) {
        outcome.result = "permerror";
        return outcome;
    }
    // SPF_request_query_mailfrom would pass every loopback client without
    // a look; RFC 7208 has no such rule, so its steps are taken here: the
    // record of the identity's domain, then its evaluation.
    request->use_helo = 0;
    // The sender set above already carries the HELO name when that is the identity, so the domain
    // part of the sender is right in both cases.
    request->cur_dom = request->env_from_dp;
    std::unique_ptr<SPF_response_t, ResponseFree> response(SPF_response_new(request.get()));
    if (!response) {
        outcome.result = "temperror";
        return outcome;
    }
    SPF_record_t* record = nullptr;
    const SPF_errcode_t found = SPF_server_get_record(server.get(), request.get(), response.get(), &record);
    if (found == SPF_E_SUCCESS) {
        // The response refers to the record only during the evaluation. It outlives the record, so
        // the pointer is cleared before the record is freed below.
        response->spf_record_exp = record;
        SPF_record_interpret(record, request.get(), response.get(), 0);
        response->spf_record_exp = nullptr;
    }
    if (record) SPF_record_free(record);
    const SPF_result_t result = SPF_response_result(response.get());
    // No usable result was set: a DNS error while fetching the record may pass, hence temperror;
    // anything else is permerror.
    if (result == SPF_RESULT_INVALID)
        outcome.result = found == SPF_E_DNS_ERROR ? "temperror" : "permerror";
    else
        outcome.result = ResultName(result);
    // Must follow the assignments above, as it overrides whatever the evaluation found, even a
    // pass.
    if (layer.voidLimitHit) outcome.result = "permerror";
    // The comment may be null, which a std::string must not be assigned from.
    if (SPF_response_get_smtp_comment(response.get()))
        outcome.comment = SPF_response_get_smtp_comment(response.get());
    return outcome;
}

}  // namespace tarvex
