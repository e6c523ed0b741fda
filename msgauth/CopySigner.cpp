// Signing a stored message's copy.
#include "msgauth/CopySigner.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "msgauth/AuthenticationResults.h"
#include "msgauth/MailNames.h"
#include "msgauth/MessageAuthenticator.h"
#include "platform/ResourceErrors.h"
#include "util/KvString.h"

namespace tarvex {

namespace {

// Decides whether the copy of a stored message still needs a DKIM signature and, if so, makes one.
// Lines scans the header fields for a reason to stop, asks SigningKey for a key, uses SignedBy to
// look for that domain's signature, and then streams the text from the descriptor through a
// DkimSigner. The cheap checks come first, so a message that needs no signature costs no read of
// its text.
bool HasName(const std::string& field, std::string_view name) {
    return field.size() > name.size() && EqualsNoCase(std::string_view(field).substr(0, name.size()), name);
}

}  // namespace

bool CopySigner::SignedBy(const std::string& field, const std::string& domain) {
    if (!HasName(field, "dkim-signature:")) return false;
    // RFC 6376 section 3.2: tag=value pairs separated by ';', with folding
    // white space anywhere between them.
    std::string compact;
    // Folding may split a value, so white space goes before the tags are cut: "d=exam\r\n ple.org"
    // becomes "d=example.org".
    for (char c : field.substr(field.find(':') + 1))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    size_t at = 0;
    while (at < compact.size()) {
        size_t end = compact.find(';', at);
        if (end == std::string::npos) end = compact.size();
        const std::string tag = compact.substr(at, end - at);
        // The prefix must open the tag, so "bh=" cannot pass for "d=", and an empty "d=" names no
        // domain.
        if (tag.size() > 2 && tag.compare(0, 2, "d=") == 0 && LowerName(tag.substr(2)) == LowerName(domain))
            return true;
        at = end + 1;
    }
    return false;
}

std::optional<std::vector<std::string>> CopySigner::Lines(const std::vector<std::string>& fields,
                                                          const std::string& mailFrom,
                                                          const std::string& serverName, int fd,
                                                          uint64_t offset, const KeyFinder& findKey,
                                                          std::string& error) {
    error.clear();
    std::string fromDomain;
    for (const std::string& field : fields) {
        if (AuthenticationResults::ClaimsName(field, serverName)) return std::vector<std::string>{};
        // The first From: field that yields a domain decides; later ones are not parsed.
        if (fromDomain.empty() && HasName(field, "from:"))
            fromDomain = MessageAuthenticator::FromDomain(field);
    }
    DkimKeyAnswer answer = SigningKey(fromDomain, mailFrom, findKey);
    if (!answer.key) {
        error = std::move(answer.error);
        if (answer.temporary) return std::nullopt;
        return std::vector<std::string>{};
    }
    const DkimKey& key = *answer.key;
    // This check has to follow the key look-up, since the signing domain may be the envelope
    // sender's instead of the From: one.
    for (const std::string& field : fields)
        if (SignedBy(field, key.domain)) return std::vector<std::string>{};

    std::unique_ptr<DkimSigner> signer = DkimSigner::Start(key, error);
    if (!signer) return std::vector<std::string>{};
    std::vector<char> block(65536);
    // pread takes its own position, so the descriptor's file offset is neither used nor moved.
    for (off_t position = static_cast<off_t>(offset);;) {
        const ssize_t n = ::pread(fd, block.data(), block.size(), position);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved at once, because building the error text may change it.
            const int code = errno;
            error = std::string("reading the message: ") + std::strerror(code);
            if (IsTemporaryError(code)) return std::nullopt;
            return std::vector<std::string>{};
        }
        if (n == 0) break;
        // The result can be ignored: a failed signer stays failed and Finish reports it.
        signer->Feed(std::string_view(block.data(), static_cast<size_t>(n)));
        position += n;
    }
    std::optional<std::string> field = signer->Finish(error);
    if (!field) return std::vector<std::string>{};
    return FieldLines(*field);
}

}  // namespace tarvex
