// The session drivers over an in-memory line stream: whole replies per
// write, pipelined commands, time limits, the stop, and the client's body
// streaming and single report.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>

#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "mail/MxMailEvents.h"
#include "platform/UniqueFd.h"
#include "smtp/SmtpSessionDriver.h"
#include "smtp/tests/FakeServerPolicy.h"

namespace tarvex {
namespace {

// Lines given by the test; then NoLine, or Closed/Timeout when asked.
class MemoryStream : public SmtpLineStream {
  public:
    Read ReadLine(std::string& line, SmtpLineEnd& end, uint32_t timeoutMs) override {
        lastTimeoutMs = timeoutMs;
        if (onRead && !input.empty()) onRead(input.front());
        if (input.empty()) return after;
        line = input.front();
        end = SmtpLineEnd::CrLf;
        input.pop_front();
        return Read::Line;
    }
    // Between jobs: what the host sent unasked.
    Read PollLine(std::string& line, SmtpLineEnd& end) override {
        if (unasked.empty()) return pollAfter;
        line = unasked.front();
        end = SmtpLineEnd::CrLf;
        unasked.pop_front();
        return Read::Line;
    }
    bool WriteSmtpData(std::string_view bytes) override {
        if (onWrite) onWrite(bytes);
        writes.emplace_back(bytes);
        return !closing;
    }
    void Hangup() override { hungUp = true; }

    std::deque<std::string> input;
    std::function<void(const std::string& next)> onRead;
    std::function<void(std::string_view reply)> onWrite;
    // Decides how a script ends: NoLine makes Pump return to its caller and wait, Closed or
    // Timeout makes it finish the session.
    Read after = Read::NoLine;
    std::deque<std::string> unasked;
    // The same for PollLine, kept apart so that a close between jobs can be played without
    // touching the reads inside a job.
    Read pollAfter = Read::NoLine;
    std::vector<std::string> writes;
    bool closing = false;
    bool hungUp = false;
    uint32_t lastTimeoutMs = 0;
};

class NullLog : public SmtpClientLog {
  public:
    bool WillLog(MxLogClass, int) override { return false; }
    void Log(MxLogClass, int, std::string_view) override {}
};

TEST(SmtpServerDriver, AnswersPipelinedCommandsOneWriteEach) {
    test::ScratchRoot root;
    FakePolicy policy;
    SmtpServerSession session(policy, {}, 1, "192.0.2.9", "127.0.0.1");
    MemoryStream stream;
    SmtpServerDriver driver(session, stream, {});
    stream.input = {"EHLO client.example.net",
                    "MAIL FROM:<a@b.example>",
                    "RCPT TO:<bob@example.org>",
                    "DATA",
                    "text",
                    ".",
                    "QUIT"};
    EXPECT_FALSE(driver.Pump(false));
    const std::vector<std::string> expected = {"220 mx.example.org ESMTP Service Ready\r\n",
                                               "250-mx.example.org says hello\r\n"
                                               "250-SIZE 52428800\r\n"
                                               "250-PIPELINING\r\n"
                                               "250-8BITMIME\r\n"
                                               "250 ENHANCEDSTATUSCODES\r\n",
                                               "250 2.0.0 Action okay\r\n",
                                               "250 2.0.0 Action okay\r\n",
                                               "354 Start mail input; end with <CRLF>.<CRLF>\r\n",
                                               "250 2.0.0 Action okay\r\n",
                                               "221 2.0.0 mx.example.org SMTP Service Closing\r\n"};
    EXPECT_EQ(stream.writes, expected);
    EXPECT_TRUE(stream.hungUp);
    EXPECT_EQ(policy.posted.size(), 1u);
}

// What the client need not wait for comes after the reply and before the
// next line: the reply's log lines, and the reverse lookup that the HELO
// needs (once per session).
TEST(SmtpServerDriver, WorkAfterAReplyIsDoneBeforeTheNextLine) {
    FakePolicy policy;
    SmtpServerSession session(policy, {}, 1, "192.0.2.9", "127.0.0.1");
    MemoryStream stream;
    SmtpServerDriver driver(session, stream, {});
    stream.input = {"EHLO client.example.net", "HELO client.example.net", "QUIT"};
    std::map<std::string, int> lookups;       // made before a line was read
    std::map<std::string, std::string> logs;  // written before a line was read, or a reply sent
    stream.onRead = [&](const std::string& next) {
        lookups.emplace(next, policy.lookups);
        logs.emplace(next, policy.log);
    };
    stream.onWrite = [&](std::string_view reply) { logs.emplace(reply, policy.log); };
    EXPECT_FALSE(driver.Pump(false));
    EXPECT_EQ(lookups["EHLO client.example.net"], 1);
    EXPECT_EQ(policy.lookups, 1);
    EXPECT_EQ(session.GetPeerName(), "client.example.net");
    EXPECT_EQ(logs["250 mx.example.org says hello\r\n"].find("0001: EHLO client.example.net"),
              std::string::npos);
    EXPECT_NE(logs["HELO client.example.net"].find("0001: EHLO client.example.net"), std::string::npos);
}

TEST(SmtpServerDriver, IdleClientAndStop) {
    test::ScratchRoot root;
    FakePolicy policy;
    {
        SmtpServerSession session(policy, {}, 1, "192.0.2.9", "127.0.0.1");
        MemoryStream stream;
        stream.after = SmtpLineStream::Read::Timeout;
        SmtpServerDriver driver(session, stream, {.idleTimeoutMs = 1234});
        EXPECT_FALSE(driver.Pump(false));
        EXPECT_EQ(stream.lastTimeoutMs, 1234u);
        EXPECT_EQ(stream.writes.back(), "421 4.4.2 mx.example.org Timeout, closing connection\r\n");
        EXPECT_TRUE(stream.hungUp);
    }
    SmtpServerSession session(policy, {}, 2, "192.0.2.9", "127.0.0.1");
    MemoryStream stream;
    SmtpServerDriver driver(session, stream, {});
    EXPECT_TRUE(driver.Pump(false));
    EXPECT_FALSE(driver.Pump(true));
    EXPECT_EQ(stream.writes.back(), "421 4.3.2 Server shutting down\r\n");
}

// The base of the client tests: one job with one recipient and an in-memory file as its text. The
// fixture keeps the file's descriptor open while the sessions of a test read from it.
class ClientDriverTest : public ::testing::Test {
  public:
    ClientDriverTest() {
        node.sender = "ann@example.org";
        node.rcpts = {"r1@remote.example"};
        job.node = &node;
        // The line starting with a dot checks the stuffing. The 200000 characters make the text
        // too long for a single piece, so a stop can fall in the middle of it.
        const std::string body = "line\r\n.dot\r\n" + std::string(200000, 'x') + "\r\n";
        file = UniqueFd(::memfd_create("body", 0));
        // Writing leaves the file offset at the end, so it is set back to the start afterwards.
        EXPECT_EQ(::write(file.Get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::lseek(file.Get(), 0, SEEK_SET);
        job.messageFile = file.Get();
    }
    MxResolveNodeItem node;
    MxEvent_SendMessage job;
    UniqueFd file;
    NullLog log;
    MemoryStream stream;
    int reports = 0;
};

TEST_F(ClientDriverTest, StreamsTheBodyAndReportsBeforeQuit) {
    SmtpClientSession session(job, "me.example.org", 1, log);
    // The recipient is already moved to the done list when the report comes, so the callback can
    // read the outcome from the node.
    SmtpClientDriver driver(session, stream, 0, [&](SmtpClientSession& s) {
        ++reports;
        EXPECT_TRUE(s.IsSent());
        EXPECT_EQ(node.doneRcpts.size(), 1u);
    });
    // The replies answer, in order, the connection, EHLO, MAIL, RCPT, DATA and the final dot. The
    // one to QUIT is held back.
    stream.input = {"220 peer ESMTP", "250 hi", "250 ok", "250 ok", "354 go", "250 queued"};
    // QUIT is sent and its reply is missing, so the driver waits, but the job has been reported
    // already.
    EXPECT_TRUE(driver.Pump(false));
    std::string wire;
    // The text is spread over several writes, so the writes are joined before the search and their
    // borders do not matter.
    for (const auto& w : stream.writes) wire += w;
    EXPECT_NE(wire.find("DATA\r\nline\r\n..dot\r\n"), std::string::npos);
    EXPECT_NE(wire.find(std::string(200000, 'x') + "\r\n.\r\nQUIT\r\n"), std::string::npos);
    EXPECT_EQ(reports, 1);
    stream.input = {"221 bye"};
    EXPECT_FALSE(driver.Pump(false));
    EXPECT_TRUE(stream.hungUp);
    // The end of the connection does not report the job a second time.
    EXPECT_EQ(reports, 1);
}

TEST_F(ClientDriverTest, SilentHostAndStop) {
    {
        SmtpClientSession session(job, "me.example.org", 1, log);
        // Two different values, so that the check on the last timeout shows which one applies to
        // the wait for the greeting: the first, 50.
        session.SetReplyTimeouts(50, 100);
        SmtpClientDriver driver(session, stream, 0, [&](SmtpClientSession& s) {
            ++reports;
            EXPECT_TRUE(s.IsTemporary());
        });
        stream.after = SmtpLineStream::Read::Timeout;
        EXPECT_FALSE(driver.Pump(false));
        EXPECT_EQ(stream.lastTimeoutMs, 50u);
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(node.deferredRcpts.size(), 1u);
    }
    // The first session moved the recipient to the deferred list, so the node needs one again
    // before it can serve another session.
    node.rcpts = {"r1@remote.example"};
    SmtpClientSession session(job, "me.example.org", 2, log);
    SmtpClientDriver driver(session, stream, 0, [&](SmtpClientSession&) { ++reports; });
    stream.after = SmtpLineStream::Read::NoLine;
    EXPECT_TRUE(driver.Pump(false));
    EXPECT_FALSE(driver.Pump(true));
    // The close that follows a stop must not turn into a report. The one counted here comes from
    // the silent host above.
    driver.OnClosed();
    EXPECT_EQ(reports, 1);  // the stopped job is not answered
}

// A stop that comes while the text streams: no final "." is sent, the job
// is not answered, and the next session reads the text from its start.
TEST_F(ClientDriverTest, StopInTheMiddleOfTheTextAndTheNextSession) {
    {
        SmtpClientSession session(job, "me.example.org", 1, log);
        // EHLO, MAIL, RCPT, DATA, then the first piece of text.
        SmtpClientDriver driver(
            session, stream, 0, [&](SmtpClientSession&) { ++reports; },
            [&] { return stream.writes.size() >= 5; });
        stream.input = {"220 peer ESMTP", "250 hi", "250 ok", "250 ok", "354 go"};
        EXPECT_FALSE(driver.Pump(false));
        EXPECT_EQ(reports, 0);
        // Exactly five: neither another piece, nor the dot, nor a QUIT followed. A dot here would
        // have made the host accept a cut message.
        EXPECT_EQ(stream.writes.size(), 5u);
        EXPECT_EQ(stream.writes[3], "DATA\r\n");
    }
    // The recipient is set again for the second session, and the earlier writes are cleared so
    // that the search below sees the second session's output alone.
    node.rcpts = {"r1@remote.example"};
    stream.writes.clear();
    SmtpClientSession session(job, "me.example.org", 2, log);
    SmtpClientDriver driver(session, stream, 0, [&](SmtpClientSession& s) {
        ++reports;
        EXPECT_TRUE(s.IsSent());
    });
    // The 221 is included, so this time a single Pump call runs to the end of the connection.
    stream.input = {"220 peer ESMTP", "250 hi", "250 ok", "250 ok", "354 go", "250 queued", "221 bye"};
    EXPECT_FALSE(driver.Pump(false));
    std::string wire;
    for (const auto& w : stream.writes) wire += w;
    // The first session had read part of the file, which moved its offset. Finding "line" directly
    // after DATA shows that the second one did not go on from there.
    EXPECT_NE(wire.find("DATA\r\nline\r\n..dot\r\n" + std::string(200000, 'x') + "\r\n.\r\n"),
              std::string::npos);
    EXPECT_EQ(reports, 1);
}

// The connection's side between two jobs, played by the test.
class FakeReuse : public SmtpClientReuse {
  public:
    bool KeepOpen() override {
        ++offers;
        if (!keepOpen) return false;
        if (successor) next = std::exchange(successor, nullptr);
        return true;
    }
    MxEvent_SendMessage* PeekSuccessor() override { return successor; }
    Next TakeNext(MxEvent_SendMessage*& job) override {
        if (next) {
            job = std::exchange(next, nullptr);
            return Next::Job;
        }
        return quit ? Next::Quit : Next::Wait;
    }
    void Abandon() override { ++abandoned; }

    MxEvent_SendMessage* next = nullptr;
    MxEvent_SendMessage* successor = nullptr;  // handed while a message is in delivery
    bool keepOpen = true;
    bool quit = false;
    int offers = 0;
    int abandoned = 0;
};

// Adds a second job and a driver that may keep its connection. The two jobs have different
// senders, recipients and texts, so anything carried over from the first would show in the second.
class ReuseTest : public ClientDriverTest {
  public:
    ReuseTest() {
        second.sender = "bob@example.org";
        second.rcpts = {"s1@remote.example", "s2@remote.example"};
        job2.node = &second;
        const std::string body = "second text\r\n";
        file2 = UniqueFd(::memfd_create("body2", 0));
        EXPECT_EQ(::write(file2.Get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ::lseek(file2.Get(), 0, SEEK_SET);
        job2.messageFile = file2.Get();
    }
    // The first job delivered over a fresh connection; the session waits.
    void FirstJobSent() {
        // Six replies and none for QUIT: as KeepOpen agrees, no QUIT is sent after the delivery,
        // and the session goes idle.
        stream.input = {"220 peer ESMTP", "250 hi", "250 ok", "250 ok", "354 go", "250 queued"};
        EXPECT_TRUE(driver.Pump(false));
        EXPECT_EQ(session.GetState(), SmtpClientSession::kIdle);
        EXPECT_EQ(node.doneRcpts, std::vector<std::string>{"r1@remote.example"});
        // Emptied so that later checks see just what was sent after the first job.
        stream.writes.clear();
    }
    std::string Wire() const {
        std::string wire;
        for (const auto& w : stream.writes) wire += w;
        return wire;
    }
    // One entry for each report, noted when it is made, since the session's state changes with the
    // next job.
    struct Reported {
        MxResolveNodeItem* node;
        bool sent, lost;
    };

    MxResolveNodeItem second;
    MxEvent_SendMessage job2;
    UniqueFd file2;
    FakeReuse reuse;
    std::vector<Reported> reported;
    // Members are initialised in the order they are declared. The driver refers to the session and
    // the reuse object, so both stand before it; the stream, the log and the first job come from
    // the base class.
    SmtpClientSession session{job, "me.example.org", 1, log};
    SmtpClientDriver driver{
        session,
        stream,
        0,
        [this](SmtpClientSession& s) {
            // The session is not marked reused during its first job and is during the second,
            // which tells the two nodes apart.
            reported.push_back({s.IsReused() ? &second : &node, s.IsSent(), s.LostBeforeReply()});
        },
        {},
        &reuse};
};

TEST_F(ReuseTest, TheNextJobIsANewTransactionWithOnlyItsOwnReplies) {
    FirstJobSent();
    // TakeNext answered Wait, so the driver returns and can be pumped again later.
    EXPECT_TRUE(driver.Pump(false));  // nothing handed over yet: it waits
    EXPECT_TRUE(stream.writes.empty());
    reuse.next = &job2;
    // There is no greeting and no reply to EHLO: a second job starts at MAIL. The 550 answers the
    // first of its two recipients, and DATA still follows because the second was accepted.
    stream.input = {"250 ok", "550 5.1.1 no such user", "250 ok", "354 go", "250 queued"};
    EXPECT_TRUE(driver.Pump(false));
    EXPECT_EQ(Wire(),
              "MAIL FROM:<bob@example.org>\r\nRCPT TO:<s1@remote.example>\r\nRCPT TO:<s2@remote.example>\r\n"
              "DATA\r\nsecond text\r\n.\r\n");
    // Unlike the long text of the first job, this one fits into a single piece.
    EXPECT_EQ(stream.writes.back(), "second text\r\n.\r\n");  // the text and its end in one write
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_TRUE(reported[0].sent && reported[1].sent);
    EXPECT_EQ(second.doneRcpts, std::vector<std::string>{"s2@remote.example"});
    EXPECT_EQ(second.failedRcpts, std::vector<std::string>{"s1@remote.example"});
    EXPECT_EQ(second.failedReasons, std::vector<std::string>{"550 5.1.1 no such user"});
    EXPECT_EQ(node.doneRcpts, std::vector<std::string>{"r1@remote.example"});
    EXPECT_TRUE(node.failedRcpts.empty());
    // The transcript starts anew with each transaction, so the EHLO of the first is gone from it.
    EXPECT_EQ(session.GetTranscript().find("EHLO"), std::string::npos);
    // Asked again after the second delivery: a refused recipient does not stop the connection from
    // being kept.
    EXPECT_EQ(reuse.offers, 2);
    // The wait ends: QUIT, and the connection closes after the 221.
    reuse.quit = true;
    stream.writes.clear();
    stream.input = {"221 bye"};
    EXPECT_FALSE(driver.Pump(false));
    EXPECT_EQ(Wire(), "QUIT\r\n");
    EXPECT_TRUE(stream.hungUp);
    // Ending an idle connection belongs to no job, so nothing is added.
    EXPECT_EQ(reported.size(), 2u);
}

// A successor handed during a transaction: to a host that offers
// PIPELINING its MAIL, RCPTs and DATA go in the write of the final ".",
// and its replies follow the 250 to it; to one that does not, MAIL goes
// alone once the 250 has come, and each RCPT after the reply before it.
TEST_F(ReuseTest, ASuccessorIsPipelinedBehindTheFinalDotOnlyToAHostThatPipelines) {
    for (const bool pipelining : {true, false}) {
        SCOPED_TRACE(pipelining ? "PIPELINING" : "no PIPELINING");
        node.rcpts = {"r1@remote.example"};
        node.doneRcpts.clear();
        second.rcpts = {"s1@remote.example", "s2@remote.example"};
        second.doneRcpts.clear();
        reported.clear();
        stream.writes.clear();
        SmtpClientSession fresh(job, "me.example.org", 1, log);
        SmtpClientDriver freshDriver(
            fresh, stream, 0,
            [&](SmtpClientSession& s) {
                reported.push_back({nullptr, s.IsSent(), false});
            },
            {}, &reuse);
        reuse.successor = &job2;
        stream.input = {"220 peer ESMTP", pipelining ? "250-hi" : "250 hi"};
        if (pipelining) stream.input.push_back("250 PIPELINING");
        for (const char* reply : {"250 ok", "250 ok", "354 go", "250 queued", "250 ok", "250 ok", "250 ok",
                                  "354 go", "250 queued"})
            stream.input.push_back(reply);
        const std::string next =
            "MAIL FROM:<bob@example.org>\r\nRCPT TO:<s1@remote.example>\r\nRCPT "
            "TO:<s2@remote.example>\r\nDATA\r\n";
        EXPECT_TRUE(freshDriver.Pump(false));
        ASSERT_EQ(reported.size(), 2u);
        EXPECT_TRUE(reported[0].sent && reported[1].sent);
        EXPECT_EQ(second.doneRcpts, (std::vector<std::string>{"s1@remote.example", "s2@remote.example"}));
        const std::string wire = Wire();
        const size_t firstEnd = wire.find("\r\n.\r\n");
        ASSERT_NE(firstEnd, std::string::npos);
        EXPECT_EQ(wire.find("MAIL FROM:<bob@example.org>"), wire.rfind("MAIL FROM:<bob@example.org>"));
        if (pipelining) {
            EXPECT_EQ(wire.find(".\r\n" + next), firstEnd + 2);
            EXPECT_NE(std::find_if(stream.writes.begin(), stream.writes.end(),
                                   [&](const std::string& w) { return w.ends_with("x\r\n.\r\n" + next); }),
                      stream.writes.end());
        } else {
            // One command a write, each after the reply before it.
            for (const char* command : {"MAIL FROM:<bob@example.org>\r\n", "RCPT TO:<s1@remote.example>\r\n",
                                        "RCPT TO:<s2@remote.example>\r\n"})
                EXPECT_NE(std::find(stream.writes.begin(), stream.writes.end(), command), stream.writes.end())
                    << command;
        }
        EXPECT_EQ(fresh.GetState(), SmtpClientSession::kIdle);
    }
}

// A connection that is not kept after its message, with the next one's
// commands sent behind its final ".", hangs up: a QUIT after that DATA
// would be read as text.
TEST_F(ReuseTest, APipelinedSuccessorThatIsNotBegunEndsTheConnectionWithoutQuit) {
    reuse.successor = &job2;
    reuse.keepOpen = false;
    stream.input = {"220 peer ESMTP", "250-hi", "250 PIPELINING", "250 ok", "250 ok", "354 go", "250 queued"};
    EXPECT_FALSE(driver.Pump(false));
    EXPECT_NE(Wire().find(".\r\nMAIL FROM:<bob@example.org>"), std::string::npos);
    EXPECT_EQ(Wire().find("QUIT"), std::string::npos);
    EXPECT_TRUE(stream.hungUp);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_TRUE(reported[0].sent);
    EXPECT_EQ(reuse.successor, &job2);  // never taken: the connection passes it on
}

TEST_F(ReuseTest, AStopWhileWaitingQuitsAndAnswersNothing) {
    FirstJobSent();
    // No reply to QUIT is queued, so the hangup did not wait for one.
    EXPECT_FALSE(driver.Pump(true));
    EXPECT_EQ(Wire(), "QUIT\r\n");
    EXPECT_TRUE(stream.hungUp);
    EXPECT_EQ(reported.size(), 1u);
}

// The second transaction's end decides only the second job: lost before
// its first reply (the host closed the waiting connection), it keeps its
// recipients for a new connection; refused for now, they wait for a retry.
TEST_F(ReuseTest, ASecondTransactionThatFailsAnswersForItselfAlone) {
    // The rows are a close without a reply, a 421, and a 451. The first two count as lost before a
    // reply, the last as a temporary refusal of the job itself.
    struct Case {
        std::deque<std::string> replies;
        bool lost;
        size_t deferred;
    } cases[] = {{{}, true, 0}, {{"421 4.4.2 idle too long"}, true, 0}, {{"451 4.3.0 later"}, false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replies.empty() ? "closed" : c.replies.front());
        // Clears the done list of the row before. The job holds a pointer to this node, so it sees
        // the new contents.
        node = {};
        node.sender = "ann@example.org";
        node.rcpts = {"r1@remote.example"};
        second.rcpts = {"s1@remote.example", "s2@remote.example"};
        second.deferredRcpts.clear();
        reported.clear();
        reuse.offers = 0;
        // A failed second job ends its connection, so each row needs a session and driver of its
        // own. Those of the fixture are not pumped in this test.
        SmtpClientSession fresh(job, "me.example.org", 1, log);
        SmtpClientDriver freshDriver(
            fresh, stream, 0,
            [&](SmtpClientSession& s) {
                reported.push_back({nullptr, s.IsSent(), s.LostBeforeReply()});
            },
            {}, &reuse);
        // Set back because the row before left it at Closed.
        stream.after = SmtpLineStream::Read::NoLine;
        stream.input = {"220 peer ESMTP", "250 hi", "250 ok", "250 ok", "354 go", "250 queued"};
        EXPECT_TRUE(freshDriver.Pump(false));
        reuse.next = &job2;
        stream.input = c.replies;
        // After the row's replies the host is gone, which for the first row means that MAIL gets
        // no answer at all.
        stream.after = SmtpLineStream::Read::Closed;
        EXPECT_FALSE(freshDriver.Pump(false));
        ASSERT_EQ(reported.size(), 2u);
        EXPECT_FALSE(reported[1].sent);
        EXPECT_EQ(reported[1].lost, c.lost);
        // A lost job keeps its two recipients in the list still to be sent. A refused one has them
        // moved to the deferred list, which the next check counts.
        EXPECT_EQ(second.rcpts.size(), c.lost ? 2u : 0u);
        EXPECT_EQ(second.deferredRcpts.size(), c.deferred);
        EXPECT_TRUE(second.doneRcpts.empty() && second.failedRcpts.empty());
        EXPECT_EQ(node.doneRcpts, std::vector<std::string>{"r1@remote.example"});
        EXPECT_EQ(reuse.offers, 1);  // a failed transaction ends the connection
    }
}

// Whatever the host says while no job runs belongs to no transaction: the
// connection is given up, and no job is answered for it.
TEST_F(ReuseTest, ALineOrACloseBetweenJobsEndsTheConnection) {
    FirstJobSent();
    // A job and an unasked line are both waiting. The driver must look at the line first, or it
    // would start a transaction on a connection the host is closing.
    reuse.next = &job2;  // handed over just as the line came
    stream.unasked = {"421 4.4.2 closing idle connection"};
    EXPECT_FALSE(driver.Pump(false));
    EXPECT_EQ(reuse.abandoned, 1);
    // Not even a QUIT is sent.
    EXPECT_TRUE(stream.writes.empty());
    EXPECT_TRUE(stream.hungUp);
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(reuse.next, &job2);  // never taken: the connection passes it on

    SmtpClientSession other(job, "me.example.org", 2, log);
    FakeReuse otherReuse;
    SmtpClientDriver closing(
        other, stream, 0, [](SmtpClientSession&) {}, {}, &otherReuse);
    // The first delivery used up the recipient, so the node gets it back for the second session.
    node.rcpts = {"r1@remote.example"};
    stream.input = {"220 peer ESMTP", "250 hi", "250 ok", "250 ok", "354 go", "250 queued"};
    // The unasked line was consumed above, so the poll now finds the close. One Pump call delivers
    // the job, goes idle and meets it, which is why it returns false.
    stream.pollAfter = SmtpLineStream::Read::Closed;
    EXPECT_FALSE(closing.Pump(false));
    EXPECT_EQ(otherReuse.abandoned, 1);
}

}  // namespace
}  // namespace tarvex
