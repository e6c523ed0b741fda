// The authentication of one received message, fed line by line as the
// message is written to its file: the header fields pass through it (an
// Authentication-Results field claiming this server's name is held back),
// the message goes on to a DKIM verifier and, for mail leaving with a
// sender of a local domain that has a key, to a DKIM signer, in pieces; at
// the end SPF and DMARC are asked and the fields to put on top of the
// message come out, with the reply when the message is refused.  Every
// line, the envelope and the DNS answers are untrusted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgauth/AuthDns.h"
#include "msgauth/DkimSigner.h"

namespace tarvex {

class DkimVerifier;
class DkimSigner;

struct MessageAuthOptions {
    bool check = false;      // SPF, DKIM and DMARC, and Authentication-Results
    bool sign = false;       // DKIM-sign with the key of the sender's domain
    std::string serverName;  // the authserv-id
    std::string clientAddress;
    std::string helo;
    std::string mailFrom;      // "": the null reverse-path
    bool dmarcReject = false;  // "DmarcReject"
    bool spfReject = false;    // "SpfReject"
    AuthDnsSettings dns;
    // The key of a local domain, if it has one (called at the end of the
    // header, from the session's thread).
    DkimKeyFinder findKey;
};

struct MessageAuthVerdict {
    // Lines to put above the message (and its Received line), in order.
    std::vector<std::string> topLines;
    // The refusal ("550 5.7.1 ...", "451 4.7.0 ...", kKeyUnreadableReply),
    // empty to accept.
    std::string refusal;
    // What was found, for the log.
    std::string summary;
};

class MessageAuthenticator {
  public:
    // A header longer than this is not held any more: it passes through
    // unexamined from there on, and signing and verifying go on with it.
    static constexpr size_t kMaxHeldHeader = 256 * 1024;
    // The reply when the signing key could not be read for a passing fault.
    static constexpr std::string_view kKeyUnreadableReply =
        "451 4.3.0 Signing key unreadable for now, try again later";

    explicit MessageAuthenticator(MessageAuthOptions options);
    ~MessageAuthenticator();
    MessageAuthenticator(const MessageAuthenticator&) = delete;
    MessageAuthenticator& operator=(const MessageAuthenticator&) = delete;

    // One line of the message (no CR LF, dot-stuffing removed).  true: the
    // caller writes the line as it is; false: it writes the lines of
    // `release` instead (header fields are released whole, once the next
    // one starts; none when held back).
    bool OnLine(std::string_view line, std::vector<std::string>& release);
    // The end of the message: the header lines still held go to `release`,
    // then the checks run.
    MessageAuthVerdict Finish(std::vector<std::string>& release);

    // The domain of a From: field's first address ("" when none is found).
    static std::string FromDomain(std::string_view field);

  private:
    void EndField(std::vector<std::string>& release);
    void EndHeader();
    void Feed(std::string_view line);
    void Drain();

    MessageAuthOptions options_;
    std::unique_ptr<AuthDns> dns_;
    std::unique_ptr<DkimVerifier> verifier_;
    std::unique_ptr<DkimSigner> signer_;
    std::string signError_;
    std::string keyUnreadable_;  // a passing fault kept the key from being read
    bool inHeader_ = true;
    std::vector<std::string> field_;  // the header field now being read
    size_t headerBytes_ = 0;
    std::string fromDomain_;
    int fromFields_ = 0;
    std::string pending_;  // bytes not yet handed to the verifier and signer
};

}  // namespace tarvex
