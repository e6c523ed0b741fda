// The TLS contexts.  See tls/TlsContext.h.
#include "tls/TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "tls/TlsErrors.h"

namespace tarvex {

namespace {

// Turns PEM files into OpenSSL contexts and keeps the server's one in step with its files.
// MakeServerContext has the leaf certificate read and its dates checked before OpenSSL loads chain
// and key; Load and Current both build through it and replace context_ under lock_ only with a
// finished context, so a failed load leaves the old one in use. Contexts are shared pointers: a
// session that holds a replaced one keeps it alive. OpenSSL's error queue is cleared before the
// work, so that a reported reason belongs to the call that failed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;

// Gives 0 for a date that is missing or cannot be read. ASN1_TIME_to_tm fills in UTC, hence
// timegm; mktime would shift the result by the local offset.
std::time_t ToTime(const ASN1_TIME* time) {
    std::tm tm{};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
    return timegm(&tm);
}

// One line such as "/CN=a.test"; a name that does not fit is cut to the buffer.
std::string NameText(const X509_NAME* name) {
    char buffer[512] = {};
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

// Opens for reading; nullptr with the system's reason.
UniqueFile OpenReadable(const std::string& path, std::string_view what, std::string& error) {
    // The "e" opens with close-on-exec, so a child process does not inherit a descriptor of the
    // key file.
    UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file) error = fmt::format("Cannot read the {} file '{}': {}", what, path, std::strerror(errno));
    return file;
}

// The SHA terms name the record MAC, so they drop the CBC suites with HMAC; AES-GCM suites stay
// although their names end in SHA256 or SHA384.
constexpr const char* kServerCiphers = "DEFAULT:!kRSA:!SHA1:!SHA256:!SHA384";

void SetCommonOptions(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Level 2 refuses RSA keys under 2048 bits. It is set before the certificate is loaded, so a
    // weaker one already fails there.
    SSL_CTX_set_security_level(context, 2);
    // Renegotiation cannot be asked for by a client (a cheap way to make the
    // server work); session tickets stay on (OpenSSL's default).
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
}

}  // namespace

bool ReadCertificateInfo(const std::string& path, CertificateInfo& info, std::string& error) {
    UniqueFile file = OpenReadable(path, "certificate", error);
    if (!file) return false;
    ERR_clear_error();
    UniqueX509 cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        error = fmt::format("The certificate file '{}' holds no PEM certificate: {}", path, TakeSslErrors());
        return false;
    }
    // Reset only after the parse worked: on the failures above the caller's info is untouched, and
    // names from an earlier call do not pile up.
    info = {};
    info.subject = NameText(X509_get_subject_name(cert.get()));
    info.issuer = NameText(X509_get_issuer_name(cert.get()));
    info.notBefore = ToTime(X509_get0_notBefore(cert.get()));
    info.notAfter = ToTime(X509_get0_notAfter(cert.get()));
    // A decoded copy that must be freed here; null when the certificate has no such extension,
    // which the loop and GENERAL_NAMES_free both accept.
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS) continue;
        const auto* text = ASN1_STRING_get0_data(name->d.dNSName);
        // The length is passed along because an ASN.1 string need not end in a nul.
        info.names.emplace_back(reinterpret_cast<const char*>(text), ASN1_STRING_length(name->d.dNSName));
    }
    GENERAL_NAMES_free(names);
    // Also reached when the extension lists only other kinds, such as IP addresses. Without a
    // common name the list stays empty, which is no error.
    if (info.names.empty()) {
        char common[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, common,
                                      sizeof common) > 0)
            info.names.emplace_back(common);
    }
    return true;
}

SslContextPtr MakeServerContext(const std::string& certFile, const std::string& keyFile, std::string& error) {
    CertificateInfo info;
    if (!ReadCertificateInfo(certFile, info, error)) return nullptr;
    const std::time_t now = std::time(nullptr);
    if (info.notAfter != 0 && info.notAfter < now) {
        error = fmt::format("The certificate in '{}' expired on {:%Y-%m-%d %H:%M:%S} UTC", certFile,
                            fmt::gmtime(info.notAfter));
        return nullptr;
    }
    if (info.notBefore > now) {
        error = fmt::format("The certificate in '{}' is not valid before {:%Y-%m-%d %H:%M:%S} UTC", certFile,
                            fmt::gmtime(info.notBefore));
        return nullptr;
    }
    // Opened only to get the system's reason, such as a denied permission, into the message; the
    // temporary closes the file at once.
    if (!OpenReadable(keyFile, "key", error)) return nullptr;
    ERR_clear_error();
    SslContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        error = "Cannot make a TLS context: " + TakeSslErrors();
        return nullptr;
    }
    SetCommonOptions(context.get());
    // OpenSSL's default list without the CBC suites (LUCKY13) and without
    // RSA key transport (no forward secrecy); TLS 1.3 keeps its defaults.
    SSL_CTX_set_cipher_list(context.get(), kServerCiphers);
    SSL_CTX_set_dh_auto(context.get(), 1);
    static const unsigned char kSessionContext[] = "tarvex-smtp";
    // A session is resumed only under the same id. sizeof counts the closing nul, so 12 - 1 = 11
    // bytes are used.
    SSL_CTX_set_session_id_context(context.get(), kSessionContext, sizeof kSessionContext - 1);
    if (SSL_CTX_use_certificate_chain_file(context.get(), certFile.c_str()) != 1) {
        error = fmt::format("Cannot use the certificate file '{}': {}", certFile, TakeSslErrors());
        return nullptr;
    }
    // Comes after the certificate, because OpenSSL compares the key with the one already loaded
    // and reports a mismatch here.
    if (SSL_CTX_use_PrivateKey_file(context.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        // Peeked, not taken, so that TakeSslErrors still finds the reasons in the other case.
        const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
        error = mismatch
                    ? fmt::format("The key in '{}' does not match the certificate in '{}'", keyFile, certFile)
                    : fmt::format("Cannot use the key file '{}': {}", keyFile, TakeSslErrors());
        ERR_clear_error();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context.get()) != 1) {
        error = fmt::format("The key in '{}' does not match the certificate in '{}': {}", keyFile, certFile,
                            TakeSslErrors());
        return nullptr;
    }
    return context;
}

SslContextPtr MakeClientContext(bool verify, std::string& error) {
    ERR_clear_error();
    SslContextPtr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) {
        error = "Cannot make a TLS context: " + TakeSslErrors();
        return nullptr;
    }
    SetCommonOptions(context.get());
    if (verify) {
        // SSL_CERT_FILE is looked up during this call; changing it later does not affect the
        // finished context.
        if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
            error = "Cannot read the system's CA store: " + TakeSslErrors();
            return nullptr;
        }
        // A chain that does not verify now fails the handshake itself.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    }
    return context;
}

// A file that cannot be examined gives the default stamp, whose size of -1 no real file has, so
// vanishing and coming back both count as changes. The inode catches a file renamed into place
// with equal time and size.
TlsServerContext::Stamp TlsServerContext::StampOf(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return {static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec,
            static_cast<long long>(status.st_size), static_cast<unsigned long long>(status.st_ino)};
}

bool TlsServerContext::Load(const std::string& certFile, const std::string& keyFile, std::string& error) {
    // Taken before the files are read: if one changes during the load, the kept stamp is the older
    // one and Current loads again.
    const Stamp certStamp = StampOf(certFile);
    const Stamp keyStamp = StampOf(keyFile);
    SslContextPtr context = MakeServerContext(certFile, keyFile, error);
    if (!context) return false;
    // Locked only for the swap, so sessions can still get the old context while the new files are
    // read.
    std::lock_guard hold(lock_);
    certFile_ = certFile;
    keyFile_ = keyFile;
    certStamp_ = certStamp;
    keyStamp_ = keyStamp;
    context_ = std::move(context);
    return true;
}

SslContextPtr TlsServerContext::Current(std::string* note) {
    // Held through the reload, so callers that arrive together wait and one change is loaded once.
    std::lock_guard hold(lock_);
    if (!context_) return nullptr;
    const Stamp certStamp = StampOf(certFile_);
    const Stamp keyStamp = StampOf(keyFile_);
    if (certStamp == certStamp_ && keyStamp == keyStamp_) return context_;
    // Tried once per change: a renewal that writes the two files one after
    // the other is tried again when the second one lands.
    certStamp_ = certStamp;
    keyStamp_ = keyStamp;
    std::string error;
    // With certificate b written over pair a, the key does not match and context a stays; once key
    // b lands, its stamp differs and the pair loads.
    if (SslContextPtr context = MakeServerContext(certFile_, keyFile_, error)) {
        context_ = std::move(context);
        if (note) *note = "Certificate loaded again from '" + certFile_ + "'.";
    } else if (note) {
        *note = "Changed certificate not used, the previous one stays: " + error;
    }
    return context_;
}

bool TlsServerContext::IsLoaded() {
    std::lock_guard hold(lock_);
    return context_ != nullptr;
}

}  // namespace tarvex
