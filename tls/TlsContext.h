// OpenSSL 3 contexts of the server and of the client side: TLS 1.2 and 1.3
// only, OpenSSL's default ciphers at security level 2 (the server's TLS 1.2
// list without CBC and RSA key transport), session tickets on, no
// renegotiation.  The server's certificate chain and key come from PEM
// files named by the configuration (trusted); they are checked when loaded
// and loaded again for the next session once either file changes.
#pragma once

#include <openssl/ssl.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvex {

using SslContextPtr = std::shared_ptr<SSL_CTX>;

// What a certificate file says of its first (leaf) certificate.
struct CertificateInfo {
    std::string subject;
    std::string issuer;
    std::vector<std::string> names;  // subjectAltName DNS names, else the common name
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;
    int DaysLeft(std::time_t now) const { return static_cast<int>((notAfter - now) / 86400); }
};

// Reads the first certificate of a PEM file; false with the reason.
bool ReadCertificateInfo(const std::string& path, CertificateInfo& info, std::string& error);

// A server context from a chain file and a key file: nullptr, with an error
// that names the file and the reason, when a file cannot be read, the
// certificate has expired or is not yet valid, or the key does not match.
SslContextPtr MakeServerContext(const std::string& certFile, const std::string& keyFile, std::string& error);

// A client context.  With `verify` the peer's chain is checked against the
// system's CA store (OpenSSL's default paths; SSL_CERT_FILE and SSL_CERT_DIR
// point elsewhere) and the name is checked per session.
SslContextPtr MakeClientContext(bool verify, std::string& error);

// The server's context, loaded again when a file changes.
class TlsServerContext {
  public:
    // Loads the files (paths as given); false with the reason.
    bool Load(const std::string& certFile, const std::string& keyFile, std::string& error);
    // The context for a session that starts now.  When a file changed since
    // it was loaded it is loaded again first; a change that does not load
    // keeps the last good context and says why in `note` (once per change).
    SslContextPtr Current(std::string* note = nullptr);
    bool IsLoaded();

  private:
    struct Stamp {
        long long modified = 0;
        long long size = -1;
        unsigned long long inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp StampOf(const std::string& path);

    std::mutex lock_;
    std::string certFile_;
    std::string keyFile_;
    Stamp certStamp_;
    Stamp keyStamp_;
    SslContextPtr context_;
};

}  // namespace tarvex
