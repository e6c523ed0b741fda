// DKIM key files and records over OpenSSL 3.
#include "msgauth/DkimKeyFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "msgauth/MailNames.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/ResourceErrors.h"
#include "platform/UniqueFd.h"

namespace tarvex {

namespace {

// Keeps DKIM private keys as PEM files and derives from them the DNS record to publish. Generate
// makes the PEM text, Write stores it under a path such as KeyPath builds, and Load reads it back
// into a DkimKey. FindForDomain sits above Load and gets the selector and key type from the
// domain's settings; LoadForDomain narrows its answer to a key and an error. The functions share
// no state, and the OpenSSL objects are held by owning pointers so that early returns free them.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string Base64(const unsigned char* data, size_t size) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL: 32 bytes need 4 * 11 + 1 = 45. The resize below drops the NUL again.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

// Load and FindForDomain call this before a name becomes part of a path. A slash is refused, so a
// name cannot lead out of the key directory.
bool DkimKeyFiles::IsPlainName(const std::string& name) {
    // Refusing a leading dot here also keeps name[i - 1] below within the string when i is 0.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        // isalnum is undefined for negative values, which a plain char may hold for bytes above
        // 127.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.' && name[i - 1] == '.') return false;
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
    }
    return true;
}

std::string DkimKeyFiles::KeyDirectory(const std::string& root) {
    std::string base = root;
    // An empty root stays empty and gives the relative path "var/dkim"; "/srv" and "/srv/" both
    // give "/srv/var/dkim".
    if (!base.empty() && base.back() != '/') base += '/';
    return base + "var/dkim";
}

std::string DkimKeyFiles::KeyPath(const std::string& root, const std::string& domain,
                                  const std::string& selector) {
    // Lower case makes different spellings share one file: "Example.org" with "S1" ends in
    // "example.org.s1.key".
    return KeyDirectory(root) + "/" + LowerName(domain) + "." + LowerName(selector) + ".key";
}

std::optional<DkimKey::Type> DkimKeyFiles::ParseType(const std::string& text) {
    const std::string lower = LowerName(text);
    // A missing setting arrives as empty text and means RSA; an unknown word gives nullopt, not a
    // default.
    if (lower.empty() || lower == "rsa") return DkimKey::Type::kRsa;
    if (lower == "ed25519") return DkimKey::Type::kEd25519;
    return std::nullopt;
}

std::string DkimKeyFiles::TypeName(DkimKey::Type type) {
    return type == DkimKey::Type::kEd25519 ? "ed25519" : "rsa";
}

std::string DkimKeyFiles::Generate(DkimKey::Type type, std::string& error) {
    Pkey key(type == DkimKey::Type::kEd25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    if (!key) {
        error = "OpenSSL could not make the key";
        return {};
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // The null cipher leaves the PEM unencrypted, so the file's mode is what protects the key.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        error = "OpenSSL could not write the key";
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied before it is freed on return.
    return std::string(data, static_cast<size_t>(size));
}

bool DkimKeyFiles::Write(const std::string& path, const std::string& pem, std::string& error) {
    const std::string directory = path.substr(0, path.rfind('/'));
    // For "/srv/var/dkim/a.key" the parents up to "/srv/var" are made with 0755, and "dkim" alone
    // gets 0700 in the next step. Each step runs only if the one before returned 0, so the first
    // error code is the one reported.
    int code = MakeDirectories(directory.substr(0, directory.rfind('/')), 0755);
    if (code == 0) code = MakeDirectory(directory, 0700);
    if (code == 0) code = AtomicFile::Write(path, pem, 0600);
    if (code != 0) {
        error = path + ": " + std::strerror(code);
        return false;
    }
    return true;
}

DkimKeyAnswer DkimKeyFiles::Load(const std::string& root, const std::string& domain,
                                 const std::string& selector, DkimKey::Type type, FileStamp* stamp) {
    DkimKeyAnswer answer;
    if (!IsPlainName(domain) || !IsPlainName(selector)) {
        answer.error = "not a plain domain or selector";
        return answer;
    }
    const std::string path = KeyPath(root, domain, selector);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Fills in the shared answer and returns a copy; the errno value decides whether the failure
    // counts as temporary.
    const auto failed = [&](int code, const std::string& what) {
        answer.error = path + ": " + what;
        answer.temporary = IsTemporaryError(code);
        return answer;
    };
    if (!fd) return failed(errno, std::strerror(errno));
    struct stat status {};
    // The status comes from the open descriptor and is taken before the reading, so the stamp
    // belongs to the file actually read even if the path is replaced meanwhile.
    if (::fstat(fd.Get(), &status) != 0) return failed(errno, std::strerror(errno));
    std::string pem;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno, std::strerror(errno));
        // The size check bounds the memory used: no more is appended once 65536 bytes are held.
        if (n == 0 || pem.size() >= 65536) break;
        pem.append(buffer, static_cast<size_t>(n));
    }
    if (pem.empty()) return failed(0, "empty");
    // The caller's stamp is written only on success; after a failure it keeps its earlier value.
    if (stamp) *stamp = FileStamp::Of(status);
    // The PEM is not parsed here, so a damaged key comes to light when it is first used.
    answer.key = DkimKey{LowerName(domain), LowerName(selector), type, std::move(pem)};
    return answer;
}

DkimKeyAnswer DkimKeyFiles::FindForDomain(const std::string& root, const std::string& domain,
                                          const PropertyReader& property, FileStamp* stamp) {
    DkimKeyAnswer answer;
    std::string selector, type;
    // These cases return neither key nor error, which callers read as a domain that does not sign.
    if (!IsPlainName(domain) || !property(domain, kSelectorProperty, selector) || selector.empty())
        return answer;
    // The result is not checked, because a type left empty is read as RSA by ParseType.
    property(domain, kTypeProperty, type);
    const std::optional<DkimKey::Type> keyType = ParseType(type);
    if (!keyType) {
        answer.error = "unknown key type '" + type + "'";
        return answer;
    }
    return Load(root, domain, selector, *keyType, stamp);
}

std::optional<DkimKey> DkimKeyFiles::LoadForDomain(const std::string& root, const std::string& domain,
                                                   const PropertyReader& property, std::string& error) {
    DkimKeyAnswer answer = FindForDomain(root, domain, property);
    error = std::move(answer.error);
    return std::move(answer.key);
}

std::string DkimKeyFiles::PublicRecord(const DkimKey& key, std::string& error) {
    // This BIO reads straight from the key's string without copying, so the key must outlive it.
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(key.privateKeyPem.data(), static_cast<int>(key.privateKeyPem.size())));
    Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!pkey) {
        error = "the key file holds no private key";
        return {};
    }
    std::string encoded;
    if (key.type == DkimKey::Type::kEd25519) {
        // RFC 8463 section 4.2: the raw 32-byte public key.
        unsigned char raw[64];
        // The size goes in as the buffer's capacity, 64, and comes back as the key's length, 32
        // for ed25519.
        size_t size = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(pkey.get(), raw, &size) != 1) {
            error = "not an ed25519 key";
            return {};
        }
        encoded = Base64(raw, size);
    } else {
        // RFC 6376 section 3.6.1: the DER SubjectPublicKeyInfo.
        unsigned char* der = nullptr;
        // With a null pointer passed in, OpenSSL allocates the output itself, and it must be
        // released with OPENSSL_free once encoded.
        const int size = i2d_PUBKEY(pkey.get(), &der);
        if (size <= 0) {
            error = "OpenSSL could not encode the public key";
            return {};
        }
        encoded = Base64(der, static_cast<size_t>(size));
        OPENSSL_free(der);
    }
    return "v=DKIM1; k=" + TypeName(key.type) + "; p=" + encoded;
}

}  // namespace tarvex
