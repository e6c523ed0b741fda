// The SMTP command and reply model shared by the server and the client
// session: the command table, the internal reply ids and their texts, the
// parsing of command lines and of (multi-line) reply lines, and the texts
// of the commands a client sends.  RFC 5321 sections 4.1 and 4.2.
// Every line parsed here comes from the network and is untrusted; results
// are values, failures a false result with an error text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// Internal command codes.  6 is the end of message data (the line "."),
// which is only ever sent.
enum SmtpCommandCode : int {
    kSmtpNone = 0,
    kSmtpHelo = 2,
    kSmtpMail = 3,
    kSmtpRcpt = 4,
    kSmtpData = 5,
    kSmtpDataEnd = 6,
    kSmtpRset = 7,
    kSmtpNoop = 8,
    kSmtpTurn = 9,
    kSmtpHelp = 10,
    kSmtpSend = 11,
    kSmtpSoml = 12,
    kSmtpSaml = 13,
    kSmtpExpn = 14,
    kSmtpVrfy = 15,
    kSmtpEhlo = 16,
    kSmtpEtrn = 17,
    kSmtpStartTls = 18,  // RFC 3207
    kSmtpAuth = 19,      // RFC 4954
    kSmtpQuit = 99,
};

// Internal reply ids of the server.  The ids above 600 are this server's
// own additions for the session limits; their texts are in SmtpReplyText.
enum SmtpReplyId : int {
    kReplyEsmtpGreeting = 219,
    kReplyGreeting = 220,
    kReplyClosing = 221,
    kReplyHelo = 248,
    kReplyEhlo = 249,
    kReplyOk = 250,
    kReplyStartData = 354,
    kReplyShuttingDown = 421,
    kReplyLocalError = 451,
    kReplyNoStorage = 452,
    kReplySyntaxError = 500,
    kReplyParameterError = 501,
    kReplyNotImplemented = 502,
    kReplyBadSequence = 503,
    kReplyTooManyRcpts = 549,
    kReplyTooManySessions = 621,  // "421 ..." to a connection over "MaxSessions"
    kReplyAddressLimit = 622,     // "421 ..." over "MaxSessionsPerAddress"
    kReplyMessageTooBig = 652,    // "552 ..." after "." when over "MaxMessageSize"
    kReplyLineTooLong = 653,      // "500 Line too long." after "."
    kReplyDataTimeout = 654,      // "421 ..." to a client silent for the idle limit
    kReplyNoRecipients = 655,     // "554 ..." after "." when no recipient was accepted
    kReplyNulInText = 656,        // "554 ..." after "." when the text held a NUL byte
    // The ESMTP extensions and the recipient check.
    kReplyRelayDenied = 671,    // the 451 with "Only accept messages for local delivery..."
    kReplyPolicyRefused = 672,  // the 451 with "... due to local security policy."
    kReplySizeTooBig = 673,     // "552 ..." to MAIL with a SIZE over "MaxMessageSize"
    kReplyBadParameter = 674,   // "555 ..." to a MAIL or RCPT parameter not taken
    kReplyUserUnknown = 675,    // "550 ..." to RCPT for no account of a local domain
    // TLS and authentication (RFC 3207, RFC 4954); the texts carry their
    // RFC 3463 codes.
    kReplyReadyForTls = 720,       // "220 2.0.0 Ready to start TLS"
    kReplyAuthRequired = 730,      // "530 5.7.0 Authentication required"
    kReplyAuthOk = 735,            // "235 2.7.0 Authentication successful"
    kReplyAuthFailed = 736,        // "535 5.7.8 Authentication credentials invalid"
    kReplySenderNotOwned = 753,    // "553 5.7.1 Sender address not owned by user"
    kReplyAuthCancelled = 761,     // "501 5.0.0 Authentication cancelled"
    kReplyAuthBadEncoding = 762,   // "501 5.5.2 Cannot decode response"
    kReplyAuthBadMechanism = 764,  // "504 5.5.4 Unrecognized authentication type"
    kReplyAuthNeedsTls = 738,      // "538 5.7.11 Encryption required for requested authentication mechanism"
    kReplyTlsUnavailable = 754,    // "454 4.7.0 TLS not available"
    kReplyAuthUnavailable = 755,   // "454 4.7.0 Temporary authentication failure"
    kReplyPathTooLong = 657,       // "501 5.1.3 ..." to a path over 256 characters
    kReplyEnvelopeFull = 658,      // "452 4.5.3 ..." to a RCPT the message file could not hold
};

// The table name of a command code; empty for codes not in the table.
std::string_view GetCommandName(int code);
// The code of a command name (any case); kSmtpNone when unknown.
int LookUpCommand(std::string_view name);

// A parsed command line.
struct SmtpCommand {
    int code = kSmtpNone;
    std::string argument;
};

// Splits a command line into its code and argument.  MAIL and RCPT lose
// their "FROM:" and "TO:"; the address keeps its leading blanks.
bool ParseCommand(std::string_view line, SmtpCommand& command, std::string& error);

// The text of a server reply (without CR LF).  `host` is the presented
// host name; `argument` completes the 451 replies.  `enhanced`: the RFC
// 3463 status code of the reply follows its reply code (RFC 2034).
std::string SmtpReplyText(int replyId, std::string_view host, std::string_view argument = {},
                          bool enhanced = false);

// The EHLO reply (without the last CR LF): host + " says hello", then one
// line per extension keyword (with its parameters), all but the last
// continued.  Without keywords the single line of reply 249.
std::string SmtpEhloReply(std::string_view host, const std::vector<std::string>& keywords);

// A parameter of MAIL or RCPT after the path (RFC 5321 section 4.1.2):
// keyword (upper-cased) and value.
struct EsmtpParameter {
    std::string keyword;
    std::string value;
    bool hasValue = false;
};
// Splits the text after the path into parameters; false when one is not of
// the form keyword[=value].
bool ParseEsmtpParameters(std::string_view text, std::vector<EsmtpParameter>& parameters);

// The text of a command that a client sends (without CR LF), or an empty
// string for a code that cannot be sent.  MAIL and RCPT need the address,
// already completed with a domain; ETRN its argument.
std::string SmtpCommandText(int code, std::string_view host, std::string_view argument = {});

// Reads the lines of one reply, multi-line replies included (RFC 5321
// section 4.2.1).  A greeting 220 that names ESMTP is reported as 219.
class SmtpReplyParser {
  public:
    // A reply of more bytes than this (all its lines) is refused, so a
    // remote host cannot make a session collect text without end.
    static constexpr size_t kMaxReplyBytes = 65536;

    enum class Result { Complete, Continued, Error };

    // One line.  Complete: `code` and `text` (the texts of all lines
    // joined by LF) hold the reply.  Continued: more lines follow.
    // Error: `error` says why, and the reply state is cleared.
    Result ParseReply(std::string_view line, int& code, std::string& text, std::string& error);
    void Reset();
    bool InReply() const { return pendingCode_ != 0; }

  private:
    int pendingCode_ = 0;
    std::string accumulated_;
};

}  // namespace tarvex
