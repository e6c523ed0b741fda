// DMARC over OpenDMARC.
#include "msgauth/DmarcChecker.h"

#include <opendmarc/dmarc.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "msgauth/AuthDns.h"

// Declared by OpenDMARC's internal header only: the organizational domain of
// a name by the list read at the library's start.
extern "C" int opendmarc_get_tld(u_char* domain, u_char* tld, size_t tld_len);

namespace tarvex {

namespace {

// Works out the DMARC result of a message from its From: domain and the SPF and DKIM results found
// earlier. Check starts OpenDMARC once per process, has FetchRecord look for a policy record at
// the From: domain and then at its organizational domain, and stores the record and the results in
// a policy context. OpenDMARC then decides on alignment, and its answer is mapped to the result
// words. The library must be started before the organizational domain is asked for, since that
// lookup uses the suffix list read at the start.
constexpr const char* kPublicSuffixList = "/usr/share/publicsuffix/effective_tld_names.dat";

void StartLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Static, so the settings outlive this call should the library hold on to them. Zeroed
        // first, so the copy below, one byte short of the field, leaves it terminated.
        static OPENDMARC_LIB_T lib{};
        lib.tld_type = OPENDMARC_TLD_TYPE_MOZILLA;
        std::strncpy(reinterpret_cast<char*>(lib.tld_source_file), kPublicSuffixList,
                     sizeof lib.tld_source_file - 1);
        if (opendmarc_policy_library_init(&lib) != DMARC_PARSE_OKAY) {
            // Without the list the organizational domain is the last two
            // labels (OpenDMARC's fallback).
            lib.tld_type = OPENDMARC_TLD_TYPE_NONE;
            opendmarc_policy_library_init(&lib);
        }
    });
}

// OpenDMARC takes non-const bytes. The pointer leads into the string itself, so the string must
// stay alive and unchanged while it is in use.
u_char* U(const std::string& text) {
    return reinterpret_cast<u_char*>(const_cast<char*>(text.c_str()));
}

struct PolicyFree {
    void operator()(DMARC_POLICY_T* p) const { opendmarc_policy_connect_shutdown(p); }
};

// The DMARC record of `domain`: kOk with `record`, or the lookup's failure.
AuthDns::Status FetchRecord(AuthDns& dns, const std::string& domain, std::string& record) {
    std::vector<std::string> texts;
    const AuthDns::Status status = dns.QueryTxt("_dmarc." + domain, texts);
    if (status != AuthDns::Status::kOk) return status;
    // RFC 7489 section 6.6.3: records not starting "v=DMARC1" are
    // discarded; more than one left means none.
    int found = 0;
    for (const std::string& text : texts) {
        // A text shorter than eight characters compares unequal too, so it needs no length test of
        // its own.
        if (text.compare(0, 8, "v=DMARC1") != 0) continue;
        // Assigned before the count is known: record can hold text although kNoData is returned,
        // so callers must go by the status.
        record = text;
        ++found;
    }
    return found == 1 ? AuthDns::Status::kOk : AuthDns::Status::kNoData;
}

std::string PolicyName(int p) {
    switch (p) {
        case DMARC_RECORD_P_NONE:
            return "none";
        case DMARC_RECORD_P_QUARANTINE:
            return "quarantine";
        case DMARC_RECORD_P_REJECT:
            return "reject";
        // An empty name stands for no known policy, the same as DmarcOutcome has without a record.
        default:
            return "";
    }
}

}  // namespace

DmarcOutcome DmarcChecker::Check(const std::string& clientAddress, const std::string& fromDomain,
                                 const SpfOutcome& spf, const std::vector<DkimResult>& dkim) {
    DmarcOutcome outcome;
    outcome.domain = fromDomain;
    // The outcome is still at its default here: result "none" and an empty policy.
    if (fromDomain.empty()) return outcome;
    StartLibrary();

    std::string record;
    std::string organizational;
    AuthDns::Status status = FetchRecord(dns_, fromDomain, record);
    // A temporary failure does not move on to the organizational domain: the From: domain may have
    // a record of its own that would take precedence.
    if (status == AuthDns::Status::kNxDomain || status == AuthDns::Status::kNoData) {
        // RFC 7489 section 6.6.3: then the organizational domain's.
        u_char tld[256] = {};
        if (opendmarc_get_tld(U(fromDomain), tld, sizeof tld) == 0) {
            organizational = reinterpret_cast<char*>(tld);
            // For "mail.example.org" this gives "example.org", and _dmarc.example.org is asked
            // next. When both names are equal, the query would only repeat the first.
            if (!organizational.empty() && organizational != fromDomain)
                status = FetchRecord(dns_, organizational, record);
        }
    }
    if (status == AuthDns::Status::kTempFail) {
        outcome.result = "temperror";
        return outcome;
    }
    // No record at either name leaves the result at "none".
    if (status != AuthDns::Status::kOk) return outcome;

    const bool v6 = clientAddress.find(':') != std::string::npos;
    std::unique_ptr<DMARC_POLICY_T, PolicyFree> policy(opendmarc_policy_connect_init(
        U(clientAddress), v6 ? DMARC_POLICY_IP_TYPE_IPV6 : DMARC_POLICY_IP_TYPE_IPV4));
    if (!policy) {
        outcome.result = "temperror";
        return outcome;
    }
    // The organizational domain is handed over only when its record is the
    // one used: OpenDMARC then applies the subdomain policy.
    const bool fromOrganizational = !organizational.empty() && organizational != fromDomain;
    if (opendmarc_policy_store_dmarc(policy.get(), U(record), U(fromDomain),
                                     fromOrganizational ? U(organizational) : nullptr) != DMARC_PARSE_OKAY) {
        outcome.result = "permerror";
        return outcome;
    }
    opendmarc_policy_store_from_domain(policy.get(), U(fromDomain));
    // Results not named below, such as "neutral" or "permerror", stay at NONE; softfail counts as
    // a plain fail.
    int spfResult = DMARC_POLICY_SPF_OUTCOME_NONE;
    if (spf.result == "pass")
        spfResult = DMARC_POLICY_SPF_OUTCOME_PASS;
    else if (spf.result == "fail" || spf.result == "softfail")
        spfResult = DMARC_POLICY_SPF_OUTCOME_FAIL;
    else if (spf.result == "temperror")
        spfResult = DMARC_POLICY_SPF_OUTCOME_TMPFAIL;
    // Without a domain there is nothing to align with the From: domain, so no SPF result is
    // stored.
    if (!spf.domain.empty())
        opendmarc_policy_store_spf(policy.get(), U(spf.domain), spfResult,
                                   spf.helo ? DMARC_POLICY_SPF_ORIGIN_HELO : DMARC_POLICY_SPF_ORIGIN_MAILFROM,
                                   U(spf.result));
    for (const DkimResult& signature : dkim) {
        // Anything but pass or temperror is a fail here, so neutral and permerror cannot help
        // alignment. The original word is handed over beside the code.
        int result = DMARC_POLICY_DKIM_OUTCOME_FAIL;
        if (signature.result == "pass")
            result = DMARC_POLICY_DKIM_OUTCOME_PASS;
        else if (signature.result == "temperror")
            result = DMARC_POLICY_DKIM_OUTCOME_TMPFAIL;
        opendmarc_policy_store_dkim(policy.get(), U(signature.domain), U(signature.selector), result,
                                    U(signature.result));
    }
    int p = 0;
    // Reports the policy that applies to this name: when OpenDMARC used sp= of an organizational
    // record "p=reject; sp=none", the outcome says "none".
    if (opendmarc_get_policy_token_used(policy.get()) == DMARC_USED_POLICY_IS_SP)
        opendmarc_policy_fetch_sp(policy.get(), &p);
    else
        opendmarc_policy_fetch_p(policy.get(), &p);
    outcome.policy = PolicyName(p);
    switch (opendmarc_get_policy_to_enforce(policy.get())) {
        case DMARC_POLICY_PASS:
            outcome.result = "pass";
            break;
        // All three mean that the message failed and differ only in what the domain asks for,
        // which outcome.policy already holds. A failure under p=none is thus "fail" with policy
        // "none", and the caller decides what to do.
        case DMARC_POLICY_REJECT:
        case DMARC_POLICY_QUARANTINE:
        case DMARC_POLICY_NONE:
            outcome.result = "fail";
            break;
        case DMARC_POLICY_ABSENT:
            outcome.result = "none";
            break;
        default:
            outcome.result = "permerror";
            break;
    }
    return outcome;
}

}  // namespace tarvex
