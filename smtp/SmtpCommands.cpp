// The command table, the reply table and the line parsers of SMTP.
#include "smtp/SmtpCommands.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "util/KvString.h"

namespace tarvex {

namespace {

// Translates between SMTP wire text and the internal codes, in both directions. On the server side
// a received line goes through ParseCommand, the tail of MAIL or RCPT through
// ParseEsmtpParameters, and the answer is built by SmtpReplyText or SmtpEhloReply. On the client
// side SmtpCommandText writes the command and SmtpReplyParser takes the answer line by line. Both
// tables are constant and searched from the front, so the first match wins. The parser is the one
// piece with state: it holds a half-read reply between calls.
struct CommandEntry {
    // Upper case, because GetCommandName hands it out unchanged; lookups by name ignore case.
    std::string_view name;
    int code;
};

// kSmtpDataEnd has no entry, so no received name can yield it and GetCommandName returns an empty
// view for it.
constexpr std::array<CommandEntry, 18> kCommands{{
    {"HELO", kSmtpHelo},
    {"EHLO", kSmtpEhlo},
    {"MAIL", kSmtpMail},
    {"RCPT", kSmtpRcpt},
    {"DATA", kSmtpData},
    {"RSET", kSmtpRset},
    {"QUIT", kSmtpQuit},
    {"ETRN", kSmtpEtrn},
    {"NOOP", kSmtpNoop},
    {"TURN", kSmtpTurn},
    {"HELP", kSmtpHelp},
    {"SEND", kSmtpSend},
    {"SOML", kSmtpSoml},
    {"SAML", kSmtpSaml},
    {"EXPN", kSmtpExpn},
    {"VRFY", kSmtpVrfy},
    {"STARTTLS", kSmtpStartTls},
    {"AUTH", kSmtpAuth},
}};

// A prefix starts with three digits and a blank. SmtpReplyText relies on that when it inserts the
// status code at offset 4.
struct ReplyEntry {
    int id;
    // Ends in a blank when a suffix is given, since the host name is appended directly after it.
    const char* prefix;  // text before the host name, or the whole text
    // Starts with a blank, which separates it from the host name.
    const char* suffix;  // text after the host name; nullptr: no host name
    // RFC 3463 status code; nullptr: none (greetings, EHLO, 354), or one
    // that the text itself holds.
    const char* enhanced;
};

// Every reply id with its text and its enhanced status code: the one place
// that maps a reply to its code.
constexpr std::array<ReplyEntry, 40> kReplies{{
    {kReplyEsmtpGreeting, "220 ", " ESMTP Service Ready", nullptr},
    {kReplyGreeting, "220 ", " SMTP Service Ready", nullptr},
    {kReplyClosing, "221 ", " SMTP Service Closing", "2.0.0"},
    {kReplyHelo, "250 ", " says hello", nullptr},
    {kReplyEhlo, "250 ", " says hello", nullptr},
    {kReplyOk, "250 Action okay", nullptr, "2.0.0"},
    {kReplyStartData, "354 Start mail input; end with <CRLF>.<CRLF>", nullptr, nullptr},
    {kReplyShuttingDown, "421 Server shutting down", nullptr, "4.3.2"},
    {kReplyLocalError, "451 Request action aborted; local processing error", nullptr, "4.3.0"},
    {kReplyNoStorage, "452 4.3.1 Insufficient system storage", nullptr, nullptr},
    {kReplySyntaxError, "500 Syntax error", nullptr, "5.5.2"},
    {kReplyParameterError, "501 Syntax error in parameters", nullptr, "5.5.4"},
    {kReplyNotImplemented, "502 Command not implmented", nullptr, "5.5.1"},
    {kReplyBadSequence, "503 Bad sequence of commands", nullptr, "5.5.1"},
    {kReplyTooManyRcpts, "552 Too many recipients", nullptr, "5.5.3"},
    {kReplyTooManySessions, "421 ", " Too many connections, try again later", "4.3.2"},
    {kReplyMessageTooBig, "552 Message exceeds fixed maximum message size", nullptr, "5.3.4"},
    {kReplyLineTooLong, "500 Line too long.", nullptr, "5.5.2"},
    {kReplyDataTimeout, "421 ", " Timeout, closing connection", "4.4.2"},
    {kReplyNoRecipients, "554 No valid recipients", nullptr, "5.5.1"},
    {kReplyReadyForTls, "220 2.0.0 Ready to start TLS", nullptr, nullptr},
    {kReplyAuthRequired, "530 5.7.0 Authentication required", nullptr, nullptr},
    {kReplyAuthOk, "235 2.7.0 Authentication successful", nullptr, nullptr},
    {kReplyAuthFailed, "535 5.7.8 Authentication credentials invalid", nullptr, nullptr},
    {kReplySenderNotOwned, "553 5.7.1 Sender address not owned by user", nullptr, nullptr},
    {kReplyAuthCancelled, "501 5.0.0 Authentication cancelled", nullptr, nullptr},
    {kReplyAuthBadEncoding, "501 5.5.2 Cannot decode response", nullptr, nullptr},
    {kReplyAuthBadMechanism, "504 5.5.4 Unrecognized authentication type", nullptr, nullptr},
    {kReplyAuthNeedsTls, "538 5.7.11 Encryption required for requested authentication mechanism", nullptr,
     nullptr},
    {kReplyTlsUnavailable, "454 4.7.0 TLS not available", nullptr, nullptr},
    {kReplyAuthUnavailable, "454 4.7.0 Temporary authentication failure", nullptr, nullptr},
    {kReplyAddressLimit, "421 4.7.0 Too many connections from your address", nullptr, nullptr},
    {kReplyNulInText, "554 5.6.0 Message contains NUL characters", nullptr, nullptr},
    {kReplyRelayDenied,
     "451 Request action aborted; local processing error; Only accept messages for local delivery.  If "
     "you are local, please try logging in again.",
     nullptr, "4.7.1"},
    {kReplyPolicyRefused,
     "451 Request action aborted; local processing error; Message cannot be delivered due to local "
     "security policy.",
     nullptr, "4.7.1"},
    {kReplySizeTooBig, "552 Message size exceeds fixed maximum message size", nullptr, "5.3.4"},
    {kReplyBadParameter, "555 Unsupported parameter", nullptr, "5.5.4"},
    {kReplyUserUnknown, "550 User unknown", nullptr, "5.1.1"},
    {kReplyPathTooLong, "501 5.1.3 Path too long", nullptr, nullptr},
    {kReplyEnvelopeFull, "452 4.5.3 Too many recipients", nullptr, nullptr},
}};

// Every reply id appears once: a second entry of an id would never be
// found.
constexpr bool ReplyIdsAreUnique() {
    // Compares each pair once. An array declared longer than its list would end in zeroed entries,
    // and two of those share id 0, so that mistake fails here too.
    for (size_t i = 0; i < kReplies.size(); ++i)
        for (size_t j = i + 1; j < kReplies.size(); ++j)
            if (kReplies[i].id == kReplies[j].id) return false;
    return true;
}
// Evaluated at compile time, so a duplicate id stops the build.
static_assert(ReplyIdsAreUnique(), "two replies of the table share an id");

// Compares directly instead of calling std::isdigit, which is undefined for a negative char and so
// for bytes above 127 where char is signed.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The length test comes first, so a text shorter than the prefix is simply no match.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsEsmtp(std::string_view text) {
    // Written as i + 5 <= size because size() - 5 would wrap around for a text shorter than five
    // bytes. The word is found anywhere, also inside a longer one.
    for (size_t i = 0; i + 5 <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, 5), "ESMTP")) return true;
    return false;
}

}  // namespace

// The view points into a string literal of the table, so it stays valid for the whole run of the
// program.
std::string_view GetCommandName(int code) {
    for (const auto& entry : kCommands)
        if (entry.code == code) return entry.name;
    return {};
}

int LookUpCommand(std::string_view name) {
    for (const auto& entry : kCommands)
        if (EqualsNoCase(entry.name, name)) return entry.code;
    return kSmtpNone;
}

// Tries a long verb first, then falls back to a four-letter one followed by a blank or the end of
// the line. On failure command.code is kSmtpNone and `error` holds the reason; on success `error`
// is left untouched.
bool ParseCommand(std::string_view line, SmtpCommand& command, std::string& error) {
    // Clears what an earlier line left, so a failed parse cannot leave an old code or argument
    // behind.
    command = {};
    const auto notExtracted = [&] {
        error = fmt::format("Unable to extract command name from string '{}'.", line);
        return false;
    };
    // A verb longer than four letters (STARTTLS) is a whole word.
    if (const std::string_view word = line.substr(0, line.find(' '));
        word.size() > 4 && LookUpCommand(word) != kSmtpNone) {
        command.code = LookUpCommand(word);
        // Without a blank the word is the whole line and the argument stays empty. "STARTTLS x"
        // gives word size 8, so the argument is substr(9), "x".
        if (word.size() < line.size()) command.argument.assign(line.substr(word.size() + 1));
        return true;
    }
    if (line.size() < 4) return notExtracted();
    std::string_view name = line.substr(0, 4);
    std::string_view argument;
    if (line.size() > 4) {
        // Rejects a longer unknown word such as "MAILX", which would otherwise pass as MAIL with
        // its tail cut off.
        if (line[4] != ' ') return notExtracted();
        argument = line.substr(5);
    }
    command.code = LookUpCommand(name);
    if (command.code == kSmtpNone) {
        error = fmt::format("Command '{}' is not known.", name);
        return false;
    }
    if (command.code == kSmtpMail || command.code == kSmtpRcpt) {
        const bool mail = command.code == kSmtpMail;
        const std::string_view keyword = mail ? "FROM:" : "TO:";
        // The keyword must follow the single blank at once: "MAIL  FROM:" with two blanks leaves "
        // FROM:" as the argument and is refused.
        if (!StartsWithNoCase(argument, keyword)) {
            error = mail ? "MAIL command was not complete" : "RCPT command was not complete";
            // The lookup has already set the code, so it is taken back to keep the rule that a
            // failed parse reports kSmtpNone.
            command.code = kSmtpNone;
            return false;
        }
        // For "RCPT TO:<a@b>" the argument is "TO:<a@b>"; removing three characters leaves
        // "<a@b>".
        argument.remove_prefix(keyword.size());
    }
    command.argument.assign(argument);
    return true;
}

// Assembles prefix, status code, host and suffix. For kReplyClosing with host "mx.example" and
// `enhanced` set, "221 " becomes "221 2.0.0 ", then the host and " SMTP Service Closing" follow.
// An unknown id gives an empty string.
std::string SmtpReplyText(int replyId, std::string_view host, std::string_view argument, bool enhanced) {
    for (const auto& entry : kReplies) {
        if (entry.id != replyId) continue;
        std::string text = entry.prefix;
        // RFC 2034 section 4: the status code follows the reply code and
        // its blank.
        if (enhanced && entry.enhanced) text.insert(4, std::string(entry.enhanced) + " ");
        if (entry.suffix) {
            text += host;
            text += entry.suffix;
        }
        // kReplyLocalError alone takes the argument; the other replies that begin with 451 ignore
        // it.
        if (replyId == kReplyLocalError && !argument.empty()) {
            text += "; ";
            text += argument;
        }
        return text;
    }
    return {};
}

std::string SmtpEhloReply(std::string_view host, const std::vector<std::string>& keywords) {
    // RFC 5321 section 4.1.1.1: the greeting line, then one keyword per
    // line; every line but the last is continued with "-".
    std::string reply = fmt::format("250{}{} says hello", keywords.empty() ? ' ' : '-', host);
    // The last keyword gets the blank that ends the reply. With the single keyword "SIZE" the
    // result is "250-host says hello", CR LF, "250 SIZE".
    for (size_t i = 0; i < keywords.size(); ++i)
        reply += fmt::format("\r\n250{}{}", i + 1 == keywords.size() ? ' ' : '-', keywords[i]);
    return reply;
}

// Cuts one blank-delimited item off the front per round. Runs of blanks and trailing blanks are
// skipped, and an empty text is a success with no parameters. On false the list keeps the items
// that came before the bad one.
bool ParseEsmtpParameters(std::string_view text, std::vector<EsmtpParameter>& parameters) {
    parameters.clear();
    // RFC 5321 section 4.1.2: parameters are separated by blanks; each is a
    // keyword, optionally "=" and a value of printable characters.
    while (!text.empty()) {
        const size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const size_t end = text.find(' ');
        std::string_view item = text.substr(0, end);
        // The item is removed before it is examined, so every round shortens the text and the loop
        // ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        // Splits at the first "=". Without one, find gives npos and the substr below takes the
        // whole item as the keyword.
        const size_t equals = item.find('=');
        std::string_view keyword = item.substr(0, equals);
        // The first character must be a letter or digit; a "-" is accepted only after it.
        if (keyword.empty() || !std::isalnum(static_cast<unsigned char>(keyword.front()))) return false;
        for (char c : keyword)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        EsmtpParameter parameter{std::string(keyword), {}, equals != std::string_view::npos};
        if (parameter.hasValue) {
            std::string_view value = item.substr(equals + 1);
            // "SIZE" alone is valid, "SIZE=" is not: an equals sign demands a value.
            if (value.empty()) return false;
            // Bytes above 127 are refused whether char is signed or not: they are either negative,
            // so below 33, or above 126.
            for (char c : value)
                if (c < 33 || c > 126 || c == '=') return false;
            parameter.value.assign(value);
        }
        // Upper-cased so that callers can compare keywords exactly; the value keeps its case.
        for (char& c : parameter.keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        parameters.push_back(std::move(parameter));
    }
    return true;
}

// The argument is inserted as it is, without checks. An empty one for MAIL gives "MAIL FROM:<>",
// the null reverse-path.
std::string SmtpCommandText(int code, std::string_view host, std::string_view argument) {
    switch (code) {
        case kSmtpHelo:
            return fmt::format("HELO {}", host);
        case kSmtpEhlo:
            return fmt::format("EHLO {}", host);
        case kSmtpData:
            return "DATA";
        case kSmtpDataEnd:
            return ".";
        case kSmtpEtrn:
            return fmt::format("ETRN {}", argument);
        case kSmtpQuit:
            return "QUIT";
        // RFC 5321 section 4.1.2: no blank between the colon and the path.
        case kSmtpMail:
            return fmt::format("MAIL FROM:<{}>", argument);
        case kSmtpRcpt:
            return fmt::format("RCPT TO:<{}>", argument);
        default:
            return {};
    }
}

void SmtpReplyParser::Reset() {
    // Zero marks that no reply is in progress; InReply and the continuation check in ParseReply
    // depend on it.
    pendingCode_ = 0;
    accumulated_.clear();
}

// The first line fixes the code, and later lines must repeat it. `code` and `text` are written on
// Complete alone, so they keep their old values after Continued and Error.
SmtpReplyParser::Result SmtpReplyParser::ParseReply(std::string_view line, int& code, std::string& text,
                                                    std::string& error) {
    const auto fail = [&](std::string message) {
        error = std::move(message);
        Reset();
        return Result::Error;
    };
    // RFC 5321 section 4.2: a reply line is the code alone, the code and a
    // blank with text, or the code and "-" with text on a continued line.
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return fail(fmt::format("Unable to extract reply number from string '{}'.", line));
    const bool last = line.size() == 3 || line[3] == ' ';
    int lineCode = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (lineCode < 200 || lineCode > 599)
        return fail(fmt::format("Reply number '{}' is not a valid reply code.", line.substr(0, 3)));
    // More than four characters are needed for any text: "250 " and "250" both give an empty one.
    std::string_view lineText = line.size() > 4 ? line.substr(4) : std::string_view();
    if (lineCode == 220 && ContainsEsmtp(lineText)) lineCode = kReplyEsmtpGreeting;
    if (pendingCode_ != 0) {
        const bool greeting =
            (pendingCode_ == 219 || pendingCode_ == 220) && (lineCode == 219 || lineCode == 220);
        // Greeting lines may mix 219 and 220, because the mapping above works per line and ESMTP
        // may be named on just one of them.
        if (lineCode != pendingCode_ && !greeting)
            return fail("Reply for command continuation does not match previous command.");
        // A greeting that names ESMTP on any of its lines is an ESMTP one.
        if (greeting && lineCode == 219) pendingCode_ = 219;
        // The extra 1 is the LF appended below.
        if (accumulated_.size() + lineText.size() + 1 > kMaxReplyBytes)
            return fail(fmt::format("Reply of more than {} bytes.", kMaxReplyBytes));
        accumulated_ += '\n';
    } else {
        pendingCode_ = lineCode;
    }
    accumulated_ += lineText;
    if (!last) return Result::Continued;
    // Taken from the first line and not from lineCode, which can be 220 on the last line of an
    // ESMTP greeting.
    code = pendingCode_;
    text = std::move(accumulated_);
    // Must come after the move: it clears the moved-from string, whose content is unspecified, and
    // readies the parser for the next reply.
    Reset();
    return Result::Complete;
}

}  // namespace tarvex
