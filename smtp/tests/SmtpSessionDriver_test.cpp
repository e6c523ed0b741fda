// The session drivers over an in-memory line stream: whole replies per
// write, pipelined commands, time limits, the stop, and the client's body
// streaming and single report.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>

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
    bool Write(std::string_view bytes) override {
        if (onWrite) onWrite(bytes);
        writes.emplace_back(bytes);
        return !closing;
    }
    void Hangup() override { hungUp = true; }

    std::deque<std::string> input;
    std::function<void(const std::string& next)> onRead;
    std::function<void(std::string_view reply)> onWrite;
    Read after = Read::NoLine;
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
                                               "250 mx.example.org says hello\r\n",
                                               "250 Action okay\r\n",
                                               "250 Action okay\r\n",
                                               "354 Start mail input; end with <CRLF>.<CRLF>\r\n",
                                               "250 Action okay\r\n",
                                               "221 mx.example.org SMTP Service Closing\r\n"};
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
    EXPECT_EQ(logs["250 mx.example.org says hello\r\n"].find("EHLO client.example.net"), std::string::npos);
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
        EXPECT_EQ(stream.writes.back(), "421 mx.example.org Timeout, closing connection\r\n");
        EXPECT_TRUE(stream.hungUp);
    }
    SmtpServerSession session(policy, {}, 2, "192.0.2.9", "127.0.0.1");
    MemoryStream stream;
    SmtpServerDriver driver(session, stream, {});
    EXPECT_TRUE(driver.Pump(false));
    EXPECT_FALSE(driver.Pump(true));
    EXPECT_EQ(stream.writes.back(), "421 Server shutting down\r\n");
}

class ClientDriverTest : public ::testing::Test {
  public:
    ClientDriverTest() {
        node.sender = "ann@example.org";
        node.rcpts = {"r1@remote.example"};
        job.node = &node;
        const std::string body = "line\r\n.dot\r\n" + std::string(200000, 'x') + "\r\n";
        file = UniqueFd(::memfd_create("body", 0));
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
    SmtpClientDriver driver(session, stream, 0, [&](SmtpClientSession& s) {
        ++reports;
        EXPECT_TRUE(s.IsSent());
        EXPECT_EQ(node.doneRcpts.size(), 1u);
    });
    stream.input = {"220 peer ESMTP", "250 hi", "250 ok", "250 ok", "354 go", "250 queued"};
    EXPECT_TRUE(driver.Pump(false));
    std::string wire;
    for (const auto& w : stream.writes) wire += w;
    EXPECT_NE(wire.find("DATA\r\nline\r\n..dot\r\n"), std::string::npos);
    EXPECT_NE(wire.find(std::string(200000, 'x') + "\r\n.\r\nQUIT\r\n"), std::string::npos);
    EXPECT_EQ(reports, 1);
    stream.input = {"221 bye"};
    EXPECT_FALSE(driver.Pump(false));
    EXPECT_TRUE(stream.hungUp);
    EXPECT_EQ(reports, 1);
}

TEST_F(ClientDriverTest, SilentHostAndStop) {
    {
        SmtpClientSession session(job, "me.example.org", 1, log);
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
    node.rcpts = {"r1@remote.example"};
    SmtpClientSession session(job, "me.example.org", 2, log);
    SmtpClientDriver driver(session, stream, 0, [&](SmtpClientSession&) { ++reports; });
    stream.after = SmtpLineStream::Read::NoLine;
    EXPECT_TRUE(driver.Pump(false));
    EXPECT_FALSE(driver.Pump(true));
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
        EXPECT_EQ(stream.writes.size(), 5u);
        EXPECT_EQ(stream.writes[3], "DATA\r\n");
    }
    node.rcpts = {"r1@remote.example"};
    stream.writes.clear();
    SmtpClientSession session(job, "me.example.org", 2, log);
    SmtpClientDriver driver(session, stream, 0, [&](SmtpClientSession& s) {
        ++reports;
        EXPECT_TRUE(s.IsSent());
    });
    stream.input = {"220 peer ESMTP", "250 hi", "250 ok", "250 ok", "354 go", "250 queued", "221 bye"};
    EXPECT_FALSE(driver.Pump(false));
    std::string wire;
    for (const auto& w : stream.writes) wire += w;
    EXPECT_NE(wire.find("DATA\r\nline\r\n..dot\r\n" + std::string(200000, 'x') + "\r\n.\r\n"),
              std::string::npos);
    EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace tarvex
