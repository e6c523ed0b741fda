// The command table, the reply texts and the command and reply parsers.
#include <gtest/gtest.h>

#include "smtp/SmtpCommands.h"
#include "smtp/SmtpDotStuffer.h"

namespace tarvex {
namespace {

// A command is a known verb, in either case, followed by a space or the end of the line. MAIL and
// RCPT must also have their own FROM: or TO:.
TEST(SmtpCommands, ParsesCommandLines) {
    struct Case {
        const char* line;
        bool ok;
        int code;
        const char* argument;  // or the error
    };
    // The argument is passed on as it stands: the space after "FROM:" is kept, so whoever uses it
    // must allow for one. "NOOPX" fails because the verb does not end there, "XYZW" because it is
    // well formed but unknown.
    const Case cases[] = {
        {"mail from:<a@b.example>", true, kSmtpMail, "<a@b.example>"},
        {"MAIL FROM: <a@b.example>", true, kSmtpMail, " <a@b.example>"},
        {"rcpt To:<x@y>", true, kSmtpRcpt, "<x@y>"},
        {"NOOP", true, kSmtpNoop, ""},
        {"NOOP ", true, kSmtpNoop, ""},
        {"EHLO [192.0.2.1]", true, kSmtpEhlo, "[192.0.2.1]"},
        {"NOOPX", false, 0, "Unable to extract command name from string 'NOOPX'."},
        {"QU", false, 0, "Unable to extract command name from string 'QU'."},
        {"XYZW a", false, 0, "Command 'XYZW' is not known."},
        {"MAIL TO:<a@b>", false, 0, "MAIL command was not complete"},
        {"RCPT FROM:<a@b>", false, 0, "RCPT command was not complete"},
    };
    for (const auto& c : cases) {
        SmtpCommand command;
        std::string error;
        EXPECT_EQ(ParseCommand(c.line, command, error), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(command.code, c.code) << c.line;
            EXPECT_EQ(command.argument, c.argument) << c.line;
        } else {
            EXPECT_EQ(error, c.argument) << c.line;
        }
    }
    EXPECT_EQ(GetCommandName(kSmtpEtrn), "ETRN");
    // A number without a command gives an empty name rather than an error.
    EXPECT_EQ(GetCommandName(6), "");
}

// These are the exact texts on the wire, without the line end. An additional explanation is joined
// on with "; ", and the host name appears only where the reply has a place for it.
TEST(SmtpCommands, ReplyAndCommandTexts) {
    EXPECT_EQ(SmtpReplyText(kReplyEsmtpGreeting, "mx.example.org"), "220 mx.example.org ESMTP Service Ready");
    EXPECT_EQ(SmtpReplyText(kReplyEhlo, "mx.example.org"), "250 mx.example.org says hello");
    EXPECT_EQ(SmtpReplyText(kReplyLocalError, "h"), "451 Request action aborted; local processing error");
    EXPECT_EQ(SmtpReplyText(kReplyLocalError, "h", "Only local."),
              "451 Request action aborted; local processing error; Only local.");
    EXPECT_EQ(SmtpReplyText(kReplyTooManyRcpts, "h"), "552 Too many recipients");
    EXPECT_EQ(SmtpReplyText(kReplyNotImplemented, "h"), "502 Command not implmented");
    EXPECT_EQ(SmtpCommandText(kSmtpMail, "h", "a@b"), "MAIL FROM:<a@b>");
    EXPECT_EQ(SmtpCommandText(kSmtpRcpt, "h", "c@d"), "RCPT TO:<c@d>");
    EXPECT_EQ(SmtpCommandText(kSmtpEhlo, "me.example"), "EHLO me.example");
    EXPECT_EQ(SmtpCommandText(kSmtpDataEnd, "h"), ".");
    // As with the names, an unknown code gives an empty text.
    EXPECT_EQ(SmtpCommandText(42, "h"), "");
}

struct ReplyRun {
    SmtpReplyParser::Result result;
    int code = 0;
    std::string text, error;
};

// Feeds all lines but returns only the outcome of the last. The list must not be empty, as result
// has no value until a line has been parsed.
ReplyRun Feed(SmtpReplyParser& parser, std::initializer_list<const char*> lines) {
    ReplyRun run;
    for (const char* line : lines) run.result = parser.ParseReply(line, run.code, run.text, run.error);
    return run;
}

// One parser serves the whole test, so each reply also checks that the one before it left nothing
// behind.
TEST(SmtpCommands, ParsesMultiLineReplies) {
    SmtpReplyParser parser;
    ReplyRun run = Feed(parser, {"250-first", "250-second", "250 third"});
    EXPECT_EQ(run.result, SmtpReplyParser::Result::Complete);
    EXPECT_EQ(run.code, 250);
    EXPECT_EQ(run.text, "first\nsecond\nthird");
    // The line with a space after its code ends the reply, and the next line starts a new one.
    EXPECT_FALSE(parser.InReply());

    // A greeting naming ESMTP on its first line only, or its last only.
    run = Feed(parser, {"220-mx.example ESMTP Postfix", "220 welcome"});
    EXPECT_EQ(run.code, kReplyEsmtpGreeting);
    run = Feed(parser, {"220-mx.example", "220 ESMTP ready"});
    EXPECT_EQ(run.code, kReplyEsmtpGreeting);

    // All lines of a reply must carry the same code; 250 followed by 251 is an error, not a new
    // reply.
    run = Feed(parser, {"250-first", "251 other"});
    EXPECT_EQ(run.result, SmtpReplyParser::Result::Error);
    EXPECT_EQ(run.error, "Reply for command continuation does not match previous command.");

    // A bare code is a whole reply (RFC 5321 section 4.2).
    run = Feed(parser, {"250"});
    // The parser had just reported an error, yet this line is read as a new reply and not as a
    // continuation of the broken one.
    EXPECT_EQ(run.result, SmtpReplyParser::Result::Complete);
    EXPECT_EQ(run.code, 250);
    EXPECT_EQ(run.text, "");
}

TEST(SmtpCommands, RefusesMalformedReplies) {
    // The first two lie just outside the accepted range of 200 to 599. The others have too few or
    // too many digits, no digits at all, or something other than a space or "-" after the code.
    for (const char* line : {"199 low", "600 high", "25", "2500 x", "abc text", "250x"}) {
        SmtpReplyParser parser;
        ReplyRun run = Feed(parser, {line});
        EXPECT_EQ(run.result, SmtpReplyParser::Result::Error) << line;
    }
    SmtpReplyParser parser;
    EXPECT_EQ(Feed(parser, {"600 x"}).error, "Reply number '600' is not a valid reply code.");
    // A remote host cannot make a reply grow without end.
    const std::string chunk = "250-" + std::string(1000, 'x');
    SmtpReplyParser bounded;
    int code;
    std::string text, error;
    // Set to Continued so that the loop starts; it stops at the first other result.
    SmtpReplyParser::Result result = SmtpReplyParser::Result::Continued;
    // The hundred lines would come to 100,000 characters of text, so the parser has to give up
    // somewhere before that.
    for (int i = 0; i < 100 && result == SmtpReplyParser::Result::Continued; ++i)
        result = bounded.ParseReply(chunk, code, text, error);
    EXPECT_EQ(result, SmtpReplyParser::Result::Error);
}

// One stuffer sees all the pieces, so what it remembers of a line carries over from one to the
// next. Finish ends a last line that has no line end.
std::string Stuff(std::initializer_list<std::string_view> pieces) {
    SmtpDotStuffer stuffer;
    std::string out;
    for (auto piece : pieces) stuffer.Encode(piece, out);
    stuffer.Finish(out);
    return out;
}

// Keywords come out in upper case, while values keep their spelling, and any number of spaces may
// separate parameters. An "=" needs a value after it and a keyword before it.
TEST(SmtpCommands, ParsesEsmtpParameters) {
    struct Case {
        const char* text;
        bool ok;
        const char* parsed;  // keyword[=value] joined by ","
    } cases[] = {
        {"", true, ""},
        {"  body=8bitmime   SIZE=12 ", true, "BODY=8bitmime,SIZE=12"},
        {" SMTPUTF8", true, "SMTPUTF8"},
        {" X-A=", false, ""},
        {" =1", false, ""},
        {" -X=1", false, ""},
        {" A=b=c", false, ""},
        {" A=caf\xc3\xa9", false, ""},
        {" A_B=1", false, ""},
    };
    for (const Case& c : cases) {
        std::vector<EsmtpParameter> list;
        EXPECT_EQ(ParseEsmtpParameters(c.text, list), c.ok) << c.text;
        // What the list holds after a failure is not checked, so callers should not count on it.
        if (!c.ok) continue;
        std::string parsed;
        for (const auto& p : list)
            parsed += (parsed.empty() ? "" : ",") + p.keyword + (p.hasValue ? "=" + p.value : "");
        EXPECT_EQ(parsed, c.parsed) << c.text;
    }
    // Every reply but the greeting, EHLO and 354 carries an enhanced code.
    EXPECT_EQ(SmtpReplyText(kReplyLocalError, "h", "why", true),
              "451 4.3.0 Request action aborted; local processing error; why");
    // The same flag that adds "4.3.0" above leaves these two replies as they are.
    EXPECT_EQ(SmtpReplyText(kReplyStartData, "h", {}, true), "354 Start mail input; end with <CRLF>.<CRLF>");
    EXPECT_EQ(SmtpReplyText(kReplyEsmtpGreeting, "h", {}, true), "220 h ESMTP Service Ready");
    // Without keywords the reply is a single line. With them every line but the last has "250-",
    // so the greeting line changes as well.
    EXPECT_EQ(SmtpEhloReply("h", {}), "250 h says hello");
    EXPECT_EQ(SmtpEhloReply("h", {"SIZE 0", "8BITMIME"}), "250-h says hello\r\n250-SIZE 0\r\n250 8BITMIME");
}

// A CR at the end of a piece must wait for the next one: "a\r" and "\n.x" make one line end, not
// two, and the dot after it begins a line and is doubled.
TEST(SmtpDotStuffer, StuffsDotsAndEndsEveryLineWithCrLf) {
    EXPECT_EQ(Stuff({".start\r\nmid.dle\r\n.\r\n"}), "..start\r\nmid.dle\r\n..\r\n");
    // A dot line ended by a bare LF or CR is stuffed too, and every line
    // goes out with CR LF: the data cannot end early at any peer.
    EXPECT_EQ(Stuff({"a\n.\nb\r.\r\n"}), "a\r\n..\r\nb\r\n..\r\n");
    // Pieces split anywhere, a CR LF included.
    EXPECT_EQ(Stuff({"a\r", "\n.", "x"}), "a\r\n..x\r\n");
    // No input means no line, so Finish adds no CR LF of its own.
    EXPECT_EQ(Stuff({""}), "");
    // Long lines are sent whole.
    const std::string longLine(5000, 'y');
    // The 5000 characters are not folded; the only addition is the line end.
    EXPECT_EQ(Stuff({longLine}), longLine + "\r\n");
}

}  // namespace
}  // namespace tarvex
