// The client session's dialogue without a socket: the remote host's replies
// go in, the commands come out, and the job's recipient lists are checked
// against the sender module's contract.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "mail/MxMailEvents.h"
#include "platform/UniqueFd.h"
#include "smtp/SmtpClientSession.h"

namespace tarvex {
namespace {

using Strings = std::vector<std::string>;

// Takes every class and level, so a test can search text for the exact wording a session logged.
// Lines pile up over sessions, and a test that runs several cases clears text between them.
class RecordingLog : public SmtpClientLog {
  public:
    bool WillLog(MxLogClass, int) override { return true; }
    void Log(MxLogClass, int, std::string_view line) override { text += std::string(line) + "\n"; }
    std::string text;
};

// Holds everything a session works on, and builds the session itself only when first used. Results
// come back through the same objects: recipient lists through node, answers to commands through
// job.replies, log lines through log.
class ClientSessionTest : public ::testing::Test {
  public:
    ClientSessionTest() {
        node.sender = "ann@example.org";
        node.rcpts = {"r1@remote.example", "r2@remote.example", "r3@remote.example"};
        // The job points at the fixture's node, so assigning node = {} later keeps the link, while
        // job = {} drops it and needs this line again.
        job.node = &node;
        // The text has one line that begins with a dot and one that is a dot alone, the two forms
        // that dot-stuffing must alter.
        SetBody("Subject: x\r\n\r\n.hidden\r\n.\r\nend\r\n");
    }
    // An ASSERT macro needs a function returning void, which is why this is a helper and not part
    // of the constructor. Writing leaves the position at the end of the file, so it is set back to
    // 0: the session takes the text from the current position on.
    void SetBody(const std::string& body) {
        file = UniqueFd(::memfd_create("body", 0));
        ASSERT_EQ(::write(file.Get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::lseek(file.Get(), 0, SEEK_SET);
        // The job gets the bare descriptor number while file keeps the ownership, so each new body
        // has to renew both.
        job.messageFile = file.Get();
    }
    // Creates the session on first use, so a test can still change node, job and body before that.
    // After session.reset() the next call starts a new dialogue with what the fixture holds then.
    SmtpClientSession& Session() {
        if (!session) session = std::make_unique<SmtpClientSession>(job, "me.example.org", 3, log);
        return *session;
    }
    // Feeds reply lines; returns the last command sent ("" when none).
    std::string Reply(std::initializer_list<const char*> lines) {
        std::string command;
        // Only the result of the last line is kept. Given {"220 x", "250 hi"}, the HELO that
        // answers the first line is dropped and the command after the second is returned.
        for (const char* line : lines) command = Session().OnReplyLine(line).value_or("");
        return command;
    }
    // Streams the body and returns what went on the wire, "." included.
    std::string SendBody() {
        std::string wire;
        // The same string goes in each time without being cleared, so the chunks add up in wire.
        // EndOfData comes after the last chunk, because it closes the text.
        while (Session().NextBodyChunk(wire)) {
        }
        return wire + Session().EndOfData();
    }
    // Runs a whole message dialogue: greeting and EHLO accepted, then the
    // given reply to MAIL, one per recipient, to DATA and to ".".
    void Run(const char* mail, Strings rcpts, const char* data = "354 go", const char* end = "250 ok") {
        // The word ESMTP in the greeting makes the session say EHLO rather than HELO, and
        // PIPELINING can only be offered in the answer to EHLO.
        Reply({"220 mx.remote.example ESMTP"});
        if (pipelining) return RunPipelined(mail, rcpts, data, end);
        Reply({"250 hello"});
        // An empty command here means the session gave up on the refusal, so the remaining replies
        // would answer nothing. The same holds for a recipient's reply, such as a 421 or the last
        // of three refusals.
        if (Reply({mail}).empty()) return;
        for (const auto& r : rcpts)
            if (Reply({r.c_str()}).empty()) return;
        // DATA is outstanding only once every recipient has had its reply. A case that lists fewer
        // replies than recipients ends here at the latest.
        if (Session().GetState() != SmtpClientSession::kDataReply) return;
        Reply({data});
        // Only an accepted DATA opens the body. After "451 busy" the end reply is never used.
        if (Session().GetState() != SmtpClientSession::kBody) return;
        SendBody();
        Reply({end});
    }

    // The same to a host that offers PIPELINING: the commands go at once,
    // the replies come in their order; a DATA that the one-by-one dialogue
    // would not have sent is refused as hosts refuse it.
    void RunPipelined(const char* mail, const Strings& rcpts, const char* data, const char* end) {
        std::string group = "MAIL FROM:<ann@example.org>";
        for (const auto& r : node.rcpts) group += "\r\nRCPT TO:<" + r + ">";
        EXPECT_EQ(Reply({"250-mx.remote.example", "250-PIPELINING", "250 8BITMIME"}), group + "\r\nDATA");
        // The vector holds pointers into the strings of rcpts, which the caller keeps alive for
        // the whole call.
        std::vector<const char*> replies{mail};
        for (const auto& r : rcpts) replies.push_back(r.c_str());
        // An empty data text marks a case whose one-by-one dialogue ends before DATA. In the
        // pipelined form DATA has already gone out, so it still needs an answer.
        replies.push_back(*data ? data : "554 5.5.1 no valid recipients");
        for (const char* reply : replies) {
            // A reply such as 421 ends the dialogue in the middle of the group. The session then
            // leaves the three waiting states, and the replies left over are not fed to it.
            const int state = Session().GetState();
            if (state != SmtpClientSession::kMailReply && state != SmtpClientSession::kRcptReply &&
                state != SmtpClientSession::kDataReply)
                break;
            // Every command of the group is already on its way, so no reply may bring out another
            // one, not even the 354.
            EXPECT_EQ(Reply({reply}), "");
        }
        if (Session().GetState() != SmtpClientSession::kBody) return;
        SendBody();
        Reply({end});
    }

    MxResolveNodeItem node;
    MxEvent_SendMessage job;
    UniqueFd file;
    RecordingLog log;
    // Declared after node, job, file and log, and so destroyed before them. Empty until Session()
    // is called.
    std::unique_ptr<SmtpClientSession> session;
    // Read by Run after the greeting: chooses between a host that answers each command in turn and
    // one that offers PIPELINING.
    bool pipelining = false;
};

// Follows one message from greeting to hang-up, with one of the three recipients refused, and
// checks each command against the reply that brought it out.
TEST_F(ClientSessionTest, DeliversWithMultiLineGreetingAndStuffedBody) {
    // The command comes only with the line that has a space after the code. ESMTP stands on the
    // first line alone, and still leads to EHLO.
    EXPECT_EQ(Reply({"220-mx.remote.example ESMTP Postfix", "220 second line"}), "EHLO me.example.org");
    // The size counts the text as stored, before dots are added: 12 + 2 + 9 + 3 + 5 = 31 bytes.
    // 8BITMIME is offered too, but with no bodyType set there is no BODY parameter.
    EXPECT_EQ(Reply({"250-mx.remote.example", "250-SIZE 1000000", "250 8BITMIME"}),
              "MAIL FROM:<ann@example.org> SIZE=31");
    EXPECT_EQ(Reply({"250 ok"}), "RCPT TO:<r1@remote.example>");
    EXPECT_EQ(Reply({"250 ok"}), "RCPT TO:<r2@remote.example>");
    // A refused recipient does not stop the dialogue; the next one is still offered.
    EXPECT_EQ(Reply({"550 5.1.1 no such user"}), "RCPT TO:<r3@remote.example>");
    // A code without any text counts as acceptance. DATA follows because at least one recipient
    // was taken.
    EXPECT_EQ(Reply({"250"}), "DATA");
    EXPECT_EQ(Reply({"354 go ahead"}), "");
    // Two lines gain a dot each, so 33 bytes go out before the closing ".".
    EXPECT_EQ(SendBody(), "Subject: x\r\n\r\n..hidden\r\n..\r\nend\r\n.");
    // Until the 250 to the final ".", nothing is delivered.
    EXPECT_TRUE(node.doneRcpts.empty());
    Reply({"250 queued"});
    EXPECT_EQ(Session().GetState(), SmtpClientSession::kFinished);
    EXPECT_TRUE(Session().IsSent());
    // The lists in node are filled by this call, not by the replies, so they are checked only
    // after it.
    Session().PlaceRecipients();
    EXPECT_EQ(node.doneRcpts, (Strings{"r1@remote.example", "r3@remote.example"}));
    EXPECT_EQ(node.failedRcpts, (Strings{"r2@remote.example"}));
    // The reason keeps the host's whole line, code included, and stands at the same index as its
    // recipient.
    EXPECT_EQ(node.failedReasons, (Strings{"550 5.1.1 no such user"}));
    EXPECT_EQ(Session().Quit(), "QUIT");
    Reply({"221 bye"});
    EXPECT_EQ(Session().GetState(), SmtpClientSession::kHangUp);
    // The transcript marks commands with ">>" and replies with "<<", and ends each line with CR
    // LF.
    EXPECT_NE(Session().GetTranscript().find(">>MAIL FROM:<ann@example.org> SIZE=31\r\n<<250 ok\r\n"),
              std::string::npos);
}

// A parameter goes into MAIL only if the host offered the extension and, for BODY, if the message
// needs it.
TEST_F(ClientSessionTest, MailCarriesTheNullPathAndWhatTheHostOffers) {
    // The size is that of the text from the file position on (the envelope
    // lies before it).
    SetBody("From: x\r\n\r\nSubject: 8\r\n\r\n\xc3\xa9\r\n");
    ::lseek(file.Get(), 11, SEEK_SET);
    // In ehloLines the reply lines are separated by "\n". SIZE is 18 because the text after the
    // first 11 bytes has 12 + 2 + 4 bytes. A bare "SIZE" is offer enough, "7BIT" adds no BODY,
    // "<>" is not bracketed again, and "ann" gets the session's own host name.
    struct Case {
        const char* sender;
        const char* bodyType;
        const char* ehloLines;
        const char* mail;
    } cases[] = {
        {"<>", "", "250 hello", "MAIL FROM:<>"},
        {"ann@example.org", "8BITMIME", "250 hello", "MAIL FROM:<ann@example.org>"},
        {"ann@example.org", "8BITMIME", "250-hello\n250 8BITMIME",
         "MAIL FROM:<ann@example.org> BODY=8BITMIME"},
        {"ann@example.org", "7BIT", "250-hello\n250 8BITMIME", "MAIL FROM:<ann@example.org>"},
        {"<>", "8BITMIME", "250-hello\n250-8BITMIME\n250 SIZE 100", "MAIL FROM:<> BODY=8BITMIME SIZE=18"},
        {"ann", "", "250-hello\n250 SIZE", "MAIL FROM:<ann@me.example.org> SIZE=18"},
    };
    for (const Case& c : cases) {
        // Each case needs a new session, as one session runs one dialogue. No case gets as far as
        // the body, so the file position stays at 11 and every session measures the same 18 bytes.
        session.reset();
        node.sender = c.sender;
        node.bodyType = c.bodyType;
        Reply({"220 mx.remote.example ESMTP"});
        std::string lines = c.ehloLines, command;
        // For the last line find gives npos, which min turns into the length. Then start becomes
        // the length plus one and the loop ends: "250 hello" has 9 characters, so start goes from
        // 0 to 10.
        for (size_t start = 0; start <= lines.size();) {
            const size_t end = std::min(lines.find('\n', start), lines.size());
            command = Session().OnReplyLine(lines.substr(start, end - start)).value_or("");
            start = end + 1;
        }
        EXPECT_EQ(command, c.mail) << c.sender << " " << c.bodyType << " " << c.ehloLines;
    }
    // Without the extensions MAIL carries the path alone.
    session.reset();
    node.sender = "<>";
    node.bodyType = "8BITMIME";
    // This has to come before the EHLO reply, since that reply already brings out MAIL. The host
    // offers both extensions and the message is 8BITMIME, so only the switch can keep the
    // parameters away.
    Session().SetMailParameters(false);
    Reply({"220 mx.remote.example ESMTP"});
    EXPECT_EQ(Reply({"250-hello", "250-8BITMIME", "250 SIZE"}), "MAIL FROM:<>");
}

// The flags describe the attempt as a whole, the three lists each recipient. A message that was
// sent has neither fatal nor temporary set, even if some recipients were refused.
TEST_F(ClientSessionTest, ClassifiesRefusalsByFirstDigit) {
    // An empty data or end text means that the dialogue never comes to that reply.
    struct Case {
        const char* name;
        const char* mail;
        Strings rcpts;
        const char* data;
        const char* end;
        bool sent, fatal, temporary;
        Strings done, failed, deferred;
    };
    // The same code can mean different things: 552 is final for MAIL, but defers the one recipient
    // it answers at RCPT. In "4xx to DATA" r3 comes first because its own 450 deferred it, and r1
    // and r2, which had been accepted, follow. In "421 at RCPT" even r1 is deferred, as its 250
    // delivered nothing.
    const Case cases[] = {
        {"4xx to MAIL", "451 busy", {}, "", "", false, false, true, {}, {}, {"r1", "r2", "r3"}},
        {"5xx to MAIL", "550 no", {}, "", "", false, true, false, {}, {"r1", "r2", "r3"}, {}},
        {"552 to MAIL is permanent",
         "552 too big",
         {},
         "",
         "",
         false,
         true,
         false,
         {},
         {"r1", "r2", "r3"},
         {}},
        {"greylisting",
         "250 ok",
         {"450 later", "451 later", "452 later"},
         "",
         "",
         false,
         false,
         true,
         {},
         {},
         {"r1", "r2", "r3"}},
        {"one 554 and one 501 refuse only their recipient",
         "250 ok",
         {"554 no", "250 ok", "501 bad"},
         "354 go",
         "250 ok",
         true,
         false,
         false,
         {"r2"},
         {"r1", "r3"},
         {}},
        {"552 to RCPT is read as 452",
         "250 ok",
         {"250 ok", "552 too many", "250 ok"},
         "354 go",
         "250 ok",
         true,
         false,
         false,
         {"r1", "r3"},
         {},
         {"r2"}},
        {"all refused for good",
         "250 ok",
         {"550 a", "551 b", "553 c"},
         "",
         "",
         false,
         true,
         false,
         {},
         {"r1", "r2", "r3"},
         {}},
        {"4xx to DATA",
         "250 ok",
         {"250 ok", "250 ok", "450 later"},
         "451 busy",
         "",
         false,
         false,
         true,
         {},
         {},
         {"r3", "r1", "r2"}},
        {"5xx after the dot",
         "250 ok",
         {"250 ok", "250 ok", "250 ok"},
         "354 go",
         "554 rejected",
         false,
         true,
         false,
         {},
         {"r1", "r2", "r3"},
         {}},
        {"4xx after the dot",
         "250 ok",
         {"250 ok", "250 ok", "250 ok"},
         "354 go",
         "452 full",
         false,
         false,
         true,
         {},
         {},
         {"r1", "r2", "r3"}},
        {"421 at RCPT",
         "250 ok",
         {"250 ok", "421 closing"},
         "",
         "",
         false,
         false,
         true,
         {},
         {},
         {"r1", "r2", "r3"}},
    };
    // One by one, and pipelined to a host that offers it: the same outcomes.
    for (bool pipelined : {false, true}) {
        pipelining = pipelined;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pipelined ? ", pipelined" : ""));
            // Clears the lists and reasons of the previous case. The object stays where it is, so
            // job.node still points to it.
            node = {};
            node.sender = "ann@example.org";
            node.rcpts = {"r1", "r2", "r3"};
            session.reset();
            // Gives each case a new file at position 0, whatever the previous one read.
            SetBody("x\r\n");
            Run(c.mail, c.rcpts, c.data, c.end);
            SmtpClientSession& s = Session();
            EXPECT_EQ(s.IsSent(), c.sent);
            EXPECT_EQ(s.IsFatal(), c.fatal) << s.GetErrorText();
            EXPECT_EQ(s.IsTemporary(), c.temporary) << s.GetErrorText();
            s.PlaceRecipients();
            // No recipient may be left behind: each of the three ends up in one of the lists
            // below.
            EXPECT_TRUE(node.rcpts.empty());
            EXPECT_EQ(node.doneRcpts, c.done);
            EXPECT_EQ(node.failedRcpts, c.failed);
            EXPECT_EQ(node.deferredRcpts, c.deferred);
            // Reasons are matched to recipients by index, so the two lists must have the same
            // length.
            EXPECT_EQ(node.failedReasons.size(), node.failedRcpts.size());
            EXPECT_EQ(node.deferredReasons.size(), node.deferredRcpts.size());
        }
    }
}

// To a host that pipelines, the body follows the replies of the group; a
// DATA that the host took though it took no recipient gets no text, and the
// connection closes rather than send QUIT as text; too many recipients go
// one by one.
TEST_F(ClientSessionTest, PipelinedGroups) {
    // The keyword in the next reply is in lower case and must still count as the offer.
    Reply({"220 mx.remote.example ESMTP"});
    Reply({"250-mx.remote.example", "250-pipelining", "250 8BITMIME"});
    // These answer MAIL, r1, r2 and r3 in that order. With r2 refused there are still two
    // recipients, so the 354 below opens the body.
    for (const char* reply : {"250 ok", "250 ok", "550 no", "250 ok"}) EXPECT_EQ(Reply({reply}), "");
    EXPECT_EQ(Session().GetState(), SmtpClientSession::kDataReply);
    EXPECT_EQ(Reply({"354 go"}), "");
    EXPECT_EQ(SendBody(), "Subject: x\r\n\r\n..hidden\r\n..\r\nend\r\n.");
    Reply({"250 queued"});
    EXPECT_TRUE(Session().IsSent());
    // The whole group stands in the transcript before the first reply, which shows that nothing
    // was held back.
    EXPECT_NE(Session().GetTranscript().find(">>RCPT TO:<r3@remote.example>\r\n>>DATA\r\n<<250 ok\r\n"),
              std::string::npos);

    session.reset();
    // With a single recipient, one 550 leaves nobody to send to, yet DATA has already gone out
    // with the group.
    node.rcpts = {"r1@remote.example"};
    Reply({"220 mx.remote.example ESMTP"});
    Reply({"250-mx.remote.example", "250 PIPELINING"});
    Reply({"250 ok"});
    Reply({"550 no"});
    EXPECT_EQ(Reply({"354 go"}), "");
    // The only recipient was refused with a 5xx, so the attempt is final, although DATA itself got
    // a 354.
    EXPECT_TRUE(Session().IsFatal());
    EXPECT_EQ(Session().GetErrorText(), "No valid recipients to send message to.");
    EXPECT_EQ(Session().GetState(), SmtpClientSession::kHangUp);

    session.reset();
    // One more than the limit. Entries are counted, not distinct addresses, so the same address
    // repeated is enough.
    node.rcpts.assign(SmtpClientSession::kMaxPipelinedRcpts + 1, "many@remote.example");
    Reply({"220 mx.remote.example ESMTP"});
    // MAIL goes out alone although PIPELINING is offered, and the first RCPT waits for its reply.
    EXPECT_EQ(Reply({"250-mx.remote.example", "250 PIPELINING"}), "MAIL FROM:<ann@example.org>");
    EXPECT_EQ(Reply({"250 ok"}), "RCPT TO:<many@remote.example>");
}

// An unreadable or over-long reply (the driver hands the latter on empty)
// defers every recipient; a 4xx to the transaction marks the deferral as the
// message's own, while a failure of the host as a whole does not.
TEST_F(ClientSessionTest, UnreadableRepliesAndWhoseDeferralItIs) {
    struct Case {
        const char* name;
        const char* mail;
        Strings rcpts;
        const char* data;
        // Expected value of node.transactionDeferred. It is true for a 4xx to MAIL, to every
        // recipient or to DATA, but false for 421, which is a 4xx by number but closes the
        // connection.
        bool transactionDeferred;
    } cases[] = {
        {"garbage to MAIL", "x50 what", {}, "", false},
        {"over-long reply to RCPT", "250 ok", {"250 ok", ""}, "", false},
        {"4xx to MAIL", "451 4.3.0 busy", {}, "", true},
        {"all recipients greylisted", "250 ok", {"450 a", "450 b", "450 c"}, "", true},
        {"4xx to DATA", "250 ok", {"250 ok", "250 ok", "250 ok"}, "451 later", true},
        {"421 at RCPT", "250 ok", {"250 ok", "421 closing"}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node = {};
        node.sender = "ann@example.org";
        node.rcpts = {"r1", "r2", "r3"};
        session.reset();
        // No case here gets a 354, so the body is never read and needs no renewal.
        Run(c.mail, c.rcpts, c.data);
        EXPECT_FALSE(Session().IsFatal()) << Session().GetErrorText();
        EXPECT_TRUE(Session().IsTemporary());
        Session().PlaceRecipients();
        EXPECT_TRUE(node.failedRcpts.empty());
        // All three are deferred, including those that already had their 250 before the dialogue
        // broke off.
        EXPECT_EQ(node.deferredRcpts.size(), 3u);
        EXPECT_EQ(node.transactionDeferred, c.transactionDeferred);
    }
}

// The 250 to the final "." turns the accepted recipients' lines into "to: "
// at once, keeping the file's time: a stop before the answer is handled does
// not send them again.
TEST_F(ClientSessionTest, TheFinalTwoFiftyIsRecordedInTheFile) {
    const std::string head = "From: ann@example.org\r\nTo: r1\r\nTo: r2\r\nTo: r3\r\n\r\n";
    SetBody(head + "body\r\n");
    ::lseek(file.Get(), static_cast<off_t>(head.size()), SEEK_SET);
    // The time the file has now serves as the base for a different one below.
    struct stat before {};
    ASSERT_EQ(::fstat(file.Get(), &before), 0);
    // An hour back, so that it differs from the time the session's own write would leave.
    // Otherwise the last check could pass without the time having been restored.
    job.fileTime = before.st_mtime - 3600;
    job.rcptOffsets = {{"r1", 23}, {"r2", 31}, {"r3", 39}};
    node.rcpts = {"r1", "r2", "r3"};
    Run("250 ok", {"250 ok", "550 no", "250 ok"}, "354 go", "250 queued");
    // PlaceRecipients is not called in this test, so the marks in the file can only come from the
    // 250 itself.
    ASSERT_TRUE(Session().IsSent());
    std::string content(head.size(), '\0');
    // pread takes its own offset, so it reads the header from 0 wherever the body's reading left
    // the position.
    ASSERT_EQ(::pread(file.Get(), content.data(), content.size(), 0), static_cast<ssize_t>(head.size()));
    // One byte changes per accepted recipient and no length does, so the offsets stay valid. The
    // refused r2 keeps its "To: ".
    EXPECT_EQ(content, "From: ann@example.org\r\nto: r1\r\nTo: r2\r\nto: r3\r\n\r\n");
    struct stat after {};
    ASSERT_EQ(::fstat(file.Get(), &after), 0);
    EXPECT_EQ(after.st_mtime, job.fileTime);
}

// Covers what happens before MAIL, where the same code can have different results: 500 to EHLO
// only leads to HELO, while a refusal of HELO as well is final.
TEST_F(ClientSessionTest, GreetingAndHeloOutcomes) {
    // A lastCommand of "" goes with the rows that hang up. The session then sends nothing more,
    // not even QUIT.
    struct Case {
        std::initializer_list<const char*> replies;
        int state;
        bool fatal, temporary;
        const char* lastCommand;
    };
    const Case cases[] = {
        {{"220 plain SMTP"}, SmtpClientSession::kHeloReply, false, false, "HELO me.example.org"},
        {{"421 busy"}, SmtpClientSession::kHangUp, false, true, ""},
        {{"450 later"}, SmtpClientSession::kHangUp, false, true, ""},
        {{"554 go away"}, SmtpClientSession::kHangUp, true, false, ""},
        // A host that does not take EHLO gets HELO (RFC 5321 section 4.1.4).
        {{"220 x ESMTP", "502 no"}, SmtpClientSession::kHeloReply, false, false, "HELO me.example.org"},
        {{"220 x ESMTP", "500 what"}, SmtpClientSession::kHeloReply, false, false, "HELO me.example.org"},
        {{"220 x ESMTP", "500 what", "501 no"}, SmtpClientSession::kHangUp, true, false, ""},
        // A reply that cannot be read fails the destination for now.
        {{"garbage"}, SmtpClientSession::kHangUp, false, true, ""},
    };
    for (const auto& c : cases) {
        session.reset();
        EXPECT_EQ(Reply(c.replies), c.lastCommand) << *c.replies.begin();
        EXPECT_EQ(Session().GetState(), c.state) << *c.replies.begin();
        EXPECT_EQ(Session().IsFatal(), c.fatal) << *c.replies.begin();
        EXPECT_EQ(Session().IsTemporary(), c.temporary) << *c.replies.begin();
    }
    // A host that closes or says nothing fails for now.
    session.reset();
    // The session is created here and closed before any greeting came, so the error text has to be
    // its own and not a host's.
    Session().OnClosed();
    EXPECT_TRUE(Session().IsTemporary());
    EXPECT_EQ(Session().GetErrorText(), "499 Connection not established.");
    session.reset();
    Reply({"220 x ESMTP"});
    // Here EHLO is out and its answer never comes. That too is temporary.
    Session().OnTimeout();
    EXPECT_TRUE(Session().IsTemporary());
}

// A job with isCommand set sends its own commands after the greeting in place of MAIL, each one
// after the reply to the one before.
TEST_F(ClientSessionTest, CommandJobs) {
    struct Case {
        const char* second;
        bool temporary;
        size_t replies;
    };
    for (const Case& c : {Case{"251 ok", false, 2}, Case{"458 unable", true, 1}}) {
        // Drops the replies of the previous case, and the node pointer as well, which is set again
        // below.
        job = {};
        job.node = &node;
        job.isCommand = true;
        job.commands = {"ETRN example.org", "ETRN other.example"};
        job.commandCount = 2;
        session.reset();
        Reply({"220 x ESMTP"});
        EXPECT_EQ(Reply({"250 hi"}), "ETRN example.org");
        EXPECT_EQ(Reply({"250 ok"}), "ETRN other.example");
        Reply({c.second});
        EXPECT_EQ(Session().IsTemporary(), c.temporary) << c.second;
        // A reply is kept only if its command succeeded: after 458 just the answer to the first
        // command is there.
        EXPECT_EQ(job.replies.size(), c.replies) << c.second;
        // Success ends in kFinished, the state from which a delivery goes on to QUIT; a failure
        // goes straight to kHangUp.
        EXPECT_EQ(Session().GetState(),
                  c.temporary ? SmtpClientSession::kHangUp : SmtpClientSession::kFinished);
    }
}

// Checks the wording of the log for a temporary, a permanent and an unexpected reply. The host's
// own text appears in brackets in the first two.
TEST_F(ClientSessionTest, EtrnRefusalsReadAnEtrnResponse) {
    struct Case {
        const char* reply;
        const char* logged;
    } cases[] = {
        {"458 unable", "Warning Command Code 458 was encountered waiting for an ETRN response (unable)."},
        {"501 bad",
         "Grammar error reported for ETRN command: Error Command Code 501 was encountered waiting for "
         "an ETRN response (bad)."},
        {"354 what",
         "Error with ETRN response: Command Code 354 is not expected when waiting for an ETRN "
         "response."},
    };
    for (const Case& c : cases) {
        job = {};
        job.node = &node;
        job.isCommand = true;
        job.commands = {"ETRN example.org"};
        session.reset();
        log.text.clear();
        // The greeting lacks ESMTP, so the first line brings out HELO, the second the ETRN
        // command, and the third is the answer under test.
        Reply({"220 x", "250 hi", c.reply});
        EXPECT_NE(log.text.find(c.logged), std::string::npos) << log.text;
        EXPECT_EQ(log.text.find("for a ETRN"), std::string::npos) << log.text;
    }
}

// A command that cannot be written fails the attempt for now (a broken
// connection says nothing of the message), under the command's own text.
TEST_F(ClientSessionTest, ACommandThatCannotBeSentIsNamed) {
    // The replies bring the session to the command that then fails: HELO, MAIL, RCPT or the job's
    // own. MAIL and ETRN are named in the error, the other two get the general text.
    struct Case {
        std::initializer_list<const char*> replies;
        bool command;
        const char* error;
    } cases[] = {
        {{"220 x"}, false, "Error sending command: gone"},
        {{"220 x", "250 hi"}, false, "Error sending MAIL FROM command: gone"},
        {{"220 x", "250 hi", "250 ok"}, false, "Error sending command: gone"},
        {{"220 x", "250 hi"}, true, "Error sending ETRN command: gone"},
    };
    for (const Case& c : cases) {
        job = {};
        job.node = &node;
        job.isCommand = c.command;
        if (c.command) job.commands = {"ETRN example.org"};
        session.reset();
        log.text.clear();
        Reply(c.replies);
        // The argument is the cause, which ends up after the colon of the error text.
        Session().OnSendFailed("gone");
        EXPECT_TRUE(Session().IsTemporary()) << c.error;
        EXPECT_FALSE(Session().IsFatal()) << c.error;
        EXPECT_EQ(Session().GetErrorText(), c.error);
        EXPECT_NE(log.text.find(c.error), std::string::npos) << log.text;
        EXPECT_EQ(Session().GetState(), SmtpClientSession::kHangUp);
    }
}

// The domain added is the host name the session was given. This runs over HELO, so the address is
// completed without any extension being offered.
TEST_F(ClientSessionTest, SenderWithoutDomainGetsOurs) {
    node.sender = "postmaster";
    Reply({"220 x"});
    EXPECT_EQ(Reply({"250 hi"}), "MAIL FROM:<postmaster@me.example.org>");
}

}  // namespace
}  // namespace tarvex
