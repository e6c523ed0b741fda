// The server session's dialogue without a socket: each line in, each reply
// out, with a policy whose answers the test sets and a scratch queue
// directory for the message files.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/tests/MailTestSupport.h"
#include "smtp/SmtpServerSession.h"
#include "smtp/tests/FakeServerPolicy.h"

namespace tarvex {
namespace {

using test::List;
using test::ReadFile;
using test::ScratchRoot;

// The Part's dialogue: extensions and the recipient check off; the tests
// of those turn them on.
SmtpServerSettings PlainSettings() {
    // Only these two switches differ from the defaults. A test that changes the fixture's settings
    // calls Restart() afterwards, so that a new session is built from them.
    SmtpServerSettings settings;
    settings.esmtpExtensions = false;
    settings.rejectUnknownRecipients = false;
    return settings;
}

// Fixture for one session. The session is declared last, so it is destroyed first, while the
// policy it calls and the scratch directory holding its message file still exist.
class ServerSessionTest : public ::testing::Test {
  public:
    ServerSessionTest() {
        session = std::make_unique<SmtpServerSession>(policy, settings, 7, "192.0.2.9", "127.0.0.1");
    }

    // A line with CR LF; the reply or "" when there is none.  As the
    // driver does, the session is told when its reply was sent.
    std::string Say(std::string_view line, SmtpLineEnd end = SmtpLineEnd::CrLf) {
        // No value means the session has nothing to send, as for message text. AfterReply() runs
        // only for a real reply, since it writes the "Out: " line and does the work put off until
        // the reply is out.
        std::optional<std::string> reply = session->OnLine(line, end);
        if (reply) session->AfterReply();
        return reply.value_or("");
    }
    void Restart() {
        // The old session is destroyed before the new one is built. With the assignment alone the
        // new one would be constructed first, and two sessions would share the policy and the
        // queue directory for a moment.
        session.reset();
        session = std::make_unique<SmtpServerSession>(policy, settings, 7, "192.0.2.9", "127.0.0.1");
    }
    void Open() {
        // The greeting is not reported as sent here, so a test that wants it in the log calls
        // AfterReply() itself. An ASSERT that fails in this helper leaves only the helper, not the
        // calling test.
        ASSERT_EQ(session->Greeting(), "220 mx.example.org ESMTP Service Ready");
        const std::string hello = Say("EHLO client.example.net");
        // Only the first line of the reply is compared. A one-line reply holds no CR, so find()
        // gives npos and substr() returns it whole.
        ASSERT_EQ(hello.substr(0, hello.find('\r')), settings.esmtpExtensions
                                                         ? "250-mx.example.org says hello"
                                                         : "250 mx.example.org says hello");
    }
    std::string Body(size_t i) {
        // at() throws when no such message was posted, which fails the test instead of reading
        // past the vector.
        const std::string content = ReadFile(policy.posted.at(i)->getFilePath());
        // The envelope (From:, To: and the like) ends at the first empty line. What follows is the
        // stored message, beginning with the server's own Received line; the 4 skips CR LF CR LF.
        return content.substr(content.find("\r\n\r\n") + 4);
    }
    std::vector<std::string> QueueFiles() { return List(root.out); }

    ScratchRoot root;
    FakePolicy policy;
    SmtpServerSettings settings = PlainSettings();
    std::unique_ptr<SmtpServerSession> session;
};

TEST_F(ServerSessionTest, ReceivesAMessageAndPostsItDurable) {
    Open();
    EXPECT_EQ(Say("MAIL FROM:<ann@example.net>"), "250 Action okay");
    EXPECT_EQ(Say("RCPT TO:<bob@example.org>"), "250 Action okay");
    EXPECT_EQ(Say("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    EXPECT_EQ(Say("Subject: hi"), "");
    EXPECT_EQ(Say(""), "");
    // A client doubles a leading dot so that the line cannot be taken for the end. The session
    // removes one again, so the file holds ".two dots".
    EXPECT_EQ(Say("..two dots"), "");
    EXPECT_EQ(Say("."), "250 Action okay");
    ASSERT_EQ(policy.posted.size(), 1u);
    const std::string file = ReadFile(policy.posted[0]->getFilePath());
    // The envelope is compared in full, up to and including its empty line, so an extra or
    // reordered line fails here too.
    EXPECT_EQ(file.substr(0, file.find("\r\n\r\n") + 4),
              "From: ann@example.net\r\nTo: bob@example.org\r\n\r\n");
    EXPECT_NE(file.find("Received: by mx.example.org from client.example.net(192.0.2.9)"), std::string::npos);
    EXPECT_NE(Body(0).find("Subject: hi\r\n\r\n.two dots\r\n"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(policy.posted[0]->getFileName().rfind("newmsg_", 0), 0u);
    // After a message the session waits for another MAIL, with no new EHLO needed.
    EXPECT_EQ(session->GetState(), SmtpServerSession::kWaitMail);
    EXPECT_EQ(policy.stats["StartedReceiving"], 1);
    EXPECT_EQ(Say("QUIT"), "221 mx.example.org SMTP Service Closing");
    EXPECT_EQ(session->GetState(), SmtpServerSession::kHangUp);
}

// The end needs CR LF both before and after the dot, so the session must remember how the previous
// line ended. Here the first dot fails by its own LF, the second by the LF after "smuggled", and
// the third, after "after" with CR LF, ends the text.
TEST_F(ServerSessionTest, OnlyCrLfDotCrLfEndsTheData) {
    Open();
    Say("MAIL FROM:<ann@example.net>");
    Say("RCPT TO:<bob@example.org>");
    Say("DATA");
    // A dot ended by a bare LF, and a dot after a line ended by one, are data.
    EXPECT_EQ(Say(".", SmtpLineEnd::Lf), "");
    EXPECT_EQ(Say("smuggled", SmtpLineEnd::Lf), "");
    EXPECT_EQ(Say("."), "");
    EXPECT_EQ(Say("after"), "");
    EXPECT_EQ(Say("."), "250 Action okay");
    ASSERT_EQ(policy.posted.size(), 1u);
    // Bare LF ends are stored as CR LF, and a lone dot that counts as data keeps its dot.
    EXPECT_NE(Body(0).find(".\r\nsmuggled\r\n.\r\nafter\r\n"), std::string::npos);
}

// Each fault arises inside the text, but the refusal is given only at the final dot: until then
// the client is sending text and does not look for a reply.
TEST_F(ServerSessionTest, RefusedMessagesLeaveNoFile) {
    struct Case {
        const char* name;
        std::function<void(ServerSessionTest&)> body;
        const char* reply;
    };
    const Case cases[] = {
        {"long line",
         [](ServerSessionTest& t) {
             // A normal line comes first, so the message has begun when the oversized one arrives,
             // and "more" shows that later text does not lift the refusal.
             t.Say("line");
             t.Say("", SmtpLineEnd::TooLong);
             t.Say("more");
         },
         "500 Line too long."},
        {"too big",
         [](ServerSessionTest& t) {
             // Twenty lines of 100 characters make at least 2000 bytes against the limit of 1000
             // set below.
             for (int i = 0; i < 20; ++i) t.Say(std::string(100, 'x'));
         },
         "552 Message exceeds fixed maximum message size"},
        // A NUL that a next host might drop before it looks for the end.
        {"NUL byte",
         [](ServerSessionTest& t) {
             t.Say("before");
             // The length 5 is needed: built from the literal alone, the string would stop at the
             // first NUL and hold just "a".
             t.Say(std::string("a\0.\0b", 5));
             t.Say("after");
         },
         "554 5.6.0 Message contains NUL characters"},
    };
    // The limit holds for all three cases. The other two stay well under it, so each meets its own
    // refusal.
    settings.maxMessageSize = 1000;
    for (const auto& c : cases) {
        // The previous pass ends with a MAIL accepted, so a fresh session is needed before the
        // next greeting.
        Restart();
        Open();
        Say("MAIL FROM:<ann@example.net>");
        Say("RCPT TO:<bob@example.org>");
        Say("DATA");
        c.body(*this);
        EXPECT_EQ(Say("."), c.reply) << c.name;
        EXPECT_TRUE(policy.posted.empty()) << c.name;
        EXPECT_TRUE(QueueFiles().empty()) << c.name;
        // The session goes on with the next message.
        EXPECT_EQ(Say("MAIL FROM:<ann@example.net>"), "250 Action okay") << c.name;
    }
    // A client that goes away in the middle, and a RSET, drop the file.
    Say("RCPT TO:<bob@example.org>");
    // This goes on in the transaction that the last pass of the loop left open with its MAIL.
    Say("DATA");
    Say("partial");
    // Destroying the session without a QUIT stands for the lost connection. Its destructor has to
    // remove the unfinished file.
    session.reset();
    EXPECT_TRUE(QueueFiles().empty());
}

// A domain the user database cannot place now gets a temporary refusal
// from a client that may not relay (not the relay refusal), and is taken
// from one that may: the queue places it later.
TEST_F(ServerSessionTest, ADomainTheStoreCannotPlaceIsRefusedForNow) {
    policy.unknownDomains = {"example.org"};
    Open();
    Say("MAIL FROM:<ann@example.net>");
    EXPECT_EQ(Say("RCPT TO:<bob@example.org>"),
              "451 Request action aborted; local processing error; Cannot look the domain up now; try again "
              "later.");
    // The refusal must not be counted as a relay attempt, since nothing is known yet about whether
    // the domain is local.
    EXPECT_EQ(policy.stats["Unauthenticated Attempt"], 0);
    // The policy is asked again at the next RCPT, so the change works in the running session and
    // the same address is now taken. The refused RCPT has not ended the transaction.
    policy.relay = true;
    EXPECT_EQ(Say("RCPT TO:<bob@example.org>"), "250 Action okay");
}

// Without room for a new message, MAIL and RCPT are answered with the
// temporary 452, never 250, and nothing is written.
TEST_F(ServerSessionTest, NoRoomForAMessageRefusesItBeforeItsData) {
    Open();
    policy.storageSpace = false;
    EXPECT_EQ(Say("MAIL FROM:<ann@example.net>"), "452 4.3.1 Insufficient system storage");
    // A refused MAIL opens no transaction, so the client may simply repeat it once there is room.
    EXPECT_EQ(session->GetState(), SmtpServerSession::kWaitMail);
    policy.storageSpace = true;
    EXPECT_EQ(Say("MAIL FROM:<ann@example.net>"), "250 Action okay");
    // Room can run out after MAIL was accepted, so it is checked again at RCPT.
    policy.storageSpace = false;
    EXPECT_EQ(Say("RCPT TO:<bob@example.org>"), "452 4.3.1 Insufficient system storage");
    EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(ServerSessionTest, DataWithoutARecipientIsRefusedAtItsEnd) {
    // A message for nobody would be answered 250 and then lost.
    Open();
    Say("MAIL FROM:<ann@example.net>");
    // The byte 0xD7 in the domain makes the address invalid. The hex escape ends there because "p"
    // is not a hex digit.
    EXPECT_EQ(Say("RCPT TO:<bob@exam\xd7ple.org>"), "501 Syntax error in parameters");
    // DATA is still answered 354, so the text is read as text and not as commands. The refusal
    // follows at the dot, and the transaction is then cleared for the next MAIL.
    EXPECT_EQ(Say("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    EXPECT_EQ(Say("text"), "");
    EXPECT_EQ(Say("."), "554 No valid recipients");
    EXPECT_TRUE(policy.posted.empty());
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(Say("MAIL FROM:<ann@example.net>"), "250 Action okay");
}

TEST_F(ServerSessionTest, RelayAndAccessPolicy) {
    Open();
    Say("MAIL FROM:<>");
    EXPECT_NE(policy.log.find("MAIL FROM: <>"), std::string::npos);
    const std::string onlyLocal =
        "451 Request action aborted; local processing error; Only accept messages for local delivery.  If "
        "you are "
        "local, please try logging in again.";
    EXPECT_EQ(Say("RCPT TO:<bob@example.org>"), "250 Action okay");
    EXPECT_EQ(Say("RCPT TO:<joe@elsewhere.example>"), onlyLocal);
    // Only joe at the foreign domain counts; bob's local address needs no right to relay.
    EXPECT_EQ(policy.stats["Unauthenticated Attempt"], 1);
    // A banned client may still write to postmaster.  The ban, which may
    // ask DNS lists, is asked once per session.
    policy.banned = true;
    // The first session already has its answer about the ban and would not ask again, so the
    // banned client needs a new one.
    Restart();
    Open();
    Say("MAIL FROM:<ann@example.net>");
    const std::string banned =
        "451 Request action aborted; local processing error; Message cannot be delivered due to local "
        "security "
        "policy.";
    EXPECT_EQ(Say("RCPT TO:<bob@example.org>"), banned);
    // The mailbox name is matched without regard to case.
    EXPECT_EQ(Say("RCPT TO:<PostMaster@example.org>"), "250 Action okay");
    EXPECT_EQ(Say("RCPT TO:<joe@elsewhere.example>"), banned);
    // One check for each of the two sessions, although they handled five RCPT commands between
    // them by now.
    EXPECT_EQ(policy.banChecks, 2);
    // Bob and joe were refused for the ban; postmaster was let through and is not counted.
    EXPECT_EQ(policy.stats["RemoteIpBannedAttempt"], 2);
    // The right to relay outweighs the ban, even in a session that has already refused the same
    // recipient.
    policy.relay = true;
    EXPECT_EQ(Say("RCPT TO:<joe@elsewhere.example>"), "250 Action okay");
}

TEST_F(ServerSessionTest, RecipientLimitAndSequence) {
    settings.maxRcpts = 2;
    Restart();
    // No EHLO is said on purpose: MAIL is out of sequence at first, yet RSET brings the session to
    // the point where MAIL is accepted.
    session->Greeting();
    EXPECT_EQ(Say("MAIL FROM:<a@b.example>"), "503 Bad sequence of commands");
    EXPECT_EQ(Say("RSET"), "250 Action okay");
    EXPECT_EQ(Say("MAIL FROM:<a@b.example>"), "250 Action okay");
    EXPECT_EQ(Say("RCPT TO:<r1@example.org>"), "250 Action okay");
    EXPECT_EQ(Say("RCPT TO:<r2@example.org>"), "250 Action okay");
    EXPECT_EQ(Say("RCPT TO:<r3@example.org>"), "552 Too many recipients");
    // None of the refused commands from here to DATA disturbs the open transaction: its two
    // recipients are still there at the end.
    EXPECT_EQ(Say("MAIL FROM:<a@b.example>"), "503 Bad sequence of commands");
    EXPECT_EQ(Say("VRFY bob"), "502 Command not implmented");
    EXPECT_EQ(Say("bogus"), "500 Syntax error");
    EXPECT_EQ(Say("NOOP"), "250 Action okay");
    EXPECT_EQ(Say("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    // A dot straight after DATA is an empty message, and it is accepted.
    EXPECT_EQ(Say("."), "250 Action okay");
    EXPECT_EQ(policy.posted.at(0)->getRcptCount(), 2);
    // Outside the text an overlong line is answered at once, unlike within DATA, where the answer
    // waits for the dot.
    EXPECT_EQ(Say("", SmtpLineEnd::TooLong), "500 Line too long.");
}

// Paths over 256 characters are refused, and the recipients that would not
// fit a loadable message file wait for another transaction: the file of
// what was accepted loads back with every recipient.
TEST_F(ServerSessionTest, PathAndEnvelopeLimits) {
    // This lifts the recipient limit far above what the envelope can hold, so that the size of the
    // envelope is what stops the loop below.
    settings.maxRcpts = 5000;
    Restart();
    Open();
    const auto path = [](size_t length) {  // "<" + local@example.org + ">"
        // The 2 is for the angle brackets and the 12 for "@example.org": path(256) has 242
        // letters. A length under 14 would wrap around, as size_t is unsigned.
        return "<" + std::string(length - 2 - 12, 'a') + "@example.org>";
    };
    EXPECT_EQ(Say("MAIL FROM:" + path(257)), "501 5.1.3 Path too long");
    // The limit also holds for a path without brackets: 255 letters and "@x" make 257 characters.
    EXPECT_EQ(Say("MAIL FROM:" + std::string(255, 'b') + "@x"), "501 5.1.3 Path too long");
    EXPECT_EQ(Say("MAIL FROM:" + path(256)), "250 Action okay");
    EXPECT_EQ(Say("RCPT TO:" + path(60000)), "501 5.1.3 Path too long");
    EXPECT_EQ(Say("RCPT TO:" + path(257)), "501 5.1.3 Path too long");
    size_t accepted = 0;
    std::string reply;
    while ((reply = Say("RCPT TO:" + path(256))) == "250 Action okay") ++accepted;
    EXPECT_EQ(reply, "452 4.5.3 Too many recipients");
    // From: line (6 + 254 + 2), each To: line (4 + 254 + 2), the empty line.
    EXPECT_EQ(accepted, (65536 - 262 - 2) / 260);
    // The 452 refuses just that one recipient. The accepted ones stay, and the message goes
    // through for them.
    EXPECT_EQ(Say("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    EXPECT_EQ(Say("Subject: many"), "");
    EXPECT_EQ(Say("."), "250 Action okay");
    MxEvent_HaveNewMessage loaded;
    ASSERT_TRUE(loaded.loadFromFile(policy.posted.at(0)->getFilePath()));
    EXPECT_EQ(loaded.getRcptCount(), static_cast<int>(accepted));
}

TEST_F(ServerSessionTest, HeloNames) {
    struct Case {
        const char* line;
        const char* reply;
    };
    const Case cases[] = {
        {"EHLO [192.0.2.1]", "250 mx.example.org says hello"},
        {"HELO client.example.net", "250 mx.example.org says hello"},
        {"EHLO two names", "501 Syntax error in parameters"},
        {"EHLO [300.1.1.1]", "501 Syntax error in parameters"},
        {"EHLO", "501 Syntax error in parameters"},
    };
    for (const auto& c : cases) {
        Restart();
        session->Greeting();
        EXPECT_EQ(Say(c.line), c.reply) << c.line;
    }
    // Without a reverse entry the peer is named by its address; "<>" stays
    // the null reverse-path in the file.
    policy.reverseName.clear();
    // The reverse name is looked up once per session, so clearing it needs a new session to show.
    Restart();
    session->Greeting();
    Say("EHLO [192.0.2.9]");
    EXPECT_EQ(session->GetPeerName(), "[192.0.2.9]");
    EXPECT_EQ(Say("MAIL FROM:<>"), "250 Action okay");
    Say("RCPT TO:<bob@example.org>");
    Say("DATA");
    Say(".");
    ASSERT_EQ(policy.posted.size(), 1u);
    EXPECT_EQ(policy.posted[0]->getMailFrom(), "<>");
    // The ten characters are "From: " (6), "<>" (2) and CR LF (2). An ordinary sender is written
    // without its brackets.
    EXPECT_EQ(ReadFile(policy.posted[0]->getFilePath()).substr(0, 10), "From: <>\r\n");
}

// At trace level 5 the dialogue is in the log in its order: each command
// line read, the session's own lines about it, then the reply once sent.
TEST_F(ServerSessionTest, TheDialogueIsInTheLogAtLevelFive) {
    EXPECT_EQ(session->Greeting(), "220 mx.example.org ESMTP Service Ready");
    // The greeting's "Out: " line and "Greeting sent." are written only once it is reported as
    // sent.
    session->AfterReply();
    Say("EHLO client.example.net");
    Say("MAIL FROM:<ann@example.net>");
    // Without a RCPT the dialogue ends in the 554, which shows that a refusal is logged like any
    // other reply.
    Say("DATA");
    Say("Subject: text lines are not traced");
    Say(".");
    const char* expected[] = {
        "0007: Out: 220 mx.example.org ESMTP Service Ready",
        "0007: Greeting sent.",
        "0007: In : EHLO client.example.net",
        "0007: EHLO client.example.net",
        "0007: Out: 250 mx.example.org says hello",
        "0007: In : MAIL FROM:<ann@example.net>",
        "0007: MAIL FROM: <ann@example.net>",
        "0007: Out: 250 Action okay",
        "0007: In : DATA",
        "0007: Out: 354 Start mail input; end with <CRLF>.<CRLF>",
        "0007: Out: 554 No valid recipients",
    };
    size_t at = 0;
    for (const char* line : expected) {
        // Each search starts where the last one matched, so the order is checked while other lines
        // may stand between. The added newline makes the text match up to the end of its log line.
        const size_t found = policy.log.find(std::string(line) + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << policy.log;
        at = found;
    }
    EXPECT_EQ(policy.log.find("text lines"), std::string::npos);
    // Below level 5 neither line is made.
    policy.log.clear();
    policy.logLevel = 4;
    Restart();
    Open();
    Say("NOOP");
    EXPECT_EQ(policy.log.find("In : "), std::string::npos) << policy.log;
    EXPECT_EQ(policy.log.find("Out: "), std::string::npos) << policy.log;
    // The command's own line is still logged, so the two absences above come from the level and
    // not from an empty log.
    EXPECT_NE(policy.log.find("NOOP"), std::string::npos) << policy.log;
}

TEST_F(ServerSessionTest, AReplyThatCannotBeSentIsLoggedByItsStage) {
    struct Case {
        // Each case names the dialogue up to the reply that fails; an empty list means the
        // greeting itself fails.
        std::vector<std::string> lines;  // said before the reply that fails
        const char* logged;
    } cases[] = {
        {{}, "Unable to send HELO: gone"},
        {{"EHLO client.example.net"}, "Unable to send response to HELO: gone"},
        {{"EHLO client.example.net", "MAIL FROM:<a@b.example>"}, "Unable to send response to FROM: gone"},
        {{"EHLO client.example.net", "MAIL FROM:<a@b.example>", "RCPT TO:<bob@example.org>"},
         "Unable to send response to RCPT or DATA: gone"},
    };
    for (const Case& c : cases) {
        policy.log.clear();
        Restart();
        session->Greeting();
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // The reply to the previous line is confirmed only when another line follows, so the
            // last reply is still unsent when the failure is reported. OnLine() is called directly
            // because Say() would confirm it.
            if (i > 0) session->AfterReply();
            session->OnLine(c.lines[i], SmtpLineEnd::CrLf);
        }
        session->OnSendFailed("gone");
        EXPECT_NE(policy.log.find(std::string("0007: ") + c.logged + "\n"), std::string::npos)
            << c.logged << "\n"
            << policy.log;
        // The replies sent before are logged as sent, the one that failed not.
        size_t sent = 0;
        for (size_t at = policy.log.find("Out: "); at != std::string::npos;
             at = policy.log.find("Out: ", at + 1))
            ++sent;
        // With three lines, two replies were confirmed. The greeting never is, so it does not
        // count, and the empty list is handled apart because 0 - 1 would wrap around.
        EXPECT_EQ(sent, c.lines.empty() ? 0 : c.lines.size() - 1) << policy.log;
        EXPECT_EQ(session->GetState(), SmtpServerSession::kHangUp);
    }
}

TEST_F(ServerSessionTest, ShutDownDropsTheMessage) {
    Open();
    Say("MAIL FROM:<a@b.example>");
    Say("RCPT TO:<bob@example.org>");
    Say("DATA");
    Say("text");
    EXPECT_EQ(session->ShutDown(), "421 Server shutting down");
    EXPECT_EQ(session->GetState(), SmtpServerSession::kClosed);
    // The file is gone as soon as ShutDown() returns, while the session object still exists.
    EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(ServerSessionTest, ExtensionsChangeTheEhloReplyAndAddEnhancedCodes) {
    // Lines within the reply are separated by CR LF, and all but the last have "250-". The final
    // CR LF is not part of it; the driver adds that on writing.
    const std::string ehlo =
        "250-mx.example.org says hello\r\n250-SIZE 1000\r\n250-PIPELINING\r\n250-8BITMIME\r\n"
        "250 ENHANCEDSTATUSCODES";
    const std::string onlyLocal =
        "Request action aborted; local processing error; Only accept messages for local delivery.  If you "
        "are "
        "local, please try logging in again.";
    struct Exchange {
        const char* line;
        std::string off;
        std::string on;
    };
    // The order matters: the second MAIL is out of sequence only because the first was accepted,
    // and QUIT ends the session.
    const Exchange dialogue[] = {
        {"EHLO client.example.net", "250 mx.example.org says hello", ehlo},
        {"VRFY bob", "502 Command not implmented", "502 5.5.1 Command not implmented"},
        {"FROB", "500 Syntax error", "500 5.5.2 Syntax error"},
        {"MAIL FROM:<ann@example.net>", "250 Action okay", "250 2.0.0 Action okay"},
        {"MAIL FROM:<ann@example.net>", "503 Bad sequence of commands", "503 5.5.1 Bad sequence of commands"},
        {"RCPT TO:<joe@elsewhere.example>", "451 " + onlyLocal, "451 4.7.1 " + onlyLocal},
        {"RCPT TO:<bob@example.org>", "250 Action okay", "250 2.0.0 Action okay"},
        {"QUIT", "221 mx.example.org SMTP Service Closing", "221 2.0.0 mx.example.org SMTP Service Closing"},
    };
    // This is the number announced after SIZE in the EHLO reply.
    settings.maxMessageSize = 1000;
    for (const bool on : {false, true}) {
        settings.esmtpExtensions = on;
        Restart();
        // The greeting carries no status code (RFC 2034 section 4).
        EXPECT_EQ(session->Greeting(), "220 mx.example.org ESMTP Service Ready");
        for (const Exchange& e : dialogue) EXPECT_EQ(Say(e.line), on ? e.on : e.off) << e.line;
        // HELO gets the one line either way.
        Restart();
        session->Greeting();
        EXPECT_EQ(Say("HELO client.example.net"), "250 mx.example.org says hello");
    }
}

TEST_F(ServerSessionTest, MailAndRcptParameters) {
    settings.esmtpExtensions = true;
    settings.maxMessageSize = 1000;
    const char* tooBig = "552 5.3.4 Message size exceeds fixed maximum message size";
    // A null bodyType marks a refused MAIL, an empty one an accepted MAIL without a Body: line.
    // SIZE may equal the limit of 1000 but not pass it, and a number too large for 64 bits counts
    // as too big, not as a syntax error. "7bit" is recorded in capitals.
    struct Case {
        const char* mail;
        const char* reply;
        const char* bodyType;  // recorded in the file's envelope
    } cases[] = {
        {"MAIL FROM:<ann@example.net> SIZE=1000", "250 2.0.0 Action okay", ""},
        {"MAIL FROM:<ann@example.net> SIZE=1001", tooBig, nullptr},
        {"MAIL FROM:<ann@example.net> SIZE=99999999999999999999999", tooBig, nullptr},
        {"MAIL FROM:<ann@example.net> SIZE=12x", "501 5.5.4 Syntax error in parameters", nullptr},
        {"MAIL FROM:<ann@example.net> SIZE=", "501 5.5.4 Syntax error in parameters", nullptr},
        {"MAIL FROM:<ann@example.net> BODY=8BITMIME SIZE=10", "250 2.0.0 Action okay", "8BITMIME"},
        {"MAIL FROM:<ann@example.net>  body=7bit", "250 2.0.0 Action okay", "7BIT"},
        {"MAIL FROM:<> BODY=8BITMIME", "250 2.0.0 Action okay", "8BITMIME"},
        {"MAIL FROM:<ann@example.net> BODY=BINARYMIME", "555 5.5.4 Unsupported parameter", nullptr},
        {"MAIL FROM:<ann@example.net> RET=HDRS", "555 5.5.4 Unsupported parameter", nullptr},
    };
    for (const Case& c : cases) {
        Restart();
        Open();
        EXPECT_EQ(Say(c.mail), c.reply) << c.mail;
        if (!c.bodyType) continue;
        // The unsupported parameter refuses this command alone; the same recipient without it is
        // taken next and appears once in the file.
        EXPECT_EQ(Say("RCPT TO:<bob@example.org> NOTIFY=NEVER"), "555 5.5.4 Unsupported parameter");
        EXPECT_EQ(Say("RCPT TO:<bob@example.org>"), "250 2.0.0 Action okay");
        Say("DATA");
        // The two bytes of the accented letter are above 127. They are accepted whatever BODY
        // said, even 7BIT or nothing.
        Say("Subject: caf\xc3\xa9");
        ASSERT_EQ(Say("."), "250 2.0.0 Action okay") << c.mail;
        // Messages of earlier cases stay in the policy's list, so the newest one is at the back.
        const std::string file = ReadFile(policy.posted.back()->getFilePath());
        const std::string head = file.substr(0, file.find("\r\n\r\n") + 2);
        EXPECT_EQ(head.find("Body: "), *c.bodyType ? head.find("\r\n") + 2 : std::string::npos) << c.mail;
        EXPECT_NE(head.find(std::string("Body: ") + c.bodyType + "\r\nTo: bob@example.org\r\n"),
                  *c.bodyType ? std::string::npos : 0u)
            << c.mail;
    }
    // Off: the parameters are not looked at, as before.
    settings.esmtpExtensions = false;
    Restart();
    Open();
    // SIZE=5000 is over the limit of 1000 and FOO is unknown, yet neither is refused.
    EXPECT_EQ(Say("MAIL FROM:<ann@example.net> SIZE=5000 FOO"), "250 Action okay");
    EXPECT_EQ(Say("RCPT TO:<bob@example.org> NOTIFY=NEVER"), "250 Action okay");
}

TEST_F(ServerSessionTest, UnknownLocalRecipientsAreRefusedAtRcpt) {
    settings.esmtpExtensions = true;
    settings.rejectUnknownRecipients = true;
    Restart();
    Open();
    Say("MAIL FROM:<ann@example.net>");
    EXPECT_EQ(Say("RCPT TO:<bob@example.org>"), "250 2.0.0 Action okay");
    EXPECT_EQ(Say("RCPT TO:<nobody@example.org>"), "550 5.1.1 User unknown");
    EXPECT_EQ(Say("RCPT TO:<Postmaster>"), "250 2.0.0 Action okay");
    // A remote recipient of a relaying client is not looked up.
    policy.relay = true;
    // The count is kept before the remote RCPT so that the comparison shows no lookup was made for
    // it.
    const int lookups = policy.recipientLookups;
    EXPECT_EQ(Say("RCPT TO:<joe@elsewhere.example>"), "250 2.0.0 Action okay");
    EXPECT_EQ(policy.recipientLookups, lookups);
    // A store that cannot answer refuses for now, never for good.
    policy.storeBroken = true;
    // Bob exists and was accepted before, so the answer depends on the store's failure alone. It
    // is a 451, which lets the client try again, where a 550 would make it give up.
    EXPECT_EQ(
        Say("RCPT TO:<bob@example.org>"),
        "451 4.3.0 Request action aborted; local processing error; Unable to look up the recipient, try "
        "again later.");
    policy.storeBroken = false;
    EXPECT_NE(policy.log.find("Unknown local recipient <nobody@example.org>."), std::string::npos);
    Say("DATA");
    Say(".");
    ASSERT_EQ(policy.posted.size(), 1u);
    // Recipients stand in the order they were accepted, without the refused ones. Postmaster,
    // given without a domain, is kept with an empty one as "Postmaster@".
    EXPECT_EQ(policy.posted[0]->getRcptList(),
              (std::vector<std::string>{"bob@example.org", "Postmaster@", "joe@elsewhere.example"}));
    // Off: the recipient is taken, and reported on after delivery fails.
    settings.esmtpExtensions = false;
    settings.rejectUnknownRecipients = false;
    Restart();
    Open();
    Say("MAIL FROM:<ann@example.net>");
    EXPECT_EQ(Say("RCPT TO:<nobody@example.org>"), "250 Action okay");
}

}  // namespace
}  // namespace tarvex
