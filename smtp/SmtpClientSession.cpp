// The client session's state machine.
#include "smtp/SmtpClientSession.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "mail/MessageFiles.h"
#include "mail/MxMailEvents.h"
#include "smtp/SaslEncoding.h"
#include "util/KvString.h"

namespace tarvex {

namespace {

// A piece of text, stuffed, fits the send ring whole (at most twice as
// long), so that every write of it can be interrupted by a stop.
constexpr size_t kBodyReadBytes = 16384;

bool IsPositive(int code) {
    return code >= 200 && code < 300;
}

// "waiting for a HELO response", "waiting for an ETRN response".
std::string_view Article(std::string_view stage) {
    return stage == "ETRN" ? "an" : "a";
}

// An EHLO reply's text (its lines joined by LF) offers the extension when a
// line after the first begins with its keyword (RFC 5321 section 4.1.1.1).
bool Offers(std::string_view text, std::string_view keyword) {
    // The search starts at the first LF, so the host's own name in the first line is not taken for
    // a keyword; a one-line reply offers nothing.
    size_t start = text.find('\n');
    while (start != std::string_view::npos) {
        const size_t end = text.find('\n', start + 1);
        std::string_view line = text.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        // Cutting at the first blank drops the parameters, so "SIZE 1000" is compared as "SIZE"; a
        // line without a blank stays whole.
        line = line.substr(0, line.find(' '));
        if (EqualsNoCase(line, keyword)) return true;
        start = end;
    }
    return false;
}

// Where the text of the job's message begins: where the outgoing queue put
// the file's position.
off_t BodyOffsetOf(const MxEvent_SendMessage& job) {
    if (job.messageFile < 0) return 0;
    // Seeking by 0 from the current position reports the position without moving it. A failed seek
    // returns -1 and is taken as offset 0.
    const off_t position = ::lseek(job.messageFile, 0, SEEK_CUR);
    return position > 0 ? position : 0;
}

// Blank entries in the list stand for no recipient and get no RCPT, so they must not count towards
// the pipelining limit.
size_t CountRecipients(const MxResolveNodeItem& node) {
    return static_cast<size_t>(
        std::count_if(node.rcpts.begin(), node.rcpts.end(), [](const std::string& r) { return !r.empty(); }));
}

// Recipients and reasons are appended in pairs, so an index in `to` finds its reason at the same
// index in `reasons`. Blank entries are dropped, and clearing `from` makes a second call move
// nothing.
void MoveAll(std::vector<std::string>& from, std::vector<std::string>& to, std::vector<std::string>& reasons,
             const std::string& reason) {
    for (auto& rcpt : from) {
        if (rcpt.empty()) continue;
        to.push_back(std::move(rcpt));
        reasons.push_back(reason);
    }
    from.clear();
}

}  // namespace

SmtpClientSession::SmtpClientSession(MxEvent_SendMessage& job, std::string host, int connectionNumber,
                                     SmtpClientLog& log)
    : host_(std::move(host)), connectionNumber_(connectionNumber), log_(log), transfer_("sent") {
    StartJob(job);
}

void SmtpClientSession::StartJob(MxEvent_SendMessage& job) {
    // The session borrows the job through a plain pointer, so the caller has to keep the job alive
    // until EnterIdle or the next StartJob replaces it.
    job_ = &job;
    // The text is read from where the outgoing queue put the file, and the
    // file position is never moved: the session with the next address of
    // the destination sends the text from its start again.
    bodyOffset_ = BodyOffsetOf(job);
}

// kFinished alone does not prove a delivery: a command job and a message without a valid recipient
// end there too. `sent_` is what tells a message the host has taken.
bool SmtpClientSession::CanCarryAnother() const {
    return state_ == kFinished && sent_ && job_ && !job_->isCommand && !shutDown_;
}

// The pointer is dropped because the caller may now dispose of the finished job; PlaceRecipients
// does nothing while it is null.
void SmtpClientSession::EnterIdle() {
    job_ = nullptr;
    EnterState(kIdle);
}

std::string SmtpClientSession::BeginNext(MxEvent_SendMessage& job) {
    // RFC 5321 section 4.1.1.4: the reply to the final "." ended the last
    // transaction, so MAIL may follow at once; this job sees only its own
    // replies.
    StartJob(job);
    // The outcome and transcript of the previous message are reset from here on, while what
    // belongs to the connection stays: the extensions from EHLO, TLS and the login. A leftover
    // `accepted_` or `sent_` would credit this job with recipients or a delivery of the last one.
    reused_ = true;
    answered_ = false;
    sent_ = fatal_ = temporary_ = transactionDeferred_ = false;
    errorText_ = kNotConnected;
    transcript_.clear();
    accepted_.clear();
    endReply_.clear();
    bodyRead_ = 0;
    // StartMessage returns a command on its single path out, so the optional can be dereferenced
    // without a test.
    return *StartMessage();
}

// The sink is asked first, so that a line nobody wants is not formatted. The connection number
// goes in front as at least four hex digits: connection 26 logs as "001a: ".
void SmtpClientSession::Log(MxLogClass logClass, int level, std::string_view text) {
    if (log_.WillLog(logClass, level))
        log_.Log(logClass, level, fmt::format("{:04x}: {}", connectionNumber_, text));
}

void SmtpClientSession::EnterState(int state) {
    if (state_ == state) return;
    if (log_.WillLog(MxLogClass::Trace, 5)) SmtpLogTrace(5, fmt::format("State {} -> {}", state_, state));
    state_ = state;
}

// Returns the text unchanged so that callers can log, record and send in one expression. The
// result has no CR LF at its end. Secrets must not pass through here, as the text reaches both the
// trace and the transcript; the login code records a placeholder instead.
std::string SmtpClientSession::Record(std::string text) {
    if (log_.WillLog(MxLogClass::Trace, 5)) SmtpLogTrace(5, "Out: " + text);
    transcript_ += ">>" + text + "\r\n";
    return text;
}

std::string SmtpClientSession::ReplyLine(int code, const std::string& text) const {
    return text.empty() ? std::to_string(code) : fmt::format("{} {}", code, text);
}

void SmtpClientSession::OnConnected(const std::string& peerAddress) {
    peerAddress_ = "[" + peerAddress + "]";
}

// Ends the session with a permanent failure, which PlaceRecipients turns into failed recipients.
// `fatal_` and `temporary_` exclude each other, so the later verdict wins. The empty result lets a
// reply handler return this call directly: nothing more is sent, and kHangUp ends the talk without
// QUIT.
SmtpClientSession::Command SmtpClientSession::Fatal(std::string error) {
    fatal_ = true;
    temporary_ = false;
    errorText_ = std::move(error);
    SmtpLogTrace(2, "Disconnecting due to error: " + errorText_);
    EnterState(kHangUp);
    return std::nullopt;
}

// The counterpart of Fatal for a destination that may work later: PlaceRecipients defers what is
// left instead of failing it.
SmtpClientSession::Command SmtpClientSession::Temporary(std::string error) {
    temporary_ = true;
    fatal_ = false;
    errorText_ = std::move(error);
    SmtpLogTrace(2, "Disconnecting due to temporary error: " + errorText_);
    EnterState(kHangUp);
    return std::nullopt;
}

// Sorts a refusal into a temporary or a permanent failure. `stage` names the awaited reply in the
// texts and decides whether the transaction itself was deferred; `temporaryText`, when given,
// replaces the standard words before the host's text.
SmtpClientSession::Command SmtpClientSession::Refused(int code, const std::string& text,
                                                      std::string_view stage,
                                                      std::string_view temporaryText) {
    // This test must come before the 4xx range, which contains 421: the host is closing the
    // connection, so `transactionDeferred_` is not set, whereas a 451 to MAIL sets it.
    if (code == 421) {
        SmtpLogTrace(2, "Disconnectiion requested by remote");
        return Temporary("Connection closing: " + text);
    }
    if (code >= 400 && code < 500) {
        SmtpLogTrace(
            2, fmt::format("Warning Command Code {} was encountered waiting for {} {} response ({}).", code,
                           Article(stage), stage, text));
        // The host is up and took the transaction's commands so far.
        if (stage == "FROM" || stage == "RCPT" || stage == "DATA" || stage == "DATA(end)")
            transactionDeferred_ = true;
        if (temporaryText.empty())
            return Temporary(
                fmt::format("Remote server reported temporary problem: {}", ReplyLine(code, text)));
        return Temporary(fmt::format("{}{}", temporaryText, text));
    }
    // The reply to the final "." is named a DATA response in the texts.
    const std::string_view inner = stage == "DATA(end)" ? std::string_view("DATA") : stage;
    // Syntax and sequence errors get a text that says so and quotes the reply. The other codes,
    // such as 550, get the general text below without the host's words; for FROM, DATA and the end
    // of the text these are kept in `endReply_`.
    if (code == 500 || code == 501 || code == 503 || code == 504)
        return Fatal(
            fmt::format("Grammar error reported for {} command: Error Command Code {} was encountered "
                        "waiting for {} {} response ({}).",
                        stage, code, Article(inner), inner, text));
    return Fatal(fmt::format(
        "Error with {} response: Command Code {} is not expected when waiting for {} {} response.", stage,
        code, Article(inner), inner));
}

// No command is outstanding between two jobs, so a line arriving now answers nothing, and a MAIL
// sent after it could be paired with the wrong reply. The connection is given up without touching
// the outcome of the finished job.
void SmtpClientSession::OnLineBetweenJobs(std::string_view line) {
    transcript_ += "<<";
    transcript_ += line;
    transcript_ += "\r\n";
    SmtpLogTrace(2, fmt::format("Reply between two messages, closing the connection: {}", line));
    EnterState(kHangUp);
}

// Takes one line from the host. An empty result means that there is nothing to send now, not that
// something failed: the reply may have further lines, the next pipelined reply may be due, the
// text may be wanted, or the session may be over. The state tells which.
std::optional<std::string> SmtpClientSession::OnReplyLine(std::string_view line) {
    if (log_.WillLog(MxLogClass::Trace, 5)) SmtpLogTrace(5, fmt::format("In : {}", line));
    transcript_ += "<<";
    transcript_ += line;
    transcript_ += "\r\n";
    int code = 0;
    std::string text, error;
    switch (parser_.ParseReply(line, code, text, error)) {
        case SmtpReplyParser::Result::Continued:
            return std::nullopt;
        case SmtpReplyParser::Result::Error: {
            SmtpLogTrace(4, "Error extract reply number from response:" + error);
            // The outcome was settled before QUIT went out, so an unreadable answer just ends the
            // connection; Temporary would overwrite the error text and mark the session as
            // deferred.
            if (state_ == kQuitReply) {
                EnterState(kHangUp);
                return std::nullopt;
            }
            // States without an entry, such as the replies to STARTTLS and AUTH, are reported
            // under the plain name "reply".
            static constexpr std::pair<int, std::string_view> kStages[] = {
                {kGreeting, "greeting"}, {kEhloReply, "EHLO"},       {kHeloReply, "HELO"},
                {kCommandReply, "ETRN"}, {kMailReply, "FROM"},       {kRcptReply, "RCPT"},
                {kDataReply, "DATA"},    {kDataEndReply, "DATA-end"}};
            std::string_view stage = "reply";
            for (const auto& [s, name] : kStages)
                if (s == state_) stage = name;
            // A reply that cannot be read (garbage, or cut at the line
            // limit) says nothing about the recipients: the destination
            // failed for now.
            return Temporary(fmt::format("Error extracting reply number from {}: {}", stage, error));
        }
        case SmtpReplyParser::Result::Complete:
            break;
    }
    return OnReply(code, text);
}

// The step of the state machine: the state says which command the complete reply answers, and the
// case either returns the next command with its own reply state entered, or ends the session
// through Fatal, Temporary or Refused. `text` holds the lines of the reply joined by LF.
SmtpClientSession::Command SmtpClientSession::OnReply(int code, const std::string& text) {
    // A 421 to the first MAIL of a reused connection is the host closing it.
    if (!(state_ == kMailReply && code == 421)) answered_ = true;
    switch (state_) {
        case kGreeting:
            temporary_ = false;
            // A host without "ESMTP" in its greeting still gets EHLO when
            // TLS or a login is needed (RFC 5321 section 3.2).
            if (code == 220 && security_.TlsRequired()) code = kReplyEsmtpGreeting;
            // Still 220 here means a greeting without "ESMTP" and no need of TLS or a login, so
            // HELO is enough.
            if (code == 220) {
                SmtpLogTrace(2, "Sending HELO to remote server");
                EnterState(kHeloReply);
                return Record(SmtpCommandText(kSmtpHelo, host_));
            }
            if (code == kReplyEsmtpGreeting) {
                SmtpLogTrace(2, "Sending EHLO to remote server");
                EnterState(kEhloReply);
                return Record(SmtpCommandText(kSmtpEhlo, host_));
            }
            if (code >= 400 && code < 500) return Refused(code, text, "greeting", {});
            return Fatal(
                fmt::format("Error with greeting response: Command Code {} is not expected when "
                            "establishing the connection.",
                            code));
        case kEhloReply:
            if (code == 250) {
                SmtpLogTrace(2, "EHLO ok");
                SmtpLogTrace(3, "EHLO supports " + text);
                // The extensions are read afresh from each EHLO reply, because a host may offer
                // others once TLS is running.
                pipelining_ = Offers(text, "PIPELINING");
                eightBitMime_ = Offers(text, "8BITMIME");
                size_ = Offers(text, "SIZE");
                return AfterEhlo(text);
            }
            // RFC 5321 section 4.1.4: a server that does not take EHLO
            // answers 500, 501, 502 or 550; the client then tries HELO.
            if (code == 500 || code == 501 || code == 502 || code == 504 || code == 550) {
                SmtpLogTrace(2, "EHLO failed, trying HELO");
                EnterState(kHeloReply);
                return Record(SmtpCommandText(kSmtpHelo, host_));
            }
            if (code >= 400) return Refused(code, text, "HELO", {});
            return Fatal(
                fmt::format("Error with HELO response: Command Code {} is not expected when waiting for a "
                            "HELO response.",
                            code));
        case kHeloReply:
            if (code == 250) {
                SmtpLogTrace(2, "HELO ok");
                // STARTTLS can only be found in an EHLO reply, so after HELO a required TLS can no
                // longer be reached. The message waits rather than going out in plain text. With
                // TLS already running the session goes on.
                if (security_.TlsRequired() && !tls_)
                    return Temporary(
                        "TLS is required (\"TlsPolicy\" or the smart host login), and the host "
                        "does not speak ESMTP.");
                return job_->isCommand ? NextCommand() : StartMessage();
            }
            if (code >= 400) return Refused(code, text, "HELO", {});
            return Fatal(
                fmt::format("Error with HELO response: Command Code {} is not expected when waiting for a "
                            "HELO response.",
                            code));
        case kMailReply:
            if (code == 250) {
                SmtpLogTrace(2, "MAIL FROM ok");
                return NextRcpt();
            }
            if (code >= 400) {
                // The host's own words are kept apart from the error text: PlaceRecipients prefers
                // them as the reason for recipients already accepted. At this stage none are, so
                // the others get the error text.
                endReply_ = ReplyLine(code, text);
                return Refused(code, text, "FROM",
                               "Remote server reported temporary problem processing FROM command, closing "
                               "connection: ");
            }
            return Fatal(
                fmt::format("Error with FROM response: Command Code {} is not expected when waiting for a "
                            "FROM response.",
                            code));
        case kRcptReply: {
            // Counts down the replies still owed to pipelined RCPTs; at 0, NextRcpt turns to the
            // reply to DATA.
            if (pipelinedRcpts_ > 0) --pipelinedRcpts_;
            MxResolveNodeItem& node = *job_->node;
            // Replies come in the order of the RCPTs, so this one belongs to the front of the
            // list; StartMessage and NextRcpt have removed blank entries before it. The recipient
            // is taken out first and put back where the reply gives no verdict on it.
            std::string rcpt = std::move(node.rcpts.front());
            node.rcpts.erase(node.rcpts.begin());
            if (code == 250 || code == 251) {
                SmtpLogTrace(2, "RCPT TO ok");
                accepted_.push_back(std::move(rcpt));
            } else if (code == 421) {
                // The host closes: this recipient was not answered.
                node.rcpts.insert(node.rcpts.begin(), std::move(rcpt));
                return Refused(code, text, "RCPT", {});
            } else if (code >= 400 && code < 600) {
                // RFC 5321 section 4.5.3.1.10: a 552 to RCPT means too many
                // recipients, to be taken as 452.
                const bool deferred = code < 500 || code == 552;
                // One refused recipient does not end the transaction: 452 and 552 put it among the
                // deferred, 550 among the failed, with the reply as its reason, and the next
                // recipient follows.
                SmtpLogTrace(2, deferred ? "RCPT TO deferred" : "RCPT TO failed");
                (deferred ? node.deferredRcpts : node.failedRcpts).push_back(std::move(rcpt));
                (deferred ? node.deferredReasons : node.failedReasons).push_back(ReplyLine(code, text));
            } else {
                // Put back so that PlaceRecipients finds it with the unanswered ones and gives it
                // the error text as its reason.
                node.rcpts.insert(node.rcpts.begin(), std::move(rcpt));
                return Fatal(
                    fmt::format("Error with RCPT response: Command Code {} is not expected when waiting "
                                "for a RCPT response.",
                                code));
            }
            return NextRcpt();
        }
        case kDataReply:
            // The exchange clears the flag whichever way the test goes, since the reply to the
            // pipelined DATA is now used up.
            if (std::exchange(pipelinedData_, false) && accepted_.empty()) {
                // DATA went with the RCPTs, which were all refused: its reply
                // changes nothing, and after a 354 no QUIT may follow, as it
                // would be read as text.
                Command next = NoRecipientAccepted();
                if (code == 354) EnterState(kHangUp);
                return next;
            }
            if (code == 354) {
                // The counters and the dot-stuffing state may stem from an earlier message on this
                // connection. From kBody on, the text comes from NextBodyChunk and its end from
                // EndOfData.
                transfer_.Reset();
                stuffer_.Reset();
                bodyRead_ = 0;
                SmtpLogTrace(2, "DATA ok, sending message");
                EnterState(kBody);
                return std::nullopt;
            }
            if (code >= 400) {
                endReply_ = ReplyLine(code, text);
                return Refused(code, text, "DATA",
                               "Remote server reported temporary problem processing DATA command, closing "
                               "connection: ");
            }
            return Fatal(
                fmt::format("Error with DATA response: Command Code {} is not expected when waiting for a "
                            "DATA response.",
                            code));
        case kDataEndReply:
            if (IsPositive(code)) {
                sent_ = true;
                // Has to run while `accepted_` still holds the recipients; PlaceRecipients moves
                // them out later.
                RecordDelivered();
                SmtpLogTrace(1, transfer_.Summary("sent to"));
                EnterState(kFinished);
                return std::nullopt;
            }
            if (code >= 400) {
                endReply_ = ReplyLine(code, text);
                return Refused(
                    code, text, "DATA(end)",
                    "Remote server reported temporary problem processing DATA(end) command, closing "
                    "connection: ");
            }
            return Fatal(
                fmt::format("Error with DATA(end) response: Command Code {} is not expected when waiting "
                            "for a DATA response.",
                            code));
        case kCommandReply:
            // The codes 250 to 253 count as done. A refusal ends the job, so with three commands
            // and the second refused, `replies` holds one entry.
            if (code >= 250 && code <= 253) {
                // Only the commands that were done are collected: the job
                // succeeds when every command has its reply here.
                job_->replies.push_back(ReplyLine(code, text));
                SmtpLogTrace(2, "ETRN ok: " + text);
                return NextCommand();
            }
            if (code >= 400) return Refused(code, text, "ETRN", {});
            return Fatal(
                fmt::format("Error with ETRN response: Command Code {} is not expected when waiting for an "
                            "ETRN response.",
                            code));
        case kStartTlsReply:
            if (code == 220) {
                EnterState(kTlsHandshake);
                // Asks the connection to run the handshake, which is reported back through
                // OnTlsStarted or OnTlsFailed.
                tlsRequested_ = true;
                return std::nullopt;
            }
            // Refused: "may" goes on in plain text, the other policies wait.
            if (!security_.TlsRequired() && code >= 400 && code < 600) {
                SmtpLogTrace(
                    2, fmt::format("STARTTLS refused ({}), going on without TLS.", ReplyLine(code, text)));
                // Without this flag the next EHLO reply would lead AfterEhlo to STARTTLS again,
                // and the two could go round for ever.
                security_.plainOnly = true;
                EnterState(kEhloReply);
                return Record(SmtpCommandText(kSmtpEhlo, host_));
            }
            return Temporary(fmt::format("STARTTLS refused: {}", ReplyLine(code, text)));
        case kAuthReply:
            return OnAuthReply(code, text);
        case kQuitReply:
            // RFC 5321 section 4.1.1.10: the host closes after its 221.
            EnterState(kHangUp);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Decides what follows an EHLO reply, in a fixed order: TLS, login, then the job. It can run twice
// in one session: the first pass sends STARTTLS, and the pass after the handshake finds `tls_` set
// and goes on to the login.
SmtpClientSession::Command SmtpClientSession::AfterEhlo(const std::string& text) {
    // A login asks for TLS even under the policy "none", as the password must not be sent in plain
    // text.
    const bool wantTls = security_.policy != SmtpClientSecurity::Policy::kNone || !security_.user.empty();
    if (!tls_ && wantTls && !security_.plainOnly) {
        if (Offers(text, "STARTTLS")) {
            SmtpLogTrace(2, "Sending STARTTLS");
            EnterState(kStartTlsReply);
            return Record("STARTTLS");
        }
        if (security_.TlsRequired())
            return Temporary(
                "TLS is required (\"TlsPolicy\" or the smart host login), and the host does not "
                "offer STARTTLS.");
        SmtpLogTrace(2, "STARTTLS not offered, sending without TLS.");
    }
    if (!security_.user.empty() && !loggedIn_) {
        // RFC 4954 section 3: the mechanisms follow the keyword AUTH.
        std::string mechanisms;
        // Looks through the lines after the first. The blanks put around the list let a search for
        // " PLAIN " match a whole word: "AUTH LOGIN PLAIN" becomes " LOGIN PLAIN ", while a
        // mechanism named "XPLAIN" does not match.
        for (size_t start = text.find('\n'); start != std::string::npos; start = text.find('\n', start + 1)) {
            const std::string line = text.substr(start + 1, text.find('\n', start + 1) - start - 1);
            if (line.size() > 5 && EqualsNoCase(line.substr(0, 5), "AUTH "))
                mechanisms = " " + line.substr(5) + " ";
        }
        const auto offered = [&](std::string_view name) {
            // Host keywords may come in any case, so the list is raised to upper case before the
            // search; doing it again on the second call changes nothing.
            for (char& c : mechanisms) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return mechanisms.find(" " + std::string(name) + " ") != std::string::npos;
        };
        EnterState(kAuthReply);
        if (offered("PLAIN")) {
            SmtpLogTrace(2, fmt::format("AUTH PLAIN as '{}'", security_.user));
            // The log and the transcript get this placeholder, while the line really sent is
            // returned without passing through Record.
            Record("AUTH PLAIN (credentials)");
            // PLAIN is an authorization identity, a NUL, the user, a NUL and the password; the
            // identity is left empty. The first NUL is built as a string of length 1, since a
            // literal would end before it.
            return "AUTH PLAIN " +
                   EncodeBase64(std::string(1, '\0') + security_.user + '\0' + security_.password);
        }
        if (offered("LOGIN")) {
            SmtpLogTrace(2, fmt::format("AUTH LOGIN as '{}'", security_.user));
            // False means that the next 334 asks for the user name.
            loginStep_ = false;
            return Record("AUTH LOGIN");
        }
        return Temporary("The smart host offers neither AUTH PLAIN nor AUTH LOGIN.");
    }
    return job_->isCommand ? NextCommand() : StartMessage();
}

SmtpClientSession::Command SmtpClientSession::OnAuthReply(int code, const std::string& text) {
    if (code == 334) {
        // AUTH LOGIN: the user name, then the password (RFC 4954 section 4).
        Record(loginStep_ ? "(password)" : "(user name)");
        // The prompts are answered by their order, not by their text: the first 334 gets the user
        // name, and `loginStep_` then switches to the password.
        const std::string& value = loginStep_ ? security_.password : security_.user;
        loginStep_ = true;
        return EncodeBase64(value);
    }
    if (code == 235) {
        loggedIn_ = true;
        SmtpLogTrace(2, fmt::format("Logged in to the smart host as '{}'.", security_.user));
        // No new EHLO follows a login, so the extensions read before it still hold.
        return job_->isCommand ? NextCommand() : StartMessage();
    }
    // A refused login is the host's word for now: the message waits.
    Log(MxLogClass::Warning, 1,
        fmt::format("Smart host refused the login as '{}': {}", security_.user, ReplyLine(code, text)));
    return Temporary(fmt::format("Smart host refused the login: {}", ReplyLine(code, text)));
}

std::optional<std::string> SmtpClientSession::OnTlsStarted(const std::string& description, bool verified) {
    tls_ = true;
    SmtpLogTrace(2, fmt::format("TLS with {}: {}, certificate {}.", peerAddress_, description,
                                verified ? "verified" : "not verified"));
    // After STARTTLS the session begins again with EHLO. With TLS from the connection's start the
    // state is another one and nothing is sent here, because the host speaks first with its
    // greeting.
    if (state_ != kTlsHandshake) return std::nullopt;
    // RFC 3207 section 4.2: what the host said before is forgotten.
    pipelining_ = eightBitMime_ = size_ = false;
    EnterState(kEhloReply);
    return Record(SmtpCommandText(kSmtpEhlo, host_));
}

void SmtpClientSession::OnTlsFailed(const std::string& reason) {
    SmtpLogTrace(2, fmt::format("TLS with {} failed: {}", peerAddress_, reason));
    // Must be worked out before Temporary, which moves the state to kHangUp. A true value makes
    // PlaceRecipients leave the recipients in the job for the attempt in plain text.
    plainRetry_ = !security_.TlsRequired() && state_ == kTlsHandshake;
    Temporary("TLS handshake failed: " + reason);
}

// The result has no angle brackets, and the null reverse-path becomes an empty string. With
// `host_` "h1", a sender "news" becomes "news@h1".
std::string SmtpClientSession::EnvelopeSender(const MxEvent_SendMessage& job) const {
    std::string sender = job.node->sender;
    // The null reverse-path goes as "<>"; a sender without a domain is one
    // of ours.
    if (sender == "<>")
        sender.clear();
    else if (!sender.empty() && sender.find('@') == std::string::npos)
        sender += "@" + host_;
    return sender;
}

// Builds the commands of a transaction without changing the job or the session, so the same code
// serves the real start and the preview in NextTransactionText. The result is either MAIL alone or
// the whole group: three recipients give five commands, MAIL, three RCPT and DATA.
std::vector<std::string> SmtpClientSession::TransactionCommands(MxEvent_SendMessage& job,
                                                                off_t bodyOffset) const {
    std::vector<std::string> commands{SmtpCommandText(kSmtpMail, host_, EnvelopeSender(job)) +
                                      MailParameters(job, bodyOffset)};
    const MxResolveNodeItem& node = *job.node;
    const size_t count = CountRecipients(node);
    // Without a recipient the group would put DATA straight after MAIL; MAIL alone leaves that
    // case to NextRcpt.
    if (!pipelining_ || count == 0 || count > kMaxPipelinedRcpts) return commands;
    // RFC 2920 section 3.1: RCPT and DATA may follow MAIL at once, DATA last.
    for (const std::string& rcpt : node.rcpts)
        if (!rcpt.empty()) commands.push_back(SmtpCommandText(kSmtpRcpt, host_, rcpt));
    commands.push_back(SmtpCommandText(kSmtpData, host_));
    return commands;
}

// Shows what BeginNext would send for a job that is not started yet. The offset is therefore read
// from that job's file, as `bodyOffset_` belongs to the current message. Lines are joined by CR
// LF, with none after the last.
std::string SmtpClientSession::NextTransactionText(MxEvent_SendMessage& job) const {
    std::string text;
    for (const std::string& command : TransactionCommands(job, BodyOffsetOf(job))) {
        if (!text.empty()) text += "\r\n";
        text += command;
    }
    return text;
}

SmtpClientSession::Command SmtpClientSession::StartMessage() {
    MxResolveNodeItem& node = *job_->node;
    // Blank entries get no RCPT, so they have to go before the group is built: the loop below
    // pairs command i with recipient i - 1, and each RCPT reply takes the front entry.
    if (pipelining_) std::erase(node.rcpts, std::string());
    const std::vector<std::string> commands = TransactionCommands(*job_, bodyOffset_);
    SmtpLogTrace(1, "MAIL FROM: <" + EnvelopeSender(*job_) + ">");
    EnterState(kMailReply);
    std::string text = Record(commands.front());
    // More than one command means that DATA is already in the group, so NextRcpt must wait for
    // replies instead of sending.
    pipelinedData_ = commands.size() > 1;
    // The group without MAIL and DATA: five commands leave three RCPT replies to wait for.
    pipelinedRcpts_ = pipelinedData_ ? commands.size() - 2 : 0;
    for (size_t i = 1; i < commands.size(); ++i) {
        if (i + 1 < commands.size())
            SmtpLogTrace(1, "RCPT TO: <" + node.rcpts[i - 1] + ">");
        else
            SmtpLogTrace(2, "DATA");
        text += "\r\n" + Record(commands[i]);
    }
    return text;
}

std::string SmtpClientSession::MailParameters(const MxEvent_SendMessage& job, off_t bodyOffset) const {
    std::string parameters;
    if (!mailParameters_) return parameters;
    // RFC 6152: the body type the client declared travels on to a host that
    // takes it.
    if (eightBitMime_ && job.node->bodyType == "8BITMIME") parameters += " BODY=8BITMIME";
    // RFC 1870 section 6: the size of the message as it is sent (the text
    // with its CR LF line ends; the dot-stuffing is not counted).
    struct stat status {};
    // A file of 5000 bytes whose text begins at 1200 is announced as SIZE=3800. When the size
    // cannot be read or lies before the offset, the parameter is left out, and MAIL is valid
    // without it.
    if (size_ && job.messageFile >= 0 && ::fstat(job.messageFile, &status) == 0 &&
        status.st_size >= bodyOffset)
        parameters += fmt::format(" SIZE={}", static_cast<long long>(status.st_size - bodyOffset));
    return parameters;
}

// Reached when the recipients are used up and none was accepted, also when the job had none to
// begin with.
SmtpClientSession::Command SmtpClientSession::NoRecipientAccepted() {
    SmtpLogTrace(2, "No valid recipients.");
    // Recipients that were only deferred may yet be taken.
    if (!job_->node->deferredRcpts.empty()) {
        // The host is up and answered the RCPTs, so the deferral concerns this transaction;
        // PlaceRecipients passes the mark on to the node.
        transactionDeferred_ = true;
        return Temporary("No recipient accepted for now.");
    }
    Fatal("No valid recipients to send message to.");
    // Fatal has set kHangUp, but the dialogue is still in step, so the session ends in the regular
    // final state instead. OnReply goes back to kHangUp when a pipelined DATA was answered with
    // 354.
    EnterState(kFinished);
    return std::nullopt;
}

// Chooses the step after MAIL and after each RCPT reply. For a pipelined group it only moves to
// the state of the next reply owed; otherwise it sends one RCPT at a time and then DATA.
SmtpClientSession::Command SmtpClientSession::NextRcpt() {
    MxResolveNodeItem& node = *job_->node;
    // Sent already: the next reply is theirs.
    if (pipelinedRcpts_ > 0) {
        EnterState(kRcptReply);
        return std::nullopt;
    }
    if (pipelinedData_) {
        EnterState(kDataReply);
        return std::nullopt;
    }
    while (!node.rcpts.empty() && node.rcpts.front().empty()) node.rcpts.erase(node.rcpts.begin());
    if (!node.rcpts.empty()) {
        SmtpLogTrace(1, "RCPT TO: <" + node.rcpts.front() + ">");
        EnterState(kRcptReply);
        return Record(SmtpCommandText(kSmtpRcpt, host_, node.rcpts.front()));
    }
    // Sent step by step, DATA goes out when at least one recipient was accepted, and not before.
    if (accepted_.empty()) return NoRecipientAccepted();
    SmtpLogTrace(2, "DATA");
    EnterState(kDataReply);
    return Record(SmtpCommandText(kSmtpData, host_));
}

// Sends the job's commands one at a time; with none left the job is finished, which also covers a
// job that came without commands.
SmtpClientSession::Command SmtpClientSession::NextCommand() {
    if (job_->commands.empty()) {
        EnterState(kFinished);
        return std::nullopt;
    }
    std::string command = std::move(job_->commands.front());
    // The command leaves the list before its reply is known, so an empty list does not mean
    // success; the collected replies show what was done.
    job_->commands.erase(job_->commands.begin());
    const size_t blank = command.find(' ');
    const std::string verb = command.substr(0, blank);
    const std::string argument = blank == std::string::npos ? std::string() : command.substr(blank + 1);
    // The verb is compared exactly, so "etrn" in small letters is refused here and nothing is sent
    // for it.
    if (verb != "ETRN") return Fatal("Command '" + verb + "' not known.");
    SmtpLogTrace(1, "ETRN " + argument);
    EnterState(kCommandReply);
    return Record(SmtpCommandText(kSmtpEtrn, host_, argument));
}

// Appends the next stuffed piece of the text to `out` and returns true while more may follow.
// False has two meanings: the text is complete and the state is still kBody, or reading failed and
// Fatal has moved the state to kHangUp. The caller has to look at the state before it calls
// EndOfData, as a final "." after a failed read would pass off a cut text as the whole message.
bool SmtpClientSession::NextBodyChunk(std::string& out) {
    if (state_ != kBody) return false;
    transfer_.StartTimer();
    char buffer[kBodyReadBytes];
    // `out` may hold bytes already, so the transfer count takes just what this call adds.
    const size_t before = out.size();
    bool more = true;
    // A short read is the end of the file, but only a read of nothing says
    // so: it is made at once, so that the last piece of text and the end go
    // out together.  At most one buffer's worth is taken per call.
    for (size_t taken = 0; taken < sizeof buffer;) {
        ssize_t got;
        do {
            // pread takes its own offset and leaves the file position alone. The request shrinks
            // by what was taken: after a first read of 16000 bytes, the next one asks for at most
            // 384. A read interrupted by a signal is repeated.
            got = ::pread(job_->messageFile, buffer, sizeof buffer - taken, bodyOffset_ + bodyRead_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            const std::string error =
                fmt::format("System error {} occured reading file for transmission.", errno);
            SmtpLogTrace(3, error);
            Fatal(error);
            return false;
        }
        if (got == 0) {
            stuffer_.Finish(out);
            more = false;
            break;
        }
        // Counts bytes of the file before stuffing, because it serves as the offset of the next
        // read; the transfer count above the file level uses the stuffed length.
        bodyRead_ += got;
        taken += static_cast<size_t>(got);
        stuffer_.Encode(std::string_view(buffer, static_cast<size_t>(got)), out);
    }
    transfer_.Add(out.size() - before,
                  {[this](int level) { return log_.WillLog(MxLogClass::Trace, level); },
                   [this](int level, const std::string& text) { SmtpLogTrace(level, text); }});
    return more;
}

// Notes in the message file which recipients have the message. An accepted recipient without an
// entry in `rcptOffsets` is passed over, and a job without a file or offsets has nothing to mark.
void SmtpClientSession::RecordDelivered() {
    if (job_->messageFile < 0 || job_->rcptOffsets.empty()) return;
    std::vector<int64_t> offsets;
    for (const std::string& rcpt : accepted_)
        if (auto found = job_->rcptOffsets.find(rcpt); found != job_->rcptOffsets.end())
            offsets.push_back(found->second);
    // A failure here is logged and changes nothing else: the host has taken the message, so the
    // delivery stands.
    if (int error = MarkLinesDone(job_->messageFile, offsets, job_->fileTime); error != 0)
        Log(MxLogClass::Error, 0,
            fmt::format("Cannot record the delivery in the message file: system error {}", error));
}

// Called once NextBodyChunk has returned false with the state still kBody. The timer stops before
// the wait for the reply, so the host's processing time does not lower the measured rate.
std::string SmtpClientSession::EndOfData() {
    transfer_.StopTimer();
    EnterState(kDataEndReply);
    return Record(SmtpCommandText(kSmtpDataEnd, host_));
}

// Leaves `sent_`, `fatal_` and `temporary_` alone: the job's result is decided before QUIT, and
// the reply to it merely ends the connection.
std::string SmtpClientSession::Quit() {
    EnterState(kQuitReply);
    return Record(SmtpCommandText(kSmtpQuit, host_));
}

void SmtpClientSession::OnTimeout() {
    // The comparison relies on the order of the state values: kShutDown and those after it count
    // as leaving, where a missing reply is no new error. A state added to the enumeration has to
    // be placed with this in mind.
    if (state_ == kQuitReply || state_ >= kShutDown) {
        EnterState(kHangUp);
        return;
    }
    // The text is built before Temporary changes the state, so it names the limit that ran out;
    // 300000 ms reads as 300 seconds.
    Temporary(fmt::format("No reply from the remote server within {} seconds.", GetReplyTimeoutMs() / 1000));
}

void SmtpClientSession::OnSendFailed(std::string_view error) {
    const std::string_view what = state_ == kMailReply      ? "Error sending MAIL FROM command: "
                                  : state_ == kCommandReply ? "Error sending ETRN command: "
                                                            : "Error sending command: ";
    // Once the job has its outcome, or the session is leaving, a failed write is logged and the
    // result stays as it is. Before that it defers the job through Temporary.
    if (HasOutcome() || state_ >= kShutDown) {
        SmtpLogTrace(2, std::string(what) + std::string(error));
        EnterState(kClosed);
        return;
    }
    Temporary(std::string(what) + std::string(error));
}

void SmtpClientSession::OnClosed() {
    if (!HasOutcome()) {
        // Neither a reply nor a refusal: the host may be back later.
        temporary_ = true;
        SmtpLogTrace(2, "Connection closed by remote: " + errorText_);
    }
    EnterState(kClosed);
}

// Hands the recipients back to the node as done, deferred or failed once the session is over.
// Those answered with a refusal are there already, so this deals with `accepted_` and the
// unanswered rest. Example: A is accepted, B gets 550, C gets 421. B has failed with its own
// reply, while A and C are deferred with the text "Connection closing: ...".
void SmtpClientSession::PlaceRecipients() {
    // A job that goes to the same host again in plain text keeps its recipients.
    if (!job_ || job_->isCommand || LostBeforeReply() || plainRetry_) return;
    MxResolveNodeItem& node = *job_->node;
    if (sent_) {
        // The final positive reply covers the accepted recipients alone, so the others must not be
        // counted as done.
        for (auto& rcpt : accepted_) node.doneRcpts.push_back(std::move(rcpt));
        accepted_.clear();
        // Not sent at all (a session that ended before every RCPT): pending.
        MoveAll(node.rcpts, node.deferredRcpts, node.deferredReasons, errorText_);
        return;
    }
    // The reply that ended the transaction is the truest reason for accepted recipients; without
    // one they get the session's error text, as the unanswered ones do.
    const std::string& reason = endReply_.empty() ? errorText_ : endReply_;
    // A permanent failure overrides an earlier deferral, so the node is not marked as deferred and
    // failed at once.
    node.transactionDeferred = !fatal_ && transactionDeferred_;
    if (fatal_) {
        MoveAll(accepted_, node.failedRcpts, node.failedReasons, reason);
        MoveAll(node.rcpts, node.failedRcpts, node.failedReasons, errorText_);
    } else {
        MoveAll(accepted_, node.deferredRcpts, node.deferredReasons, reason);
        MoveAll(node.rcpts, node.deferredRcpts, node.deferredReasons, errorText_);
    }
}

}  // namespace tarvex
