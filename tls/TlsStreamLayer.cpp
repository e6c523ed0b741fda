// The TLS layer over memory BIOs.  See tls/TlsStreamLayer.h.
#include "tls/TlsStreamLayer.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "tls/TlsErrors.h"

namespace tarvex {

// Runs a TLS session with no socket of its own: PutInput feeds the peer's bytes to input_,
// Handshake, ReadPlain and WritePlain let OpenSSL work, and TakeOutput collects what must be sent.
// Judge sorts their unfinished OpenSSL calls into waiting for input or a failure, which sets
// ended_ and stops further work. TakeOutput ignores ended_, so a last alert or close_notify can
// still go out. The session owns both BIOs once they are set, so freeing ssl_ frees them.
TlsStreamLayer::TlsStreamLayer(SslContextPtr context, SSL* ssl)
    : context_(std::move(context)), ssl_(ssl), input_(BIO_new(BIO_s_mem())), output_(BIO_new(BIO_s_mem())) {
    // An empty input BIO reads as "retry", not as the end of the stream.
    BIO_set_mem_eof_return(input_, -1);
    BIO_set_mem_eof_return(output_, -1);
    SSL_set_bio(ssl_, input_, output_);
}

TlsStreamLayer::~TlsStreamLayer() {
    SSL_free(ssl_);
}

std::unique_ptr<TlsStreamLayer> TlsStreamLayer::ForServer(SslContextPtr context) {
    if (!context) return nullptr;
    SSL* ssl = SSL_new(context.get());
    if (!ssl) return nullptr;
    // From here the layer owns the session, and an early return frees it.
    std::unique_ptr<TlsStreamLayer> layer(new TlsStreamLayer(std::move(context), ssl));
    SSL_set_accept_state(ssl);
    return layer;
}

std::unique_ptr<TlsStreamLayer> TlsStreamLayer::ForClient(SslContextPtr context,
                                                          const std::string& serverName, bool verify) {
    if (!context) return nullptr;
    SSL* ssl = SSL_new(context.get());
    if (!ssl) return nullptr;
    std::unique_ptr<TlsStreamLayer> layer(new TlsStreamLayer(std::move(context), ssl));
    SSL_set_connect_state(ssl);
    if (!serverName.empty()) {
        SSL_set_tlsext_host_name(ssl, serverName.c_str());
        if (verify) {
            // A pattern such as "mail*.test" is refused; a whole label as in "*.a.test" still
            // matches.
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl, serverName.c_str()) != 1) return nullptr;
        }
    }
    layer->verify_ = verify;
    return layer;
}

bool TlsStreamLayer::Judge(int result, std::string_view during) {
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return true;
    ended_ = true;
    if (code == SSL_ERROR_ZERO_RETURN) {
        failure_ = "the peer ended TLS";
    } else if (code == SSL_ERROR_SSL) {
        // Looked at first, because it says why a certificate was refused where the queue has only
        // a general verify error.
        const long verifyResult = SSL_get_verify_result(ssl_);
        failure_ = verifyResult != X509_V_OK ? fmt::format("{}: certificate not accepted: {}", during,
                                                           X509_verify_cert_error_string(verifyResult))
                                             : fmt::format("{}: {}", during, TakeSslErrors());
    } else {
        failure_ = fmt::format("{}: error {} ({})", during, code, TakeSslErrors());
    }
    // Drops what the branches that did not take the queue left in it.
    ERR_clear_error();
    return false;
}

StreamLayer::Step TlsStreamLayer::Handshake() {
    if (ended_) return Step::kFailed;
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        // The certificate is asked for as well, since the verify result is also X509_V_OK when the
        // peer sent none. Calling again after success gives kDone again.
        verified_ = verify_ && SSL_get_verify_result(ssl_) == X509_V_OK && SSL_get0_peer_certificate(ssl_);
        return Step::kDone;
    }
    return Judge(result, "TLS handshake") ? Step::kWantInput : Step::kFailed;
}

bool TlsStreamLayer::PutInput(const char* bytes, std::size_t length) {
    if (ended_) return false;
    return BIO_write(input_, bytes, static_cast<int>(length)) == static_cast<int>(length);
}

// Returns the count of bytes appended, 0 when more input is needed, -1 at the end. It reads until
// OpenSSL has no more, as decrypted data left inside would not wake anyone waiting on the socket.
int TlsStreamLayer::ReadPlain(std::string& out) {
    if (ended_) return -1;
    int total = 0;
    char buffer[16384];
    for (;;) {
        ERR_clear_error();
        const int result = SSL_read(ssl_, buffer, sizeof buffer);
        if (result > 0) {
            out.append(buffer, static_cast<std::size_t>(result));
            total += result;
            continue;
        }
        if (Judge(result, "TLS read")) return total;
        // Data that came before the end is reported first: 300 bytes and then a close_notify give
        // 300, and the next call gives -1 through ended_.
        return total > 0 ? total : -1;
    }
}

// Needs a finished handshake: before that OpenSSL wants input, and the result is false with no
// reason kept. Empty input succeeds without a call.
bool TlsStreamLayer::WritePlain(std::string_view bytes) {
    if (ended_) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ERR_clear_error();
        std::size_t written = 0;
        // The output BIO grows as needed: a write never waits for the peer.
        if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written) != 1) {
            Judge(0, "TLS write");
            return false;
        }
        done += written;
    }
    return true;
}

void TlsStreamLayer::TakeOutput(std::string& out) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied out before the reset.
    const long length = BIO_get_mem_data(output_, &data);
    if (length <= 0) return;
    out.append(data, static_cast<std::size_t>(length));
    (void)BIO_reset(output_);
}

// Queues a close_notify and does not wait for the peer's; the caller must still take the output
// and send it.
void TlsStreamLayer::Shutdown() {
    if (ended_) return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    ended_ = true;
}

std::string TlsStreamLayer::Describe() const {
    const char* version = SSL_get_version(ssl_);
    const char* cipher = SSL_get_cipher_name(ssl_);
    return fmt::format("{} {}", version ? version : "?", cipher ? cipher : "?");
}

}  // namespace tarvex
