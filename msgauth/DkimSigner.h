// A streaming DKIM signer (RFC 6376; rsa-sha256, and ed25519-sha256 of RFC
// 8463) over OpenDKIM: the message is fed in pieces as it is written, in
// its CR LF form, and the finished DKIM-Signature field comes out at the
// end; the body is never held.  The key is the domain's own (trusted).
#pragma once

#include "msgauth/OpenDkim.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

struct DkimKey {
    enum class Type { kRsa, kEd25519 };
    std::string domain;
    std::string selector;
    Type type = Type::kRsa;
    std::string privateKeyPem;
};

// What the look-up of a domain's key found: its key; none (`error` empty:
// the domain signs nothing); a key that cannot be used (`error` set: the
// mail goes unsigned, with a warning); or a passing fault of the machine
// while reading it (`temporary`, `error` set: the mail waits and is tried
// again, it must not leave unsigned because of it).
struct DkimKeyAnswer {
    std::optional<DkimKey> key;
    std::string error;
    bool temporary = false;
};

// The key of a local domain, if it has one.
using DkimKeyFinder = std::function<DkimKeyAnswer(const std::string& domain)>;
// The key that signs a message: the From: domain's, so that the signature
// aligns for DMARC, else the envelope sender's; no key when neither has one.
// A temporary answer for the From: domain is final: its key would sign.
DkimKeyAnswer SigningKey(const std::string& fromDomain, const std::string& mailFrom,
                         const DkimKeyFinder& findKey);

class DkimSigner {
  public:
    // nullptr with `error` set when OpenDKIM refuses the key or domain.
    // The handle comes from DkimSignerStock: its key is usually decoded
    // already.
    static std::unique_ptr<DkimSigner> Start(const DkimKey& key, std::string& error);
    // The field for a message held whole in `text` (the reports this
    // server writes itself).
    static std::optional<std::string> SignText(const DkimKey& key, std::string_view text, std::string& error);
    ~DkimSigner();
    DkimSigner(const DkimSigner&) = delete;
    DkimSigner& operator=(const DkimSigner&) = delete;

    // The next bytes of the message (header and body, CR LF line ends).
    // false once the signer has failed; later calls do nothing.
    bool Feed(std::string_view bytes);
    // The whole header field "DKIM-Signature: ..." (folded, without the
    // final CR LF); nullopt with `error` set on failure.
    std::optional<std::string> Finish(std::string& error);

  private:
    DkimSigner() = default;

    struct Free {
        void operator()(DKIM* dkim) const { dkim_free(dkim); }
    };
    std::unique_ptr<DKIM, Free> dkim_;
    std::shared_ptr<const std::string> key_;  // OpenDKIM may point into it
    DKIM_STAT status_ = DKIM_STAT_OK;
};

}  // namespace tarvex
