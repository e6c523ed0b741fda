// The TLS layer of a network stream: one OpenSSL session over two memory
// BIOs, so that the stream keeps its own non-blocking socket and wake-ups.
// Server side (RFC 3207, RFC 8314) or client side (with SNI, and with
// `verify` the peer's name checked as RFC 6125 says, by OpenSSL).  What the
// peer sends is untrusted and judged by OpenSSL.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "net/StreamLayer.h"
#include "tls/TlsContext.h"

namespace tarvex {

class TlsStreamLayer : public StreamLayer {
  public:
    // nullptr when OpenSSL cannot make the session.
    static std::unique_ptr<TlsStreamLayer> ForServer(SslContextPtr context);
    // `serverName` goes out as SNI; with `verify` the certificate must be
    // valid for it.
    static std::unique_ptr<TlsStreamLayer> ForClient(SslContextPtr context, const std::string& serverName,
                                                     bool verify);
    ~TlsStreamLayer() override;

    Step Handshake() override;
    bool PutInput(const char* bytes, std::size_t length) override;
    int ReadPlain(std::string& out) override;
    bool WritePlain(std::string_view bytes) override;
    void TakeOutput(std::string& out) override;
    void Shutdown() override;
    std::string GetFailure() const override { return failure_; }
    std::string Describe() const override;
    bool IsPeerVerified() const override { return verified_; }

  private:
    TlsStreamLayer(SslContextPtr context, SSL* ssl);
    // After an SSL call that returned `result`: false on a failure (the
    // reason kept), true when it only wants input.
    bool Judge(int result, std::string_view during);

    SslContextPtr context_;  // outlives the session
    SSL* ssl_;
    BIO* input_;   // owned by ssl_
    BIO* output_;  // owned by ssl_
    bool verify_ = false;
    bool verified_ = false;
    bool ended_ = false;
    std::string failure_;
};

}  // namespace tarvex
