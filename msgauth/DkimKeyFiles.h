// The DKIM keys of the local domains: private keys made with OpenSSL (RSA
// 2048, or Ed25519 of RFC 8463) in files "<root>/var/dkim/<domain>.<selector>.key"
// (mode 0600, directory 0700), and the TXT record that publishes a key's
// public half (RFC 6376 section 3.6.1).  Domain and selector are checked to
// be plain DNS labels before they name a file; the key files are trusted.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "msgauth/DkimSigner.h"
#include "msgauth/FileStamp.h"

namespace tarvex {

class DkimKeyFiles {
  public:
    // The domain settings that hold a domain's selector and key type.
    static constexpr const char* kSelectorProperty = "DkimSelector";
    static constexpr const char* kTypeProperty = "DkimKeyType";

    // Letters, digits, '-', '_' and dots between labels.
    static bool IsPlainName(const std::string& name);
    static std::string KeyPath(const std::string& root, const std::string& domain,
                               const std::string& selector);
    // The directory of the key files: "<root>/var/dkim".
    static std::string KeyDirectory(const std::string& root);
    static std::optional<DkimKey::Type> ParseType(const std::string& text);
    static std::string TypeName(DkimKey::Type type);

    // A new private key in PEM; "" with `error` set on failure.
    static std::string Generate(DkimKey::Type type, std::string& error);
    // Writes `pem` to the key's file (0600 from its creation, replacing an
    // older one whole; the directory 0700).
    static bool Write(const std::string& path, const std::string& pem, std::string& error);
    // The key of `domain` from its file: the key, or `error` set, with
    // `temporary` when a passing fault of the machine (platform's
    // IsTemporaryError) kept the file from being read; `stamp` (when
    // given) receives the stamp of the file that was read.
    static DkimKeyAnswer Load(const std::string& root, const std::string& domain, const std::string& selector,
                              DkimKey::Type type, FileStamp* stamp = nullptr);
    // The key of a domain by its settings ("DkimSelector", "DkimKeyType"),
    // read through `property`; nullopt without a selector (`error` empty)
    // or when the key cannot be used (`error` set).
    using PropertyReader =
        std::function<bool(const std::string& domain, const std::string& property, std::string& value)>;
    static std::optional<DkimKey> LoadForDomain(const std::string& root, const std::string& domain,
                                                const PropertyReader& property, std::string& error);
    // The same, answered as a DkimKeyAnswer (a passing fault reading the
    // file is temporary); `stamp` as for Load.
    static DkimKeyAnswer FindForDomain(const std::string& root, const std::string& domain,
                                       const PropertyReader& property, FileStamp* stamp = nullptr);
    // "v=DKIM1; k=rsa; p=<base64 of the public key>"; "" on failure.
    static std::string PublicRecord(const DkimKey& key, std::string& error);
};

}  // namespace tarvex
