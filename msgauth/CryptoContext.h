// The OpenSSL library context of the calls into OpenDKIM on this thread.
// OpenSSL 3.0 serialises key decoding and algorithm fetches on a library
// context's locks, and OpenDKIM decodes the signing key of every message:
// with every session thread on the one default context, eight signing
// sessions spend most of their time waiting on each other.  Each thread
// takes one of a fixed set of contexts (as many as the machine has cores),
// made default for the duration of a call.  Who may use it: the DKIM
// signer and verifier around each OpenDKIM call.
#pragma once

#include <openssl/crypto.h>

namespace tarvex {

class CryptoContext {
  public:
    CryptoContext();
    ~CryptoContext();
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;

  private:
    OSSL_LIB_CTX* previous_ = nullptr;
    bool set_ = false;
};

}  // namespace tarvex
