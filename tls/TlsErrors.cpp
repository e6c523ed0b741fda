// OpenSSL's error queue as text.
#include "tls/TlsErrors.h"

#include <openssl/err.h>

namespace tarvex {

// Takes the pending codes oldest first, so a second call right after this one has nothing left but
// "unknown error".
std::string TakeSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown error" : text;
}

}  // namespace tarvex
