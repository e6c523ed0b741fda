// The server session's state machine.
#include "smtp/SmtpServerSession.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/MxExceptions.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "platform/ResourceErrors.h"
#include "util/KvIpv4.h"
#include "util/KvString.h"

namespace tarvex {

namespace {

// Whether the exception being handled says the disk (or the quota) is full.
bool StorageIsFull() {
    try {
        throw;
    } catch (const MxExceptions& e) {
        return IsStorageFull(e.GetSystemError());
    } catch (...) {
        return false;
    }
}

// The common form of a reason for an exception while the message is stored.
std::string ExceptionReason() {
    try {
        throw;
    } catch (const MxExceptions& e) {
        return "System error: " + e.GetReportText();
    } catch (...) {
        return "Unhandled exception.";
    }
}

// RFC 5321 section 4.5.3.1.3.
constexpr size_t kMaxPathLength = 256;

// The bytes of one envelope line of the message file.
size_t EnvelopeLineBytes(std::string_view prefix, const std::string& address) {
    return prefix.size() + address.size() + 2;
}

std::string_view WaitingFor(int state) {
    switch (state) {
        case SmtpServerSession::kWaitHelo:
            return "HELO: ";
        case SmtpServerSession::kWaitMail:
            return "MAIL FROM: ";
        default:
            return "RCPT TO: ";
    }
}

}  // namespace

SmtpServerSession::SmtpServerSession(SmtpServerPolicy& policy, SmtpServerSettings settings,
                                     int connectionNumber, std::string peerAddress, std::string localAddress)
    : policy_(policy),
      settings_(settings),
      connectionNumber_(connectionNumber),
      peerAddress_(std::move(peerAddress)),
      localAddress_(std::move(localAddress)),
      transfer_("received"),
      auth_(policy_, settings_.auth, policy_.GetPresentedHostName(localAddress_), peerAddress_) {
    host_ = policy_.GetPresentedHostName(localAddress_);
    // A client that skips HELO (RSET first) is known by its address.
    peerName_ = "[" + peerAddress_ + "]";
}

SmtpServerSession::~SmtpServerSession() {
    DropMessage();
    WriteLog();
}

void SmtpServerSession::Log(MxLogClass logClass, int level, std::string_view text) {
    if (policy_.WillLog(logClass, level))
        pendingLog_.push_back({logClass, level, fmt::format("{:04x}: {}", connectionNumber_, text)});
}

void SmtpServerSession::WriteLog() {
    for (const LogLine& line : pendingLog_) policy_.Log(line.logClass, line.level, line.text);
    pendingLog_.clear();
}

std::string SmtpServerSession::ReplyText(int replyId, std::string_view argument) const {
    return SmtpReplyText(replyId, host_, argument, settings_.esmtpExtensions);
}

std::vector<std::string> SmtpServerSession::EhloKeywords() const {
    // RFC 1870: SIZE with the limit (0: none); RFC 2920, RFC 6152, RFC 2034.
    return {fmt::format("SIZE {}", settings_.maxMessageSize), "PIPELINING", "8BITMIME",
            "ENHANCEDSTATUSCODES"};
}

void SmtpServerSession::EnterState(int state) {
    if (state_ == state) return;
    SmtpLogTrace(5, fmt::format("State {} -> {}", state_, state));
    state_ = state;
}

std::string SmtpServerSession::Sending(std::string reply) {
    if (policy_.WillLog(MxLogClass::Trace, 5)) sending_ = reply;
    return reply;
}

std::string SmtpServerSession::Greeting() {
    std::string reply = ReplyText(settings_.esmtp ? kReplyEsmtpGreeting : kReplyGreeting);
    replyState_ = kGreeting;
    EnterState(kWaitHelo);
    return Sending(std::move(reply));
}

std::string SmtpServerSession::TimedOut() {
    EnterState(kHangUp);
    return Sending(ReplyText(kReplyDataTimeout));
}

void SmtpServerSession::OnSendFailed(std::string_view error) {
    sending_.clear();
    std::string_view stage = "Unable to send response to RCPT or DATA: ";
    if (replyState_ == kGreeting)
        stage = "Unable to send HELO: ";
    else if (replyState_ == kWaitHelo)
        stage = "Unable to send response to HELO: ";
    else if (replyState_ == kWaitMail)
        stage = "Unable to send response to FROM: ";
    SmtpLogTrace(2, std::string(stage) + std::string(error));
    EnterState(kHangUp);
    WriteLog();
}

void SmtpServerSession::AfterReply() {
    if (!sending_.empty()) SmtpLogTrace(5, "Out: " + std::exchange(sending_, {}));
    if (replyState_ == kGreeting) SmtpLogTrace(2, "Greeting sent.");
    WriteLog();
    if (state_ == kWaitHelo) PeerNameFound();
}

const std::string& SmtpServerSession::PeerNameFound() {
    if (!reverseName_) reverseName_ = policy_.ReverseLookup(peerAddress_);
    return *reverseName_;
}

std::string SmtpServerSession::ShutDown() {
    DropMessage();
    EnterState(kClosed);
    std::string reply = ReplyText(kReplyShuttingDown);
    if (policy_.WillLog(MxLogClass::Trace, 5)) SmtpLogTrace(5, "Out: " + reply);
    WriteLog();
    return reply;
}

void SmtpServerSession::OnTlsStarted(std::string description) {
    SmtpLogTrace(2, "TLS started: " + description);
    auth_.OnTlsStarted(std::move(description));
    DropMessage();
    ehloUsed_ = false;
    if (state_ != kGreeting) EnterState(kWaitHelo);
}

void SmtpServerSession::OnTlsFailed(const std::string& reason) {
    SmtpLogTrace(2, "TLS handshake failed: " + reason);
    WriteLog();
}

SmtpServerSession::Reply SmtpServerSession::Apply(SmtpServerAuth::Outcome outcome) {
    for (const std::string& line : outcome.log) outcome.warn ? Warn(1, line) : SmtpLogTrace(2, line);
    replyDelayMs_ = outcome.delayMs;
    tlsRequested_ = outcome.startTls;
    if (outcome.hangUp) EnterState(kHangUp);
    return std::move(outcome.reply);
}

std::optional<std::string> SmtpServerSession::OnLine(std::string_view line, SmtpLineEnd end) {
    Reply reply;
    replyState_ = state_;
    // A line of a SASL exchange carries credentials: it is never logged.
    if (auth_.InExchange()) {
        reply = Apply(auth_.OnExchangeLine(end == SmtpLineEnd::TooLong ? "*" : line));
        return reply ? Sending(std::move(*reply)) : reply;
    }
    switch (state_) {
        case kWaitHelo:
        case kWaitMail:
        case kWaitRcpt:
            // Written at once: the module's own lines about the command
            // (relay checks) come after it.
            if (policy_.WillLog(MxLogClass::Trace, 5)) {
                SmtpLogTrace(5, "In : " + SmtpServerAuth::LoggableCommand(line));
                WriteLog();
            }
            reply = OnCommand(line, end);
            break;
        case kData:
            reply = OnDataLine(line, end);
            break;
        default:
            break;
    }
    // A line too long to keep has failed its message already; the "." right
    // after it must still end that message, or a client that sent CR LF
    // would wait for a reply that never comes.
    lastEnd_ = end == SmtpLineEnd::TooLong ? SmtpLineEnd::CrLf : end;
    if (!reply) {
        WriteLog();
        return reply;
    }
    return Sending(std::move(*reply));
}

SmtpServerSession::Reply SmtpServerSession::Refuse(int replyId, const std::string& error,
                                                   std::string_view argument) {
    if (!error.empty()) SmtpLogTrace(2, error);
    return ReplyText(replyId, argument);
}

void SmtpServerSession::DropMessage() {
    if (!message_) return;
    try {
        message_->deleteMessageFile();
    } catch (...) {
        const std::string reason = ExceptionReason();
        Log(MxLogClass::Error, 0,
            reason == "Unhandled exception." ? std::string("Unhandled exception initializing system.")
                                             : reason);
        SmtpLogTrace(4, "Did not deleting incoming file fully.");
    }
    message_.reset();
    msgAuth_.reset();
}

void SmtpServerSession::FailOnException(std::string_view stage) {
    failReply_ = StorageIsFull() ? kReplyNoStorage : kReplyLocalError;
    receiveError_ = std::string(stage) + ExceptionReason();
}

SmtpServerSession::Reply SmtpServerSession::OnCommand(std::string_view line, SmtpLineEnd end) {
    if (end == SmtpLineEnd::TooLong) return Refuse(kReplyLineTooLong, "Command line too long.");
    SmtpCommand command;
    std::string error;
    if (!ParseCommand(line, command, error)) {
        SmtpLogTrace(4, "Error extracting command from response:" + error);
        return Refuse(kReplySyntaxError,
                      fmt::format("Error extracting command waiting for {}{}", WaitingFor(state_), error));
    }
    switch (command.code) {
        case kSmtpNoop:
            SmtpLogTrace(2, "NOOP");
            return ReplyText(kReplyOk);
        case kSmtpQuit:
            SmtpLogTrace(2, "QUIT");
            EnterState(kHangUp);
            return ReplyText(kReplyClosing);
        case kSmtpRset:
            DropMessage();
            SmtpLogTrace(2, "RSET");
            EnterState(kWaitMail);
            return ReplyText(kReplyOk);
        case kSmtpEtrn:
        case kSmtpTurn:
        case kSmtpHelp:
        case kSmtpSend:
        case kSmtpSoml:
        case kSmtpSaml:
        case kSmtpExpn:
        case kSmtpVrfy:
            return ReplyText(kReplyNotImplemented);
        case kSmtpStartTls:
            return Apply(auth_.OnStartTls(command, state_ == kWaitRcpt));
        case kSmtpAuth:
            if (state_ == kWaitHelo || !ehloUsed_) return Refuse(kReplyBadSequence, "AUTH before EHLO.");
            return Apply(auth_.OnAuth(command, state_ == kWaitRcpt));
        default:
            break;
    }
    const std::string_view name = GetCommandName(command.code);
    switch (state_) {
        case kWaitHelo:
            if (command.code == kSmtpHelo || command.code == kSmtpEhlo) return OnHelo(command);
            return Refuse(kReplyBadSequence,
                          fmt::format("Did not expect command '{}' waiting for HELO.", name));
        case kWaitMail:
            if (command.code == kSmtpMail) return OnMail(command);
            return Refuse(kReplyBadSequence,
                          fmt::format("Did not expect command '{}' waiting for MAIL FROM.", name));
        default:
            if (command.code == kSmtpRcpt) return OnRcpt(command);
            if (command.code == kSmtpData) return OnData();
            return Refuse(kReplyBadSequence,
                          fmt::format("Did not expect command '{}' waiting for RCPT TO or DATA.", name));
    }
}

SmtpServerSession::Reply SmtpServerSession::OnHelo(const SmtpCommand& command) {
    ehloUsed_ = command.code == kSmtpEhlo;
    const std::string& argument = command.argument;
    if (argument.empty()) return Refuse(kReplyParameterError, "Expected a node name, not ''.");
    if (argument.find_first_of(" \t") != std::string::npos)
        return Refuse(kReplyParameterError, fmt::format("Expected a single node name, not '{}'.", argument));
    // RFC 5321 section 4.1.3: a client without a name of its own greets
    // with its address literal, "[192.0.2.1]".
    std::string error;
    std::string literal = argument;
    const bool isLiteral = !literal.empty() && literal.front() == '[';
    const bool valid =
        isLiteral ? UnbracketDomainLiteral(literal, error) : policy_.VerifyHostName(argument, error);
    if (!valid) return Refuse(kReplyParameterError, fmt::format("Expected a node name, not '{}'.", argument));

    std::string found = PeerNameFound();
    if (!found.empty()) {
        if (found.find('.') == std::string::npos && !EqualsNoCase(found, "localhost")) {
            const size_t dot = host_.find('.');
            if (dot != std::string::npos) found += host_.substr(dot);
        }
        peerName_ = found;
        if (!EqualsNoCase(peerName_, argument))
            Warn(1,
                 fmt::format("Node name of '{}' is different than reported name of '{}'. Assuming found name "
                             "over reported name.",
                             peerName_, argument));
    } else {
        peerName_ = "[" + peerAddress_ + "]";
        Warn(1, fmt::format("No reverse DNS entry for node '{}', assuming ip address.", peerAddress_));
    }
    heloName_ = argument;
    SmtpLogTrace(2, (ehloUsed_ ? "EHLO " : "HELO ") + peerName_);
    EnterState(kWaitMail);
    if (!ehloUsed_) return ReplyText(kReplyHelo);
    // The extensions, then what TLS and the login offer (STARTTLS, AUTH).
    std::vector<std::string> keywords =
        settings_.esmtpExtensions ? EhloKeywords() : std::vector<std::string>();
    for (std::string& keyword : auth_.EhloKeywords()) keywords.push_back(std::move(keyword));
    return SmtpEhloReply(host_, keywords);
}

std::optional<std::string> SmtpServerSession::ExtractPath(const std::string& argument, Reply& reply,
                                                          std::string& parameters) {
    parameters.clear();
    const size_t start = argument.find_first_not_of(' ');
    const std::string path = start == std::string::npos ? std::string() : argument.substr(start);
    if (path.compare(0, 2, "<>") == 0) {
        parameters = path.substr(2);
        return std::string();
    }
    std::string address, error;
    if (path.empty() || path.front() != '<') {
        address = path;
    } else if (!policy_.ExtractAddress(path, address, parameters, error)) {
        SmtpLogTrace(5, fmt::format("Address string '{}' is not an address: {}", argument, error));
        reply =
            Refuse(kReplyParameterError,
                   fmt::format("Problem extracting an address from the string '{}': {}", argument, error));
        return std::nullopt;
    }
    // RFC 5321 section 4.5.3.1.3: a path, with its angle brackets, has at
    // most 256 characters.
    if (address.size() + 2 > kMaxPathLength) {
        reply = Refuse(kReplyPathTooLong, fmt::format("Path of {} characters refused.", address.size() + 2));
        return std::nullopt;
    }
    return address;
}

SmtpServerSession::Reply SmtpServerSession::CheckMailParameters(const std::string& parameters,
                                                                std::string& bodyType) {
    std::vector<EsmtpParameter> list;
    if (!ParseEsmtpParameters(parameters, list))
        return Refuse(kReplyParameterError, "Badly formed MAIL parameters: " + parameters);
    for (const EsmtpParameter& parameter : list) {
        if (parameter.keyword == "SIZE") {
            // RFC 1870 section 6: a declared size over the limit is refused
            // at MAIL, before the text is sent.
            uint64_t size = 0;
            const char* end = parameter.value.data() + parameter.value.size();
            const auto [at, error] = std::from_chars(parameter.value.data(), end, size);
            if (at != end || parameter.value.empty() ||
                (error != std::errc() && error != std::errc::result_out_of_range))
                return Refuse(kReplyParameterError, "Badly formed SIZE parameter: " + parameter.value);
            if (error == std::errc::result_out_of_range) size = UINT64_MAX;
            if (settings_.maxMessageSize != 0 && size > settings_.maxMessageSize)
                return Refuse(kReplySizeTooBig, fmt::format("Declared size {} over the limit of {} bytes.",
                                                            parameter.value, settings_.maxMessageSize));
        } else if (parameter.keyword == "BODY" &&
                   (EqualsNoCase(parameter.value, "7BIT") || EqualsNoCase(parameter.value, "8BITMIME"))) {
            bodyType = EqualsNoCase(parameter.value, "7BIT") ? "7BIT" : "8BITMIME";
        } else {
            return Refuse(kReplyBadParameter, "Unsupported MAIL parameter: " + parameter.keyword);
        }
    }
    return std::nullopt;
}

SmtpServerSession::Reply SmtpServerSession::OnMail(const SmtpCommand& command) {
    Reply reply;
    std::string parameters;
    std::optional<std::string> address = ExtractPath(command.argument, reply, parameters);
    if (!address) return reply;
    std::string bodyType;
    if (settings_.esmtpExtensions)
        if (Reply refused = CheckMailParameters(parameters, bodyType)) return refused;
    // The null reverse-path (RFC 5321 section 4.5.5) stays "<>" in the
    // envelope; it names no mailbox, so the check below is not asked.
    const bool nullSender = address->empty();
    if (auto refusal = auth_.CheckMail(*address)) {
        SmtpLogTrace(2, fmt::format("MAIL FROM: <{}> refused: {}", *address, *refusal));
        return refusal;
    }
    std::string localPart, domain, error;
    if (!nullSender && !policy_.SplitAddress(*address, localPart, domain, error))
        return Refuse(kReplyParameterError, "Mailbox address badly formed: " + error);
    DropMessage();
    // RFC 5321 section 4.2.5: a message that could not be kept is refused
    // before its data, not answered 250 and lost.
    if (!policy_.HasStorageSpace()) return Refuse(kReplyNoStorage, "Too little room for a new message.");
    try {
        auto message = std::make_unique<MxEvent_HaveNewMessage>();
        message->setStreaming();
        message->setUseTempName();
        message->setMailFrom(nullSender ? std::string(MxEvent_Message::kNullSender) : *address);
        if (!bodyType.empty()) message->setBodyType(bodyType);
        envelopeBytes_ = EnvelopeLineBytes("From: ", message->getMailFrom()) + 2;
        if (!bodyType.empty()) envelopeBytes_ += EnvelopeLineBytes("Body: ", bodyType);
        message_ = std::move(message);
    } catch (...) {
        return Refuse(kReplyLocalError, ExceptionReason());
    }
    envelope_ = {peerAddress_, heloName_, nullSender ? std::string() : *address, false,
                 auth_.IsAuthenticated()};
    SmtpLogTrace(2, "MAIL FROM: <" + *address + ">");
    EnterState(kWaitRcpt);
    return ReplyText(kReplyOk);
}

bool SmtpServerSession::IsBanned() {
    if (!banned_) banned_ = policy_.IsAddressBanned(peerAddress_);
    return *banned_;
}

SmtpServerSession::Reply SmtpServerSession::OnRcpt(const SmtpCommand& command) {
    Reply reply;
    std::string parameters;
    std::optional<std::string> address = ExtractPath(command.argument, reply, parameters);
    if (!address) return reply;
    // "<>" or nothing names no mailbox: the queue would refuse a message
    // for it after its 250.
    if (address->empty()) return Refuse(kReplyParameterError, "Mailbox address badly formed: empty address.");
    if (settings_.esmtpExtensions) {
        // No RCPT parameter is supported (RFC 5321 section 4.1.1.3).
        std::vector<EsmtpParameter> list;
        if (!ParseEsmtpParameters(parameters, list))
            return Refuse(kReplyParameterError, "Badly formed RCPT parameters: " + parameters);
        if (!list.empty())
            return Refuse(kReplyBadParameter, "Unsupported RCPT parameter: " + list[0].keyword);
    }
    std::string localPart, domain, error;
    if (!policy_.SplitAddress(*address, localPart, domain, error))
        return Refuse(kReplyParameterError, "Mailbox address badly formed: " + error);
    const std::optional<bool> known = domain.empty() ? true : policy_.AskLocalDomainIfKnown(domain);
    const bool localDomain = known.value_or(false);
    // A login relays like a trusted client.
    if (!auth_.IsAuthenticated() && !policy_.IsRelayAllowed(domain, peerAddress_)) {
        if (!known) {
            // Neither local nor remote for now: not refused for good, and
            // not taken as a relay attempt.
            return Refuse(kReplyLocalError, "The user database cannot tell whether the domain is local.",
                          "Cannot look the domain up now; try again later.");
        }
        if (localDomain && EqualsNoCase(localPart, "postmaster")) {
            // RFC 5321 section 4.5.1: postmaster is always reachable.
        } else if (IsBanned()) {
            policy_.AddStatistic("RemoteIpBannedAttempt", 1);
            return Refuse(kReplyPolicyRefused, {});
        } else if (!localDomain) {
            policy_.AddStatistic("Unauthenticated Attempt", 1);
            return Refuse(kReplyRelayDenied, {});
        }
    }
    // A recipient that no account takes is refused now, not reported on
    // later to a sender that may be forged.
    if (localDomain && settings_.rejectUnknownRecipients) {
        switch (policy_.LookUpLocalRecipient(localPart, domain)) {
            case SmtpServerPolicy::RecipientLookup::kKnown:
                break;
            case SmtpServerPolicy::RecipientLookup::kUnknown:
                return Refuse(kReplyUserUnknown, "Unknown local recipient <" + *address + ">.");
            case SmtpServerPolicy::RecipientLookup::kFailed:
                return Refuse(kReplyLocalError, "The store could not tell whether <" + *address + "> exists.",
                              "Unable to look up the recipient, try again later.");
        }
    }
    if (message_->getRcptCount() >= settings_.maxRcpts)
        return Refuse(kReplyTooManyRcpts, "Too many recipients.");
    // A message file's envelope must be read back from its first 64 KB: a
    // recipient beyond that goes in another transaction (RFC 5321 section
    // 4.5.3.1.10).
    const size_t line = EnvelopeLineBytes("To: ", *address);
    if (envelopeBytes_ + line > MxEvent_Message::kEnvelopeLimit)
        return Refuse(kReplyEnvelopeFull, "Envelope full: the recipient waits for another transaction.");
    if (!policy_.HasStorageSpace()) return Refuse(kReplyNoStorage, "Too little room for a new message.");
    try {
        message_->addRcptTo(*address, -1);
    } catch (...) {
        return Refuse(kReplyLocalError, ExceptionReason());
    }
    if (!localDomain) envelope_.relayed = true;
    envelopeBytes_ += line;
    SmtpLogTrace(2, "RCPT TO: <" + *address + ">");
    policy_.AddStatistic("StartedReceiving", 1);
    return ReplyText(kReplyOk);
}

SmtpServerSession::Reply SmtpServerSession::OnData() {
    failReply_ = 0;
    receiveError_.clear();
    transfer_.Reset();
    if (message_->getRcptCount() == 0) {
        // The client may send the text, but a message for nobody is not
        // taken (RFC 5321 section 3.3): it would be answered 250 and lost.
        failReply_ = kReplyNoRecipients;
        DropMessage();
        SmtpLogTrace(2, "DATA without a recipient, the message is refused at its end.");
        EnterState(kData);
        return ReplyText(kReplyStartData);
    }
    try {
        message_->addReceivedLine(peerName_, peerAddress_, host_, auth_.ReceivedProtocol());
    } catch (...) {
        // The message fails at its end; the client still sends it.
        FailOnException("while receiving message body: ");
    }
    if (failReply_ == 0) msgAuth_ = policy_.StartMessageAuth(envelope_);
    SmtpLogTrace(2, "DATA");
    EnterState(kData);
    return ReplyText(kReplyStartData);
}

SmtpServerSession::Reply SmtpServerSession::OnDataLine(std::string_view line, SmtpLineEnd end) {
    transfer_.StartTimer();
    transfer_.Add(line.size() + 2,
                  {[this](int level) { return policy_.WillLog(MxLogClass::Trace, level); },
                   [this](int level, const std::string& text) { SmtpLogTrace(level, text); }});
    // RFC 5321 section 4.1.1.4: the end of data is CR LF "." CR LF.  A dot
    // line ended by a bare LF, or after one, is data: a peer that reads
    // ends differently must not see a message end where we see none.
    if (line == "." && end == SmtpLineEnd::CrLf && lastEnd_ == SmtpLineEnd::CrLf) return FinishMessage();
    if (failReply_ != 0) return std::nullopt;
    if (end == SmtpLineEnd::TooLong) {
        failReply_ = kReplyLineTooLong;
        SmtpLogTrace(2, "Message line too long, the message is refused at its end.");
        DropMessage();
        return std::nullopt;
    }
    if (settings_.maxMessageSize != 0 && transfer_.GetByteCount() > settings_.maxMessageSize) {
        failReply_ = kReplyMessageTooBig;
        SmtpLogTrace(
            2, fmt::format("Message larger than {} bytes, refused at its end.", settings_.maxMessageSize));
        DropMessage();
        return std::nullopt;
    }
    // A NUL is no text (RFC 5322 section 2.3): a host that drops it before
    // it looks for the end of data could read another message end here.
    if (line.find('\0') != std::string_view::npos) {
        failReply_ = kReplyNulInText;
        SmtpLogTrace(2, "Message contains NUL characters, refused at its end.");
        DropMessage();
        return std::nullopt;
    }
    // RFC 5321 section 4.5.2: a leading dot is removed from a line with
    // more on it; a lone dot that is not the end stays.
    if (line.size() > 1 && line.front() == '.') line.remove_prefix(1);
    try {
        AddText(line);
    } catch (...) {
        FailOnException("while receiving message body: ");
    }
    return std::nullopt;
}

void SmtpServerSession::AddText(std::string_view line) {
    if (!msgAuth_) {
        message_->addText(std::string(line));
        return;
    }
    released_.clear();
    if (msgAuth_->OnLine(line, released_)) {
        message_->addText(std::string(line));
        return;
    }
    for (const std::string& text : released_) message_->addText(text);
}

SmtpServerSession::Reply SmtpServerSession::FinishMessage() {
    transfer_.StopTimer();
    SmtpLogTrace(1, transfer_.Summary("received from"));
    EnterState(kWaitMail);
    std::string refusal;
    if (failReply_ == 0 && msgAuth_) {
        try {
            // At the end of data, before the reply: the checks, and the
            // fields that go above the message and its Received line.
            released_.clear();
            MessageAuthVerdict verdict = msgAuth_->Finish(released_);
            msgAuth_.reset();
            for (const std::string& text : released_) message_->addText(text);
            if (!verdict.summary.empty()) SmtpLogTrace(1, "Message authentication: " + verdict.summary);
            if (verdict.refusal.empty())
                message_->prependStreamingText(verdict.topLines);
            else
                refusal = std::move(verdict.refusal);
        } catch (...) {
            FailOnException("while receiving message end: ");
        }
    }
    if (!refusal.empty()) {
        DropMessage();
        SmtpLogTrace(2, "Message finished, refused: " + refusal);
        return refusal;
    }
    if (failReply_ == 0) {
        try {
            // Returns once the file and its name are on disk: nothing that
            // is answered 250 is lost by a crash.
            message_->finishStreaming();
            policy_.PostMessage(std::move(message_));
        } catch (...) {
            FailOnException("while receiving message end: ");
        }
    }
    if (failReply_ == 0) {
        SmtpLogTrace(2, "Message finished, received ok");
        return ReplyText(kReplyOk);
    }
    const int replyId = failReply_;
    failReply_ = 0;
    DropMessage();
    if (replyId == kReplyLocalError) {
        SmtpLogTrace(2, "Message finished, error receiving: " + receiveError_);
        return ReplyText(kReplyLocalError, receiveError_);
    }
    if (replyId == kReplyNoStorage) SmtpLogTrace(2, "Message finished, error receiving: " + receiveError_);
    SmtpLogTrace(2, "Message finished, refused");
    return ReplyText(replyId);
}

}  // namespace tarvex
