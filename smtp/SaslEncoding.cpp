// The SASL encodings.  See smtp/SaslEncoding.h.
#include "smtp/SaslEncoding.h"

#include <openssl/evp.h>

#include <cctype>

#include <fmt/format.h>

namespace tarvex {

// Turns bytes into the text forms of a SASL exchange and back, with OpenSSL doing the arithmetic.
// The decoder clears its output first and fills it after the last check, so a refused text leaves
// an empty string. The two encoders return their result directly, and the digest comes back empty
// when the HMAC cannot be computed.
bool DecodeBase64(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
    if (text.empty()) return true;
    std::string buffer(text.size() / 4 * 3, '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return false;
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    // "=" only at the end (EVP_DecodeBlock would take it as zero bits).
    if (text.find('=') < text.size() - padding) return false;
    // EVP_DecodeBlock counts the padding as decoded zero bytes, which must come off again: "TQ=="
    // gives length 3 and padding 2, so the single byte "M" remains.
    buffer.resize(static_cast<size_t>(length) - padding);
    out = std::move(buffer);
    return true;
}

std::string EncodeBase64(std::string_view bytes) {
    // Four characters for each started group of three bytes, and one more for the NUL that
    // EVP_EncodeBlock writes; its return value leaves the NUL out.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string CramMd5Digest(std::string_view secret, std::string_view challenge) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, secret.data(), secret.size(),
                   reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest,
                   sizeof digest, &length))
        return {};
    std::string hex;
    for (size_t i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace tarvex
