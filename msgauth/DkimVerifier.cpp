// The streaming DKIM verifier over OpenDKIM.
#include "msgauth/DkimVerifier.h"

#include "msgauth/AuthDns.h"
#include "msgauth/CryptoContext.h"
#include "msgauth/DkimLibrary.h"

namespace tarvex {

namespace {

// Runs a received message through OpenDKIM and turns what it found into one DkimResult per
// signature. The constructor opens the handle and ties the message's AuthDns to it, Feed passes
// the bytes on, and Finish closes the input and lets Judge translate each signature. status_ links
// these steps: once it is not DKIM_STAT_OK, Feed does nothing more, while Finish still reads the
// signature list as long as a handle exists. The order is therefore construct, feed all pieces,
// then finish.
std::string Text(const unsigned char* text) {
    return text ? reinterpret_cast<const char*>(text) : "";
}

DkimResult Judge(DKIM* dkim, DKIM_SIGINFO* sig) {
    DkimResult result;
    result.domain = Text(dkim_sig_getdomain(sig));
    result.selector = Text(dkim_sig_getselector(sig));
    u_char identity[512] = {};
    if (dkim_sig_getidentity(dkim, sig, identity, sizeof identity) == DKIM_STAT_OK)
        result.identity = Text(identity);
    // Without an i= value the identity defaults to the bare domain: "example.org" gives
    // "@example.org".
    if (result.identity.empty()) result.identity = "@" + result.domain;
    // RFC 6008: the first eight characters of b= tell signatures apart.
    u_char b[12] = {};
    // Goes in as the room in b, 11 characters with the last byte left zero, and comes back as the
    // number written, which assign then uses.
    size_t length = sizeof b - 1;
    if (dkim_get_sigsubstring(dkim, sig, reinterpret_cast<char*>(b), &length) == DKIM_STAT_OK)
        result.signaturePrefix.assign(reinterpret_cast<char*>(b), length);
    const unsigned flags = dkim_sig_getflags(sig);
    const int error = dkim_sig_geterror(sig);
    // Both halves must hold: the signature over the header verified, and the hash of the body
    // equals bh=. A verified header over a changed body falls through to the error switch.
    if ((flags & DKIM_SIGFLAG_PASSED) && dkim_sig_getbh(sig) == DKIM_SIGBH_MATCH) {
        result.result = "pass";
        return result;
    }
    const char* reason = dkim_sig_geterrorstr(error);
    result.reason = reason ? reason : "";
    switch (error) {
        // The key could not be fetched this time, so a later try may end differently; the message
        // authenticator reads temperror as a reason for a 451 reply.
        case DKIM_SIGERROR_KEYFAIL:
            result.result = "temperror";
            break;
        // Trying again will not help with these: the key record or the signature itself is missing
        // something, malformed or unusable.
        case DKIM_SIGERROR_NOKEY:
        case DKIM_SIGERROR_DNSSYNTAX:
        case DKIM_SIGERROR_KEYREVOKED:
        case DKIM_SIGERROR_KEYDECODE:
        case DKIM_SIGERROR_KEYTOOSMALL:
        case DKIM_SIGERROR_KEYHASHMISMATCH:
        case DKIM_SIGERROR_KEYTYPEMISSING:
        case DKIM_SIGERROR_KEYTYPEUNKNOWN:
        case DKIM_SIGERROR_KEYVERSION:
        case DKIM_SIGERROR_KEYUNKNOWNHASH:
        case DKIM_SIGERROR_VERSION:
        case DKIM_SIGERROR_DOMAIN:
        case DKIM_SIGERROR_INVALID_HC:
        case DKIM_SIGERROR_INVALID_BC:
        case DKIM_SIGERROR_MISSING_A:
        case DKIM_SIGERROR_INVALID_A:
        case DKIM_SIGERROR_MISSING_H:
        case DKIM_SIGERROR_MISSING_D:
        case DKIM_SIGERROR_MISSING_S:
        case DKIM_SIGERROR_MISSING_B:
        case DKIM_SIGERROR_MISSING_BH:
        case DKIM_SIGERROR_MISSING_V:
        case DKIM_SIGERROR_FUTURE:
        case DKIM_SIGERROR_EMPTY_D:
        case DKIM_SIGERROR_EMPTY_S:
        case DKIM_SIGERROR_EMPTY_B:
        case DKIM_SIGERROR_EMPTY_BH:
        case DKIM_SIGERROR_EMPTY_H:
        case DKIM_SIGERROR_INVALID_H:
        case DKIM_SIGERROR_TOOLARGE_L:
        case DKIM_SIGERROR_MBSFAILED:
        case DKIM_SIGERROR_MULTIREPLY:
        case DKIM_SIGERROR_EMPTY_V:
        case DKIM_SIGERROR_INVALID_L:
        case DKIM_SIGERROR_INVALID_Q:
        case DKIM_SIGERROR_INVALID_QO:
        case DKIM_SIGERROR_SUBDOMAIN:
            result.result = "permerror";
            break;
        case DKIM_SIGERROR_EXPIRED:
        case DKIM_SIGERROR_TIMESTAMPS:
            result.result = "neutral";
            break;
        // What is left counts as a failed check, such as a signature that does not verify or a
        // body hash that differs.
        default:
            result.result = "fail";
            break;
    }
    return result;
}

}  // namespace

DkimVerifier::DkimVerifier(AuthDns& dns) : dns_(dns) {
    CryptoContext crypto;
    DKIM_LIB* lib = DkimLibrary::Get();
    if (!lib) {
        status_ = DKIM_STAT_INTERNAL;
        return;
    }
    // On failure dkim_ stays null and the reason is in status_: Feed tests status_, Finish tests
    // dkim_.
    DKIM* dkim = dkim_verify(lib, reinterpret_cast<const unsigned char*>("tarvex"), nullptr, &status_);
    if (!dkim) return;
    dkim_.reset(dkim);
    // Attaches the resolver before any bytes go in, so that a key lookup made for this handle can
    // reach this message's AuthDns. The handle keeps a bare pointer.
    dkim_set_user_context(dkim, &dns_);
}

DkimVerifier::~DkimVerifier() = default;

void DkimVerifier::Feed(std::string_view bytes) {
    CryptoContext crypto;
    // An empty piece must not get through: a null buffer of length 0 is how dkim_chunk is told
    // that the input has ended, as Finish does.
    if (status_ != DKIM_STAT_OK || bytes.empty()) return;
    status_ =
        dkim_chunk(dkim_.get(), reinterpret_cast<u_char*>(const_cast<char*>(bytes.data())), bytes.size());
}

std::vector<DkimResult> DkimVerifier::Finish() {
    CryptoContext crypto;
    std::vector<DkimResult> results;
    if (!dkim_) return results;
    // A message without signatures ends the handle's work early
    // (DKIM_STAT_NOSIG); the list below is then empty.
    if (status_ == DKIM_STAT_OK) status_ = dkim_chunk(dkim_.get(), nullptr, 0);
    // The return value is left unused because it speaks for the message as a whole; the result of
    // each signature is read from the list below.
    if (status_ == DKIM_STAT_OK) dkim_eom(dkim_.get(), nullptr);
    DKIM_SIGINFO** sigs = nullptr;
    int count = 0;
    if (dkim_getsiglist(dkim_.get(), &sigs, &count) != DKIM_STAT_OK) return results;
    for (int i = 0; i < count; ++i) {
        // dkim_eom may leave signatures unprocessed, for instance after one has passed. Judge
        // needs the flags and error of a finished check, so those are processed here.
        if (!(dkim_sig_getflags(sigs[i]) & DKIM_SIGFLAG_PROCESSED)) dkim_sig_process(dkim_.get(), sigs[i]);
        results.push_back(Judge(dkim_.get(), sigs[i]));
    }
    return results;
}

}  // namespace tarvex
