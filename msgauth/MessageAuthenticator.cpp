// One message's authentication: the stream, then the checks.
#include "msgauth/MessageAuthenticator.h"

#include <cctype>

#include <fmt/format.h>

#include "msgauth/AuthenticationResults.h"
#include "msgauth/DkimVerifier.h"
#include "msgauth/DmarcChecker.h"
#include "msgauth/MailNames.h"
#include "msgauth/SpfChecker.h"
#include "util/KvString.h"

namespace tarvex {

namespace {

// Bytes gathered before they go to OpenDKIM.
constexpr size_t kFeedBlock = 32768;

}  // namespace

// The resolver is made before the verifier, which keeps a reference to it. With checking off both
// stay null, which Drain allows for and Finish respects by returning before the checks. The signer
// comes later, in EndHeader, once the From: domain is known. The extra 1024 bytes leave room for
// the line that takes pending_ past a full block.
MessageAuthenticator::MessageAuthenticator(MessageAuthOptions options) : options_(std::move(options)) {
    if (options_.check) {
        dns_ = std::make_unique<AuthDns>(options_.dns);
        verifier_ = std::make_unique<DkimVerifier>(*dns_);
    }
    pending_.reserve(kFeedBlock + 1024);
}

MessageAuthenticator::~MessageAuthenticator() = default;

std::string MessageAuthenticator::FromDomain(std::string_view field) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return {};
    std::string value(field.substr(colon + 1));
    // The address in angle brackets, else the whole value; comments and
    // quoted display names are skipped.
    std::string plain;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // quoted text.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (depth > 0) {
            if (c == '(') ++depth;
            if (c == ')') --depth;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '(')
            ++depth;
        else
            plain += c;
    }
    const size_t open = plain.find('<');
    std::string address = plain;
    if (open != std::string::npos) {
        const size_t close = plain.find('>', open);
        // An unclosed '<' takes the rest of the value.
        address = plain.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    } else {
        const size_t comma = address.find(',');
        if (comma != std::string::npos) address.resize(comma);
    }
    while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.pop_back();
    std::string domain = DomainOfAddress(address);
    // The domain later goes into DNS names and into the text of SMTP replies, so any other byte
    // makes the whole domain count as absent.
    for (char c : domain)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return {};
    return domain;
}

void MessageAuthenticator::Feed(std::string_view line) {
    pending_.append(line);
    pending_ += "\r\n";
    // During the header the bytes only pile up, whatever their size: the signer does not exist
    // until EndHeader and must receive the message from its first byte.
    if (!inHeader_ && pending_.size() >= kFeedBlock) Drain();
}

// Verifier and signer get the same bytes in the same order; either may be absent. Clearing
// pending_ afterwards keeps a block from being fed twice.
void MessageAuthenticator::Drain() {
    if (pending_.empty()) return;
    if (verifier_) verifier_->Feed(pending_);
    if (signer_) signer_->Feed(pending_);
    pending_.clear();
}

// Ends the field held in field_ and moves its lines to release, unless it is dropped. The lines
// are joined again with CR LF because a folded field must be read as a whole. Does nothing when no
// field is held, as before the first one.
void MessageAuthenticator::EndField(std::vector<std::string>& release) {
    if (field_.empty()) return;
    std::string joined;
    for (const std::string& line : field_) {
        if (!joined.empty()) joined += "\r\n";
        joined += line;
    }
    if (field_.front().size() >= 5 && EqualsNoCase(std::string_view(field_.front()).substr(0, 5), "from:")) {
        // Counted as well as read: with two From: fields fromDomain_ is the last one's, and Finish
        // uses the count to skip DMARC.
        ++fromFields_;
        fromDomain_ = FromDomain(joined);
    }
    // A received field that claims this server's name would pass for its own finding, so it is
    // withheld from release. The verifier still sees the message as it came.
    if (AuthenticationResults::ClaimsName(joined, options_.serverName)) {
        field_.clear();
        return;
    }
    for (std::string& line : field_) release.push_back(std::move(line));
    field_.clear();
}

// Looks up the key and starts the signer, and only then drains, so that the signer gets the whole
// held header. A temporary key failure goes to keyUnreadable_, which makes Finish refuse; a
// lasting one goes to signError_, which is only reported in the summary.
void MessageAuthenticator::EndHeader() {
    inHeader_ = false;
    if (options_.sign && options_.findKey) {
        DkimKeyAnswer answer = SigningKey(fromDomain_, options_.mailFrom, options_.findKey);
        if (answer.key)
            signer_ = DkimSigner::Start(*answer.key, signError_);
        else if (answer.temporary)
            keyUnreadable_ = std::move(answer.error);
        else
            signError_ = std::move(answer.error);
    }
    Drain();
}

// True means the caller passes this line on itself, as in the body. False means the line is held,
// and whatever may go out now is in release. With "Subject: a", "\tb" and an empty line, the first
// two are held and the third releases all three.
bool MessageAuthenticator::OnLine(std::string_view line, std::vector<std::string>& release) {
    Feed(line);
    if (!inHeader_) return true;
    if (line.empty()) {
        EndField(release);
        release.emplace_back();
        EndHeader();
        return false;
    }
    // A line starting with a space or tab continues the held field; any other start ends that
    // field first.
    if (line.front() != ' ' && line.front() != '\t') EndField(release);
    field_.emplace_back(line);
    headerBytes_ += line.size() + 2;
    // Bounds the memory a long header can hold. The header counts as ended here, so the key is
    // looked up with the From: domain seen so far.
    if (headerBytes_ > kMaxHeldHeader) {
        EndField(release);
        EndHeader();
    }
    return false;
}

MessageAuthVerdict MessageAuthenticator::Finish(std::vector<std::string>& release) {
    MessageAuthVerdict verdict;
    // A message may end without the empty line after its header; the last field is then still held
    // and the signer not yet started.
    if (inHeader_) {
        EndField(release);
        EndHeader();
    }
    // Hands over the last block, usually short of kFeedBlock, which must happen before the signer
    // and verifier finish.
    Drain();
    if (!keyUnreadable_.empty()) {
        // Not sent unsigned for a fault that may pass: the client tries again.
        verdict.summary = "DKIM key unreadable: " + keyUnreadable_;
        verdict.refusal = std::string(kKeyUnreadableReply);
        return verdict;
    }
    if (signer_) {
        std::string error;
        std::optional<std::string> field = signer_->Finish(error);
        if (field) {
            // The signature goes in first, so it stands above the authentication results added
            // further down.
            verdict.topLines = FieldLines(*field);
            verdict.summary = "DKIM signed.";
        } else {
            verdict.summary = "DKIM signing failed: " + error;
        }
    } else if (!signError_.empty()) {
        verdict.summary = "DKIM signing failed: " + signError_;
    }
    if (!options_.check) return verdict;

    SpfChecker spfChecker(*dns_);
    const SpfOutcome spf = spfChecker.Check(options_.clientAddress, options_.helo, options_.mailFrom);
    // Must come before the DMARC check, which aligns these results with the From: domain.
    const std::vector<DkimResult> dkim = verifier_->Finish();
    // RFC 7489 section 6.6.1: a message without exactly one From: domain
    // gets no DMARC result.
    DmarcOutcome dmarc;
    if (fromFields_ == 1 && !fromDomain_.empty()) {
        DmarcChecker dmarcChecker(*dns_);
        dmarc = dmarcChecker.Check(options_.clientAddress, fromDomain_, spf, dkim);
    }
    for (std::string& line :
         AuthenticationResults::Build(options_.serverName, spf, options_.mailFrom, dkim, dmarc))
        verdict.topLines.push_back(std::move(line));

    // A signature whose key could not be fetched might have passed, so a DMARC failure beside it
    // is not final.
    bool dkimTemporary = false;
    for (const DkimResult& signature : dkim) dkimTemporary |= signature.result == "temperror";
    // Reads for example "DKIM signed. spf=pass dkim=none dmarc=fail (p=reject)". Of several
    // signatures only the first one's result is shown.
    verdict.summary += fmt::format("{}spf={} dkim={} dmarc={}{}", verdict.summary.empty() ? "" : " ",
                                   spf.result, dkim.empty() ? "none" : dkim.front().result, dmarc.result,
                                   dmarc.policy.empty() ? "" : " (p=" + dmarc.policy + ")");
    // A missing answer never refuses for good: it asks the client to come
    // back, and only where the setting would refuse.
    if (options_.dmarcReject) {
        // Tested before the lasting refusal: a fail under p=reject with SPF at temperror gets 451,
        // and the same fail with all answers in gets 550. A fail under quarantine or none refuses
        // nothing here.
        if (dmarc.result == "temperror" || (dmarc.result == "fail" && dmarc.policy == "reject" &&
                                            (dkimTemporary || spf.result == "temperror"))) {
            verdict.refusal =
                "451 4.7.0 DNS answer missing for the DMARC policy of " + dmarc.domain + ", try later";
            return verdict;
        }
        if (dmarc.result == "fail" && dmarc.policy == "reject") {
            verdict.refusal = "550 5.7.1 Rejected by DMARC policy of " + dmarc.domain;
            return verdict;
        }
    }
    // Reached when DMARC did not refuse, and independent of it: an SPF fail is refused even where
    // DMARC passed by DKIM. A softfail goes through.
    if (options_.spfReject) {
        if (spf.result == "temperror") {
            verdict.refusal =
                "451 4.7.0 DNS answer missing for the SPF policy of " + spf.domain + ", try later";
        } else if (spf.result == "fail") {
            verdict.refusal = "550 5.7.1 Rejected by SPF policy of " + spf.domain;
        }
    }
    return verdict;
}

}  // namespace tarvex
