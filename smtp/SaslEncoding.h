// The encodings of SASL in SMTP (RFC 4954): base64 (RFC 4648 section 4,
// strict: a malformed text is refused, never guessed at) and the CRAM-MD5
// digest (RFC 2195), both over OpenSSL.  Decoded text is client input.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// Base64 of RFC 4648 section 4 over OpenSSL; false on a malformed text.
bool DecodeBase64(std::string_view text, std::string& out);
std::string EncodeBase64(std::string_view bytes);
// The hex HMAC-MD5 of RFC 2195.
std::string CramMd5Digest(std::string_view secret, std::string_view challenge);

}  // namespace tarvex
