// The process's one OpenDKIM library handle (RFC 6376 signing and
// verifying), set up once: relaxed/relaxed, the header fields a signature
// covers, and the key lookup of verification going through the message's
// AuthDns instead of the library's own resolver.  Keys come from DNS and are
// parsed by OpenDKIM.
#pragma once

#include "msgauth/OpenDkim.h"

namespace tarvex {

class DkimLibrary {
  public:
    // The header fields a signature covers, when the message has them.
    static const char* const kSignedHeaders[];

    // The shared handle; nullptr when OpenDKIM could not start.
    static DKIM_LIB* Get();
    // Whether this OpenDKIM signs and verifies ed25519 (RFC 8463).
    static bool HasEd25519();
};

}  // namespace tarvex
