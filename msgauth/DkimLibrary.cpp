// The shared OpenDKIM handle and its key lookup.
#include "msgauth/DkimLibrary.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "msgauth/AuthDns.h"

namespace tarvex {

const char* const DkimLibrary::kSignedHeaders[] = {
    "From",         "To",           "Cc",
    "Subject",      "Date",         "Message-ID",
    "MIME-Version", "Content-Type", "Content-Transfer-Encoding",
    "Reply-To",     "In-Reply-To",  "References",
    nullptr};

namespace {

// RFC 6376 section 3.6.2.2: the key is the TXT record at
// selector._domainkey.domain; several strings of one record are joined.
DKIM_CBSTAT LookUpKey(DKIM* dkim, DKIM_SIGINFO* sig, unsigned char* buffer, size_t length) {
    auto* dns = static_cast<AuthDns*>(dkim_get_user_context(dkim));
    const unsigned char* domain = dkim_sig_getdomain(sig);
    const unsigned char* selector = dkim_sig_getselector(sig);
    if (!dns || !domain || !selector) return DKIM_CBSTAT_ERROR;
    const std::string name = std::string(reinterpret_cast<const char*>(selector)) + "._domainkey." +
                             reinterpret_cast<const char*>(domain);
    std::vector<std::string> texts;
    switch (dns->QueryTxt(name, texts)) {
        case AuthDns::Status::kOk:
            break;
        case AuthDns::Status::kTempFail:
            return DKIM_CBSTAT_TRYAGAIN;
        default:
            return DKIM_CBSTAT_NOTFOUND;
    }
    // More than one record at the name is ambiguous (RFC 6376 section
    // 3.6.2.2 lets the verifier take any); the first is used.
    const std::string& text = texts.front();
    if (text.size() + 1 > length) return DKIM_CBSTAT_ERROR;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return DKIM_CBSTAT_CONTINUE;
}

DKIM_LIB* Create() {
    DKIM_LIB* lib = dkim_init(nullptr, nullptr);
    if (!lib) return nullptr;
    unsigned flags = 0;
    dkim_options(lib, DKIM_OP_GETOPT, DKIM_OPTS_FLAGS, &flags, sizeof flags);
    // Bad signatures keep their handles, so every one is reported.
    flags |= DKIM_LIBFLAGS_BADSIGHANDLES;
    dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_FLAGS, &flags, sizeof flags);
    dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS, const_cast<char**>(DkimLibrary::kSignedHeaders),
                 sizeof(char**));
    dkim_set_key_lookup(lib, LookUpKey);
    return lib;
}

}  // namespace

DKIM_LIB* DkimLibrary::Get() {
    static DKIM_LIB* const lib = Create();
    return lib;
}

bool DkimLibrary::HasEd25519() {
    DKIM_LIB* lib = Get();
    return lib && dkim_libfeature(lib, DKIM_FEATURE_ED25519);
}

}  // namespace tarvex
