// The streaming DKIM signer over OpenDKIM.
#include "msgauth/DkimSigner.h"

#include <vector>

#include "msgauth/CryptoContext.h"
#include "msgauth/DkimLibrary.h"
#include "msgauth/DkimSignerStock.h"
#include "msgauth/MailNames.h"

namespace tarvex {

// Chooses the key for a message and turns the message's bytes into a DKIM-Signature field.
// SigningKey picks the key, trying the envelope sender's domain only when it differs from the
// From: domain. Start then takes a prepared handle from the stock, Feed is called for each piece
// in order, and Finish ends the message and returns the field. Feed and Finish share status_, so
// the first failure stops further work and is what Finish reports.
DkimKeyAnswer SigningKey(const std::string& fromDomain, const std::string& mailFrom,
                         const DkimKeyFinder& findKey) {
    DkimKeyAnswer answer;
    if (!fromDomain.empty()) answer = findKey(fromDomain);
    if (answer.key || answer.temporary) return answer;
    const std::string senderDomain = DomainOfAddress(mailFrom);
    if (!senderDomain.empty() && senderDomain != fromDomain) {
        DkimKeyAnswer sender = findKey(senderDomain);
        // The From: domain's unusable key is still told when the sender's
        // domain has none either.
        if (sender.key || sender.temporary || answer.error.empty()) answer = std::move(sender);
    }
    return answer;
}

std::unique_ptr<DkimSigner> DkimSigner::Start(const DkimKey& key, std::string& error) {
    DkimSignerStock::Handle handle = DkimSignerStock::Shared().Take(key, error);
    if (!handle.dkim) return nullptr;
    std::unique_ptr<DkimSigner> signer(new DkimSigner);
    signer->dkim_.reset(handle.dkim.release());
    // The signer shares ownership of the PEM text, so it stays in memory as long as the signer
    // does.
    signer->key_ = std::move(handle.pem);
    return signer;
}

std::optional<std::string> DkimSigner::SignText(const DkimKey& key, std::string_view text,
                                                std::string& error) {
    std::unique_ptr<DkimSigner> signer = Start(key, error);
    if (!signer) return std::nullopt;
    // A failure here needs no check, since Finish returns it with its text.
    signer->Feed(text);
    return signer->Finish(error);
}

DkimSigner::~DkimSigner() = default;

bool DkimSigner::Feed(std::string_view bytes) {
    CryptoContext crypto;
    // Empty pieces are dropped here because a chunk of length zero is how Finish tells OpenDKIM
    // that the message has ended.
    if (status_ != DKIM_STAT_OK || bytes.empty()) return status_ == DKIM_STAT_OK;
    status_ =
        dkim_chunk(dkim_.get(), reinterpret_cast<u_char*>(const_cast<char*>(bytes.data())), bytes.size());
    return status_ == DKIM_STAT_OK;
}

std::optional<std::string> DkimSigner::Finish(std::string& error) {
    CryptoContext crypto;
    // The closing chunk must come before dkim_eom, which completes the signature.
    if (status_ == DKIM_STAT_OK) status_ = dkim_chunk(dkim_.get(), nullptr, 0);
    if (status_ == DKIM_STAT_OK) status_ = dkim_eom(dkim_.get(), nullptr);
    if (status_ != DKIM_STAT_OK) {
        const char* detail = dkim_geterror(dkim_.get());
        error = std::string(dkim_getresultstr(status_)) + (detail ? std::string(": ") + detail : "");
        return std::nullopt;
    }
    static constexpr std::string_view kName = "DKIM-Signature: ";
    std::vector<u_char> value(8192);
    // The last argument is the width already used on the first line, 16 for kName, so that folding
    // allows for it.
    const DKIM_STAT got = dkim_getsighdr(dkim_.get(), value.data(), value.size(), kName.size());
    if (got != DKIM_STAT_OK) {
        error = std::string("dkim_getsighdr: ") + dkim_getresultstr(got);
        return std::nullopt;
    }
    // OpenDKIM folds with bare LF; the message file has CR LF.
    std::string field(kName);
    for (const u_char* c = value.data(); *c; ++c) {
        // A CR is added only where none precedes the LF, so "\n\t" becomes "\r\n\t" and an
        // existing CR LF is not doubled.
        if (*c == '\n' && (field.empty() || field.back() != '\r')) field += '\r';
        field += static_cast<char>(*c);
    }
    return field;
}

}  // namespace tarvex
