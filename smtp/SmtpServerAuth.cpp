// STARTTLS and AUTH of the server session.  See smtp/SmtpServerAuth.h.
#include "smtp/SmtpServerAuth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "util/KvString.h"

namespace tarvex {

namespace {

// Decides the answers to STARTTLS, AUTH and the lines of a login exchange, and whether a MAIL
// sender is acceptable. Each handler returns an Outcome with the reply, log lines and flags such
// as startTls and hangUp, and leaves acting on them to the caller. OnAuth starts an exchange and
// records in step_ what the next line means; OnExchangeLine consumes that step and ends in a
// password or digest check. These finish in Succeeded, Failed or Unavailable. OnTlsStarted has to
// follow a completed handshake, since the mechanisms offered depend on TLS.
constexpr std::string_view kMechanisms[] = {"PLAIN", "LOGIN", "CRAM-MD5"};

// A user name for the log: printable, bounded.
std::string Printable(std::string_view text) {
    // Control characters become "?", so a name with line breaks cannot forge further log lines.
    // The cut is at 128 bytes, and bytes above 127 pass unchanged.
    std::string out;
    for (char c : text.substr(0, 128)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out;
}

}  // namespace

// Keeps the mechanism and drops what follows it, which may be an initial response holding a
// password. "AUTH PLAIN abc" becomes "AUTH PLAIN (credentials not logged)"; "AUTH LOGIN" has no
// second blank and is returned whole.
std::string SmtpServerAuth::LoggableCommand(std::string_view line) {
    if (line.size() < 5 || !EqualsNoCase(line.substr(0, 5), "AUTH ")) return std::string(line);
    const size_t space = line.find(' ', 5);
    if (space == std::string_view::npos) return std::string(line);
    return std::string(line.substr(0, space)) + " (credentials not logged)";
}

SmtpServerAuth::SmtpServerAuth(SmtpAuthPolicy& policy, SmtpAuthSettings settings, std::string host,
                               std::string clientAddress)
    : policy_(policy),
      settings_(settings),
      host_(std::move(host)),
      clientAddress_(std::move(clientAddress)) {}

bool SmtpServerAuth::Offered(std::string_view mechanism) const {
    // RFC 4954 section 4: passwords only over TLS; CRAM-MD5 sends none, so
    // "AuthWithoutTls" may offer it in the clear.
    return IsTls() || (settings_.authWithoutTls && mechanism == "CRAM-MD5");
}

// With TLS offered but not started and authWithoutTls set, this gives "STARTTLS" and "AUTH
// CRAM-MD5". Under TLS, STARTTLS disappears and the AUTH line names all three mechanisms.
std::vector<std::string> SmtpServerAuth::EhloKeywords() const {
    std::vector<std::string> keywords;
    if (settings_.tlsOffered && !IsTls()) keywords.emplace_back("STARTTLS");
    std::string auth;
    // Uses the same test as OnAuth, so what is announced and what is accepted cannot drift apart.
    for (std::string_view mechanism : kMechanisms)
        if (Offered(mechanism)) auth.append(" ").append(mechanism);
    if (!auth.empty()) keywords.push_back("AUTH" + auth);
    return keywords;
}

SmtpServerAuth::Outcome SmtpServerAuth::Reply(int replyId) const {
    Outcome outcome;
    outcome.reply = SmtpReplyText(replyId, host_);
    return outcome;
}

// Only announces the handshake. The reply has to go out in the clear first; the caller then runs
// the handshake and reports it through OnTlsStarted.
SmtpServerAuth::Outcome SmtpServerAuth::OnStartTls(const SmtpCommand& command, bool /*inTransaction*/) {
    if (!command.argument.empty()) return Reply(kReplyParameterError);
    if (IsTls()) return Reply(kReplyBadSequence);
    if (!settings_.tlsOffered) return Reply(kReplyNotImplemented);
    Outcome outcome = Reply(kReplyReadyForTls);
    outcome.startTls = true;
    outcome.log.push_back("STARTTLS");
    return outcome;
}

// The failure count is not touched, so a handshake does not give a client new login attempts.
void SmtpServerAuth::OnTlsStarted(std::string description) {
    tls_ = std::move(description);
    // RFC 3207 section 4.2: nothing known before the handshake is kept.
    step_ = Step::kNone;
    domain_.clear();
    account_.clear();
}

SmtpServerAuth::Outcome SmtpServerAuth::OnAuth(const SmtpCommand& command, bool inTransaction) {
    // RFC 4954 section 4: not after a login, not within a transaction.
    if (IsAuthenticated() || inTransaction) return Reply(kReplyBadSequence);
    const std::string& argument = command.argument;
    const size_t space = argument.find(' ');
    // Without a blank, space is npos and substr returns the whole argument.
    std::string mechanism = argument.substr(0, space);
    for (char& c : mechanism) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool hasInitial = space != std::string::npos;
    const std::string initial = hasInitial ? argument.substr(space + 1) : std::string();
    bool known = false;
    for (std::string_view name : kMechanisms) known = known || name == mechanism;
    // Tested before Offered, so an unknown name gets 504 and a known one that needs TLS gets 538.
    if (!known) return Reply(mechanism.empty() ? kReplyParameterError : kReplyAuthBadMechanism);
    if (!Offered(mechanism)) return Reply(kReplyAuthNeedsTls);
    // Kept for the log lines written when the exchange ends.
    mechanism_ = mechanism;
    std::string decoded;
    if (mechanism == "CRAM-MD5") {
        // The server speaks first in CRAM-MD5, so there is nothing yet that an initial response
        // could answer.
        if (hasInitial) return Reply(kReplyParameterError);
        unsigned char random[8];
        // Without random bytes the challenge would be predictable, so the login is refused with a
        // local error and no step is set.
        if (RAND_bytes(random, sizeof random) != 1) return Reply(kReplyLocalError);
        uint64_t number = 0;
        for (unsigned char b : random) number = number << 8 | b;
        // Stored in plain form because CheckCram computes the digest over this text, while the
        // client receives it in base64.
        challenge_ = fmt::format("<{}.{}@{}>", number, std::time(nullptr), host_);
        step_ = Step::kCram;
        return Challenge(EncodeBase64(challenge_));
    }
    // A lone "=" stands for an empty initial response (RFC 4954); it is not decoded and leaves
    // `decoded` empty.
    if (hasInitial && initial != "=" && !DecodeBase64(initial, decoded)) return Reply(kReplyAuthBadEncoding);
    if (mechanism == "PLAIN") {
        if (hasInitial) return CheckPlain(decoded);
        step_ = Step::kPlain;
        return Challenge("");
    }
    if (hasInitial) {
        // An initial response to LOGIN is the user name, so the exchange goes straight to the
        // password.
        loginUser_ = decoded;
        step_ = Step::kLoginPassword;
        return Challenge(EncodeBase64("Password:"));
    }
    step_ = Step::kLoginUser;
    return Challenge(EncodeBase64("Username:"));
}

// The blank after 334 stays even when the text is empty, as for PLAIN. The caller sets step_
// itself.
SmtpServerAuth::Outcome SmtpServerAuth::Challenge(std::string_view text) {
    Outcome outcome;
    outcome.reply = fmt::format("334 {}", text);
    return outcome;
}

SmtpServerAuth::Outcome SmtpServerAuth::OnExchangeLine(std::string_view line) {
    const Step step = step_;
    // Cleared before anything can return, so a cancelled, undecodable or finished exchange leaves
    // no step open. Only the LOGIN user name sets a new one.
    step_ = Step::kNone;
    // RFC 4954 section 4: "*" cancels the exchange.
    if (line == "*") return Reply(kReplyAuthCancelled);
    std::string decoded;
    if (line != "=" && !DecodeBase64(line, decoded)) return Reply(kReplyAuthBadEncoding);
    switch (step) {
        case Step::kPlain:
            return CheckPlain(decoded);
        case Step::kLoginUser:
            loginUser_ = decoded;
            // The user name is not judged here; CheckPassword examines it together with the
            // password.
            step_ = Step::kLoginPassword;
            return Challenge(EncodeBase64("Password:"));
        case Step::kLoginPassword:
            return CheckPassword(loginUser_, decoded);
        case Step::kCram:
            return CheckCram(decoded);
        default:
            // Reached when a line arrives while no exchange is open.
            return Reply(kReplyBadSequence);
    }
}

SmtpServerAuth::Outcome SmtpServerAuth::CheckPlain(const std::string& decoded) {
    // RFC 4616: [authzid] NUL authcid NUL passwd.
    const size_t first = decoded.find('\0');
    // If the first NUL is missing, npos is passed on, so the one test below covers both missing
    // separators.
    const size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
    if (second == std::string::npos) return Failed({});
    const std::string authzid = decoded.substr(0, first);
    // For NUL "bob" NUL "pw" the separators are at 0 and 4: authzid is empty, the user is
    // substr(1, 3) and the password substr(5).
    const std::string user = decoded.substr(first + 1, second - first - 1);
    // Acting for another user is not offered.
    if (!authzid.empty() && authzid != user) return Failed(user);
    return CheckPassword(user, decoded.substr(second + 1));
}

SmtpServerAuth::Outcome SmtpServerAuth::CheckPassword(const std::string& user, const std::string& password) {
    std::string domain, account;
    // An empty user or password fails without asking the policy. An unresolved name gets the same
    // reply as a wrong password, so the reply does not tell which accounts exist.
    if (user.empty() || password.empty() || !policy_.ResolveLogin(user, domain, account)) return Failed(user);
    switch (policy_.VerifyPassword(domain, account, password)) {
        case SmtpLoginCheck::kValid:
            return Succeeded(domain, account, user);
        case SmtpLoginCheck::kUnavailable:
            return Unavailable(user);
        case SmtpLoginCheck::kInvalid:
            break;
    }
    return Failed(user);
}

SmtpServerAuth::Outcome SmtpServerAuth::CheckCram(const std::string& decoded) {
    // RFC 2195: user SP hex digest.
    const size_t space = decoded.rfind(' ');
    if (space == std::string::npos) return Failed({});
    const std::string user = decoded.substr(0, space);
    std::string digest = decoded.substr(space + 1);
    // Hex digits may arrive in either case, but the comparison below is bytewise.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string domain, account, secret;
    if (!policy_.ResolveLogin(user, domain, account)) return Failed(user);
    const SmtpLoginCheck found = policy_.GetCramSecret(domain, account, secret);
    if (found == SmtpLoginCheck::kUnavailable) return Unavailable(user);
    if (found != SmtpLoginCheck::kValid) return Failed(user);
    const std::string expected = CramMd5Digest(secret, challenge_);
    // An empty expected digest is a failure, so an empty answer cannot match it. The sizes must be
    // equal before CRYPTO_memcmp, which reads the same length from both; its running time does not
    // depend on where they differ.
    if (expected.empty() || expected.size() != digest.size() ||
        CRYPTO_memcmp(expected.data(), digest.data(), digest.size()) != 0)
        return Failed(user);
    return Succeeded(domain, account, user);
}

SmtpServerAuth::Outcome SmtpServerAuth::Succeeded(const std::string& domain, const std::string& account,
                                                  const std::string& user) {
    domain_ = domain;
    account_ = account;
    // The count covers consecutive failures, so a success starts it again.
    failures_ = 0;
    policy_.NoteLoginSuccess(clientAddress_);
    Outcome outcome = Reply(kReplyAuthOk);
    outcome.log.push_back(fmt::format("AUTH {}: authenticated as '{}' (user name '{}').", mechanism_,
                                      GetLogin(), Printable(user)));
    return outcome;
}

// Common end of every refused login. The policy is told the client address and returns the delay
// to put before the reply.
SmtpServerAuth::Outcome SmtpServerAuth::Failed(const std::string& user) {
    ++failures_;
    Outcome outcome = Reply(kReplyAuthFailed);
    outcome.delayMs = policy_.NoteLoginFailure(clientAddress_);
    outcome.warn = true;
    outcome.log.push_back(fmt::format("AUTH {}: authentication failed for user name '{}' from {} ({} of {}).",
                                      mechanism_, Printable(user), clientAddress_, failures_, kMaxFailures));
    // The failure just counted is included: the one that reaches kMaxFailures still gets its reply
    // and asks for the hang-up.
    outcome.hangUp = failures_ >= kMaxFailures;
    return outcome;
}

// RFC 4954 section 6: a check the store cannot make now is a temporary
// failure; it is not counted against the client.
SmtpServerAuth::Outcome SmtpServerAuth::Unavailable(const std::string& user) {
    Outcome outcome = Reply(kReplyAuthUnavailable);
    outcome.warn = true;
    outcome.log.push_back(fmt::format("AUTH {}: the store could not check user name '{}' from {} now.",
                                      mechanism_, Printable(user), clientAddress_));
    return outcome;
}

// No value means the sender is accepted; otherwise the string is the reply to send. Ownership is
// checked only for a logged-in client, and only when senderMustMatch is set.
std::optional<std::string> SmtpServerAuth::CheckMail(const std::string& address) {
    if (!IsAuthenticated()) {
        if (settings_.authRequired) return SmtpReplyText(kReplyAuthRequired, host_);
        return std::nullopt;
    }
    // The null reverse-path claims nobody's address.
    if (!settings_.senderMustMatch || address.empty()) return std::nullopt;
    if (policy_.OwnsAddress(domain_, account_, address)) return std::nullopt;
    return SmtpReplyText(kReplySenderNotOwned, host_);
}

std::string SmtpServerAuth::ReceivedProtocol() const {
    // RFC 3848; the login itself is not written into the header.
    if (IsTls()) return fmt::format("{} ({})", IsAuthenticated() ? "ESMTPSA" : "ESMTPS", tls_);
    if (IsAuthenticated()) return "ESMTPA";
    return "SMTP";
}

}  // namespace tarvex
