// The message file: its bytes as streamed, written, copied and loaded; names
// and counters; the guards; header fields and the loop check.
#include "mail/MxEvent_Message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxEvent_QueueOutMessage.h"
#include "mail/MxMessageExceptions.h"
#include "mail/tests/MailTestSupport.h"
#include "platform/AtomicFile.h"
#include "platform/GroupCommitter.h"
#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

using test::Exists;
using test::List;
using test::ReadFile;
using test::WriteFile;

// Drives message events through the life of a message file and compares the bytes in the queue
// directory: streamed line by line or written from an internal event, loaded back, copied to the
// outgoing queue, marked done recipient by recipient, and deleted. A streamed event takes its
// envelope first, then the text, then finishStreaming; Load supplies events that start from a
// file. The root is made anew for each test and resets both queues, so file numbers begin at 1,
// and it outlives the events a test creates, whose destructors may still remove files in it.
class MessageFileTest : public ::testing::Test {
  protected:
    std::string In(const std::string& name) const { return root.out + "/" + name; }

    // A message file left in the incoming directory, loaded into a new event.
    std::unique_ptr<MxEvent_HaveNewMessage> Load(const std::string& content,
                                                 const std::string& name = "newmsg_90.msg") {
        WriteFile(In(name), content);
        auto message = std::make_unique<MxEvent_HaveNewMessage>();
        // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value;
        // after a failed load the test goes on with the event as it is.
        EXPECT_TRUE(message->loadFromFile(In(name))) << content;
        return message;
    }

    test::ScratchRoot root;
};

// Adds `count` text lines "line <n>" to a streamed message; returns them as written to its file.
std::string AddLines(MxEvent_HaveNewMessage& message, int count) {
    std::string body;
    for (int i = 0; i < count; ++i) {
        std::string line = "line " + std::to_string(i);
        // The text goes in without a line end; the message adds the CRLF, which is why the
        // expected body has it and the argument does not.
        message.addText(line);
        body += line + "\r\n";
    }
    return body;
}

// Runs f and returns the report text of the expected exception. If nothing is thrown, the fixed
// text makes the caller's comparison fail with a readable difference; an exception of another type
// is not caught here and fails the test by itself.
template <typename Exception, typename F>
std::string ReportOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.GetReportText();
    }
    return "no exception";
}

TEST_F(MessageFileTest, StreamedMessageIsRenamedAndByteExact) {
    MxEvent_HaveNewMessage message;
    message.setStreaming();
    message.setUseTempName();
    message.setMailFrom("s@client.net");
    message.addRcptTo("a@example.org", -1);
    message.addRcptTo("b@remote.net", -1);
    message.addReceivedLine("client.net", "10.1.2.3", "example.org");
    // Copied while it is still pending, since the field ends in a date the test cannot predict.
    // Its fixed beginning is checked further down, and the copy then serves as the expected text
    // in the file.
    std::string trace = message.getPendingText().front();
    message.addText("Subject: hi");
    message.addText("");
    message.addText("body");
    // Until it is complete the file has no name: no entry to make and remove.
    EXPECT_TRUE(List(root.out).empty());
    EXPECT_EQ(message.getFilePath(), "");
    EXPECT_NE(
        ReportOf<MxExceptions>([&] { message.setMailFrom("x"); }).find("once the body has been started"),
        std::string::npos);

    message.finishStreaming();
    EXPECT_EQ(List(root.out), std::vector<std::string>{"newmsg_1.msg"});
    EXPECT_EQ(trace.rfind("Received: by example.org from client.net(10.1.2.3)\r\n  with SMTP; ", 0), 0u);
    const std::string envelope = "From: s@client.net\r\nTo: a@example.org\r\nTo: b@remote.net\r\n\r\n";
    EXPECT_EQ(ReadFile(In("newmsg_1.msg")), envelope + trace + "\r\nSubject: hi\r\n\r\nbody\r\n");
    EXPECT_EQ(message.getBodyOffset(), envelope.size());
    EXPECT_FALSE(message.isInternal());
    EXPECT_FALSE(message.isWritable());
    // A finished message waits without a descriptor; each recipient's
    // offset is that of its line, where its done mark goes.
    EXPECT_EQ(message.getFileHandle(), -1);
    EXPECT_EQ(message.getRcptOffsets(), (std::vector<std::string>{"20", "39"}));
    // The descriptor was given up at the end of streaming, so it has to be opened again before the
    // file pointer can be set to the start of the body.
    message.reopenFileHandle();
    EXPECT_EQ(message.resetFilePointer(), envelope.size());
}

// finishStreaming returns, and the session answers 250, only once the
// committer has flushed the file's data and then its directory entry: a
// crash after the 250 loses nothing.  (A killed process keeps the page
// cache, so the crash tests cannot see a missing flush.)
TEST_F(MessageFileTest, AFinishedReceptionIsOnDiskBeforeItReturns) {
    // The committer and its counters are shared by the messages of the whole process, so only the
    // differences across this one reception mean anything.
    GroupCommitter& committer = MxEvent_Message::getCommitter();
    const GroupCommitter::Counters before = committer.GetCounters();
    MxEvent_HaveNewMessage message;
    message.setStreaming();
    message.setUseTempName();
    message.setMailFrom("s@client.net");
    message.addRcptTo("a@example.org", -1);
    message.addText("Subject: hi");
    message.finishStreaming();
    const GroupCommitter::Counters after = committer.GetCounters();
    EXPECT_EQ(after.commits - before.commits, 1u);
    EXPECT_EQ(after.passes - before.passes, 1u);
    // A file alone in its pass: one flush where that covers its data and
    // its new name together, else the data's and then the directory's.
    UniqueFd directory(::open(root.out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    EXPECT_EQ(after.flushCalls - before.flushCalls, GroupCommitter::TakesOneFlush(directory.Get()) ? 1u : 2u);
}

// A reception that does not finish (the client vanished in DATA, RSET, a
// refusal or a failed flush at the end) leaves no file when its event goes.
TEST_F(MessageFileTest, AnUnfinishedReceptionLeavesNoFile) {
    // Builds a reception that has its envelope and one line of text but is not finished. Without
    // setUseTempName the file has its final name from the start, which is why the directory shows
    // one entry in that case and none in the other.
    auto stream = [](bool temporary) {
        auto message = std::make_unique<MxEvent_HaveNewMessage>();
        message->setStreaming();
        if (temporary) message->setUseTempName();
        message->setMailFrom("s");
        message->addRcptTo("r", -1);
        message->addText("Subject: x");
        return message;
    };
    for (bool temporary : {true, false}) {
        auto message = stream(temporary);
        EXPECT_EQ(List(root.out).size(), temporary ? 0u : 1u);
        message.reset();
        EXPECT_TRUE(List(root.out).empty()) << temporary;
    }
    auto failed = stream(true);
    // Lets the next directory sync fail with EIO, the code 5 in the report. The failure must reach
    // the caller as an exception, since the session may not confirm a message whose name could be
    // lost.
    AtomicFile::FailNextDirectorySyncs(1, EIO);
    EXPECT_EQ(
        ReportOf<MxExceptions>([&] { failed->finishStreaming(); }),
        "Cannot write message data to file for the message.  Notify event = MxEvent_HaveNewMessage(1).  "
        "Additional information: System error code: 5.");
    failed.reset();
    EXPECT_TRUE(List(root.out).empty());

    auto finished = stream(true);
    finished->finishStreaming();
    // Destroying a finished event keeps its file. It has number 3 because the named reception
    // above used 1 and the one whose finish failed used 2; numbers of lost messages are not given
    // out again.
    finished.reset();
    EXPECT_EQ(List(root.out), std::vector<std::string>{"newmsg_3.msg"});
    auto dropped = stream(true);
    // Deleting explicitly before the event goes must work on an unfinished message too, and must
    // leave the finished neighbour alone.
    dropped->deleteMessageFile();
    dropped.reset();
    EXPECT_EQ(List(root.out), std::vector<std::string>{"newmsg_3.msg"});
}

TEST_F(MessageFileTest, EveryLineReachesTheFileWithAnyFlushThreshold) {
    // The 500 lines come to 4890 bytes: a threshold of 1 is passed at once, 100 many times over,
    // and 1000000 is not reached, so there the text is written only at the end.
    for (uint32_t threshold : {1u, 100u, 1000000u}) {
        MxEvent_Message::setFlushThreshold(threshold);
        MxEvent_HaveNewMessage message;
        message.setStreaming();
        message.setMailFrom("s");
        message.addRcptTo("r", -1);
        const std::string body = AddLines(message, 500);
        message.finishStreaming();
        EXPECT_EQ(ReadFile(message.getFilePath()), "From: s\r\nTo: r\r\n\r\n" + body) << threshold;
    }
    // The threshold is static and outlives this test, so it is set back for the messages of later
    // ones.
    MxEvent_Message::setFlushThreshold(65536);
}

// Fields known only at the end of the text (a signature, the results of
// the checks) go above every line, whether the lines are still in memory
// or already in the file, which is then copied after them.
TEST_F(MessageFileTest, LinesPutOnTopOfAStreamedMessageComeFirstWhateverIsWritten) {
    for (uint32_t threshold : {1u, 100u, 1000000u}) {
        MxEvent_Message::setFlushThreshold(threshold);
        MxEvent_HaveNewMessage message;
        message.setStreaming();
        message.setUseTempName();
        message.setMailFrom("s");
        message.setBodyType("8BITMIME");
        message.addRcptTo("r", -1);
        const std::string body = AddLines(message, 500);
        // The second entry begins with a tab and so continues the X-Top field; both must stay
        // together and in this order. The line added afterwards still goes to the end of the
        // message.
        message.prependStreamingText({"X-Top: 1", "\tfolded"});
        message.addText("last");
        message.finishStreaming();
        const std::string envelope = "From: s\r\nBody: 8BITMIME\r\nTo: r\r\n\r\n";
        EXPECT_EQ(ReadFile(message.getFilePath()), envelope + "X-Top: 1\r\n\tfolded\r\n" + body + "last\r\n")
            << threshold;
        EXPECT_EQ(message.getBodyOffset(), envelope.size());
        EXPECT_EQ(List(root.out).size(), 1u) << threshold;  // the copied-from file is gone
        // Removed so that the next round again expects exactly one file in the directory.
        message.deleteMessageFile();
    }
    MxEvent_Message::setFlushThreshold(65536);
}

TEST_F(MessageFileTest, InternalMessageIsWrittenOnceWithAnEmptyLastLine) {
    MxEvent_HaveNewMessage message;
    message.setMailFrom("postmaster@example.org");
    message.addRcptTo("s@client.net", -1);
    // One call may carry several lines. In the file the text is followed by its own CRLF and then
    // by one empty line, which a streamed message does not get.
    message.addText("Subject: report\r\n\r\ntext");
    ASSERT_TRUE(message.writeMessageFromEvent(true, false));
    EXPECT_EQ(ReadFile(In("newmsg_1.msg")),
              "From: postmaster@example.org\r\nTo: s@client.net\r\n\r\nSubject: report\r\n\r\ntext\r\n\r\n");
    ASSERT_TRUE(message.writeMessageFromEvent(true, false));  // already there: nothing happens
    EXPECT_EQ(List(root.out), std::vector<std::string>{"newmsg_1.msg"});
    // The header ends at the first empty line, even though it came in within the same addText call
    // as the body.
    EXPECT_EQ(message.getHeaderText(), "Subject: report");
}

TEST_F(MessageFileTest, LoadingEnvelopes) {
    // Offsets count from the start of the file. In the second case From takes 10 bytes, Body 16
    // and the finished "to: d" 7, so the open recipient is at 33. Lower-case "to:" marks a
    // recipient as done and is skipped, while lower-case "from:" is refused. An empty sender
    // becomes "root", but "<>" stays as it is.
    struct Case {
        std::string content;
        bool loads;
        std::string sender;
        std::vector<std::string> rcpts;
        std::vector<std::string> offsets;
        std::string bodyType;
    } cases[] = {
        {"From: \r\nTo: a\r\n\r\nbody", true, "root", {"a"}, {"8"}},
        // The null reverse-path and the declared body type.
        {"From: <>\r\nBody: 8BITMIME\r\nto: d\r\nTo: a\r\n\r\n", true, "<>", {"a"}, {"33"}, "8BITMIME"},
        {"From: s\r\nTo: a\r\nBody: 7BIT\r\n\r\n", false, "s", {"a"}, {"9"}},
        {"From: s\r\nto: done@x\r\nTo: b\r\nTo: c\r\n\r\n", true, "s", {"b", "c"}, {"21", "28"}},
        {"From: s\r\nTo: a\r\n" + std::string(70000, 'x'), false, "", {}, {}},
        {"From: s\r\nCc: a\r\n\r\n", false, "s", {}, {}},
        {"from: s\r\nTo: a\r\n\r\n", false, "", {}, {}},
        {"From: s\r\n\r\nno recipient", false, "s", {}, {}},
    };
    for (const Case& c : cases) {
        WriteFile(In("newmsg_5.msg"), c.content);
        MxEvent_HaveNewMessage message;
        // A malformed envelope gives false, not an exception, and what was read before the bad
        // line stays in the event: with Body after To, sender and recipient are still there. An
        // envelope without an end within 70000 bytes leaves nothing.
        EXPECT_EQ(message.loadFromFile(In("newmsg_5.msg")), c.loads) << c.content.substr(0, 40);
        EXPECT_EQ(message.getMailFrom(), c.sender);
        EXPECT_EQ(message.getRcptList(), c.rcpts);
        EXPECT_EQ(message.getRcptOffsets(), c.offsets);
        EXPECT_EQ(message.getBodyType(), c.bodyType);
    }
}

TEST_F(MessageFileTest, MarkingDoneTouchesExactlyTheRecipientsByte) {
    std::string content = "From: s\r\nto: done@x\r\nTo: b@y\r\nTo: c@z\r\n\r\nbody\r\n";
    auto message = Load(content);
    // Only the T at the recipient's offset is overwritten, here byte 30 (9 for From, 12 for the
    // done line, 9 for b@y). The file keeps its length, so the offsets of the other recipients
    // stay valid. A name that is not in the list changes nothing.
    message->markRcptDone("c@z", true);
    message->markRcptDone("nobody", true);
    EXPECT_EQ(message->getRcptList(), std::vector<std::string>{"b@y"});
    content[content.find("To: c@z")] = 't';
    EXPECT_EQ(ReadFile(In("newmsg_90.msg")), content);

    MxEvent_HaveNewMessage internal;  // offset -1: nothing to write
    internal.addRcptTo("r", -1);
    internal.markRcptDone("r", false);
    EXPECT_EQ(internal.getRcptCount(), 1);
}

TEST_F(MessageFileTest, MoveCopiesTheBodyWithFreshOffsetsAndDeletesTheSource) {
    std::string body = "Subject: x\r\n\r\nFrom the body\r\n";
    auto source = Load("From: s@a\r\nto: d@x\r\nTo: r1@x\r\nTo: r2@y\r\n\r\n" + body);
    MxEvent_QueueOutMessage target;
    // The offsets given here do not carry over: the move writes a new envelope and replaces 37 and
    // -1 with 11 and 21, the places of the two lines in the new file. Recipients come from the
    // target's own list, so r1@x and the done d@x are left out.
    target.addRcptTo("r2@y", 37);
    target.addRcptTo("fwd@z", -1);
    target.moveEvent(*source, false, false);

    EXPECT_EQ(target.getFileName(), "outgng_1.msg");
    EXPECT_EQ(target.getMessageId(), 1u);
    EXPECT_EQ(target.describe(), "Id 00000001, File outgng_1.msg");
    EXPECT_EQ(ReadFile(In("outgng_1.msg")), "From: s@a\r\nTo: r2@y\r\nTo: fwd@z\r\n\r\n" + body);
    EXPECT_EQ(target.getRcptOffsets(), (std::vector<std::string>{"11", "21"}));
    // The body is read from the new file's own offset, not the source's.
    const std::string envelope = "From: s@a\r\nTo: r2@y\r\nTo: fwd@z\r\n\r\n";
    EXPECT_EQ(target.getBodyOffset(), envelope.size());
    // Sets the descriptor to the start of the body as well as returning the offset, so the read
    // below begins right behind the envelope.
    EXPECT_EQ(target.resetFilePointer(), envelope.size());
    std::string read(body.size(), '\0');
    EXPECT_EQ(::read(target.getFileHandle(), read.data(), read.size()), static_cast<ssize_t>(body.size()));
    EXPECT_EQ(read, body);
    EXPECT_FALSE(Exists(In("newmsg_90.msg")));
    EXPECT_EQ(source->getRcptCount(), 0);
    EXPECT_EQ(source->getFileName(), "");
    target.markRcptDone("fwd@z", false);
    // The mark lands at the fresh offset 21. Had an offset of the source been kept, the write
    // would have hit some other byte of the new file.
    EXPECT_EQ(ReadFile(In("outgng_1.msg")).substr(21, 4), "to: ");

    // The null reverse-path and the body type travel with a copy.
    auto nullSender = Load("From: <>\r\nBody: 8BITMIME\r\nTo: r@x\r\n\r\n" + body);
    MxEvent_QueueOutMessage copy;
    copy.addRcptTo("r@x", 24);
    copy.moveEvent(*nullSender, false, false);
    EXPECT_EQ(ReadFile(copy.getFilePath()), "From: <>\r\nBody: 8BITMIME\r\nTo: r@x\r\n\r\n" + body);
    // From takes 10 bytes and Body 16, so the To line starts at 26, not at the 24 passed in above.
    EXPECT_EQ(copy.getRcptOffsets(), (std::vector<std::string>{"26"}));

    MxEvent_QueueOutMessage empty;
    // The receiving event has to name its recipients before the move; without one the move is
    // refused.
    EXPECT_NE(
        ReportOf<MxExceptions>([&] { empty.moveEvent(target, false, false); }).find("without any recipients"),
        std::string::npos);
}

// A process that dies in the middle of writing a copy (here: at its file size
// limit) must not leave a file that a restart takes for a whole message.
TEST_F(MessageFileTest, CopyCutShortByACrashLeavesNoMessageFile) {
    // The body comes to 528890 bytes, far beyond the limit of 131072 set in the child, so the copy
    // is certain to be cut short partway.
    std::string body;
    for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + " of a long body\r\n";
    auto source = Load("From: s@a\r\nTo: r@remote.net\r\n\r\n" + body);
    MxEvent_QueueOutMessage target;
    target.getMessageDirectory();
    target.addRcptTo("r@remote.net", -1);
    // The fast style forks and carries on from this point. The threadsafe style would run the test
    // from its start in a new process, with another scratch root, and the checks after the crash
    // would look at the wrong directory.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this root
    auto crashingCopy = [&] {
        // SIGXFSZ dumps core by default; a limit of zero avoids that. Both limits are set in the
        // forked child and do not touch the test process.
        struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        struct rlimit limit = {128 * 1024, 128 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The signal must arrive within this call. If the copy came through, the exit with 0
        // behind it would fail the expectation of a kill.
        target.moveEvent(*source, false, false);
        ::_exit(0);
    };
    EXPECT_EXIT(crashingCopy(), ::testing::KilledBySignal(SIGXFSZ), "");
    EXPECT_EQ(List(root.out, "outgng_*"), std::vector<std::string>{});
    EXPECT_TRUE(Exists(In("newmsg_90.msg")));

    // The parent's event and counter were not changed by the child, which worked on its own copy
    // of the memory, so the same move now succeeds and gets number 1.
    target.moveEvent(*source, false, false);
    EXPECT_EQ(target.getFileName(), "outgng_1.msg");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of half a megabyte.
    EXPECT_TRUE(ReadFile(In("outgng_1.msg")) == "From: s@a\r\nTo: r@remote.net\r\n\r\n" + body);
}

TEST_F(MessageFileTest, NamesStepOverFilesLeftByAnEarlierRun) {
    WriteFile(In("newmsg_1.msg"), "old");
    WriteFile(In("newmsg_2.msg"), "old");
    // Numbers 1 and 2 are taken on disk though the counter starts afresh, so the name is found by
    // trying on until a free one turns up, here 3.
    MxEvent_HaveNewMessage written;
    written.setMailFrom("s");
    written.addRcptTo("r", -1);
    written.addText("x");
    written.writeMessageFromEvent(false, false);
    EXPECT_EQ(written.getFileName(), "newmsg_3.msg");

    // A received message whose final name is taken steps on at the rename.
    WriteFile(In("newmsg_4.msg"), "old");
    MxEvent_HaveNewMessage streamed;
    streamed.setStreaming();
    streamed.setUseTempName();
    streamed.setMailFrom("s");
    streamed.addRcptTo("r", -1);
    streamed.addText("x");
    streamed.finishStreaming();
    EXPECT_EQ(streamed.getFileName(), "newmsg_5.msg");
    // The file already there must keep its content: giving the final name may not replace an
    // existing file, or a waiting message would be lost.
    EXPECT_EQ(ReadFile(In("newmsg_4.msg")), "old");
}

TEST_F(MessageFileTest, MessageIdNamesThePrimaryDomain) {
    MxEvent_HaveNewMessage message;
    // Two groups of eight lower-case hex digits, then the domain that the scratch root sets as
    // host name and adds as its first domain.
    EXPECT_TRUE(
        std::regex_match(message.makeMessageId(), std::regex("<[0-9a-f]{8}\\.[0-9a-f]{8}@example\\.org>")));
}

TEST_F(MessageFileTest, CounterWrapsPastZeroToOne) {
    // 0xFFFFFFFF is 4294967295, the largest 32-bit value. The step after it would give 0, which is
    // left out, so the next name has 1. Temporary names have a counter of their own and start at 1
    // regardless.
    MxEvent_HaveNewMessage::Queue().SetCounterForTesting(false, 0xFFFFFFFFu);
    MxEvent_HaveNewMessage message;
    EXPECT_EQ(message.makeFileName(), "newmsg_4294967295.msg");
    EXPECT_EQ(message.makeFileName(), "newmsg_1.msg");
    EXPECT_EQ(message.makeFileName(), "newmsg_2.msg");
    message.setUseTempName();
    EXPECT_EQ(message.makeFileName(), "temp_inmsg_1.msg");
}

// Each faulty case has a single defect, so the reason text shows which check spoke. An empty
// reason in the table stands for a well-formed message, for which the reason must also come back
// empty.
TEST_F(MessageFileTest, WellFormedness) {
    struct Case {
        const char* sender;
        std::vector<std::string> rcpts;
        bool text;
        const char* reason;
    } cases[] = {
        {"", {"r"}, true, "Mail From missing."},
        {"s", {}, true, "Must have at least one Rcpt To."},
        {"s", {"r", ""}, true, "Empty Rcpt To fields not allowed."},
        {"s", {"r"}, false, "Message Body must contain at least one line."},
        {"s", {"r"}, true, ""},
    };
    for (const Case& c : cases) {
        MxEvent_HaveNewMessage message;
        message.setMailFrom(c.sender);
        for (const std::string& r : c.rcpts) message.addRcptTo(r, -1);
        if (c.text) message.addText("line");
        std::string reason;
        EXPECT_EQ(message.IsWellFormed(reason), *c.reason == 0);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(MessageFileTest, GuardsReportWhatWasRefused) {
    // A loaded message is not internal, so its text can no longer be changed. The reports below
    // all name the event with (1), although three different objects raise them: the number does
    // not tell instances apart.
    auto loaded = Load("From: s\r\nTo: r\r\n\r\nbody\r\n");
    EXPECT_EQ(ReportOf<MxExceptions>([&] { loaded->addText("x"); }),
              "Message event can only change properties when internal.  Notify event = "
              "MxEvent_HaveNewMessage(1).  Additional information: Add Text.");
    MxEvent_HaveNewMessage internal;
    EXPECT_EQ(ReportOf<MxExceptions>([&] { internal.resetFilePointer(); }),
              "Cannot reset the file pointer of an internal message file.  Notify event = "
              "MxEvent_HaveNewMessage(1).");
    internal.setStreaming();
    EXPECT_EQ(
        ReportOf<MxExceptions>([&] { internal.writeMessageFromEvent(false, false); }),
        "Cannot perform this action on a streaming message.  Notify event = MxEvent_HaveNewMessage(1).  "
        "Additional information: writeMessageFromEvent.");
    MxEvent_HaveNewMessage missing;
    // Unlike a malformed envelope, a file that cannot be opened is reported by exception, here
    // with ENOENT, code 2.
    EXPECT_EQ(
        ReportOf<MxExceptions>([&] { missing.loadFromFile(In("missing.msg")); }),
        "Cannot load an existing file containing a message.  Notify event = MxEvent_HaveNewMessage(1).  "
        "Additional information: System error code: 2.");
}

TEST_F(MessageFileTest, QueueDirectoryIsCreatedOrReportedMissing) {
    test::ScratchRoot::Set("IncomingQueue", "IncomingFileDirectory", root.dir + "/fresh");
    // The reset follows each change of the setting so that the queue looks its directory up again;
    // the directory belongs to the queue, which is why one event can serve for the cases below.
    MxEvent_HaveNewMessage::Queue().ResetForTesting();
    MxEvent_HaveNewMessage message;
    EXPECT_EQ(message.getMessageDirectory(), root.dir + "/fresh");
    EXPECT_TRUE(Exists(root.dir + "/fresh"));

    // Only the last level of the path is created. The parent "a" does not exist, so the attempt
    // ends in ENOENT, code 2.
    test::ScratchRoot::Set("IncomingQueue", "IncomingFileDirectory", root.dir + "/a/b");
    MxEvent_HaveNewMessage::Queue().ResetForTesting();
    EXPECT_EQ(ReportOf<MxExceptions>([&] { message.getMessageDirectory(); }),
              "Message directory cannot be created.  Notify event = MxEvent_HaveNewMessage(1).  "
              "Additional information: System error code: 2.");

    // A new directory that could not be synced into its parent could be
    // forgotten by a power loss, with the mail in it.
    test::ScratchRoot::Set("IncomingQueue", "IncomingFileDirectory", root.dir + "/unsynced");
    MxEvent_HaveNewMessage::Queue().ResetForTesting();
    AtomicFile::FailNextDirectorySyncs(1, EIO);
    EXPECT_EQ(ReportOf<MxExceptions>([&] { message.getMessageDirectory(); }),
              "Message directory cannot be created.  Notify event = MxEvent_HaveNewMessage(1).  "
              "Additional information: System error code: 5.");
    // Clears the injected failure in case the call above did not use it up, so that it cannot
    // strike a later sync.
    AtomicFile::FailNextDirectorySyncs(0, 0);

    // An empty setting counts as absent and is reported as a configuration error, not as a
    // directory that cannot be created.
    test::ScratchRoot::Set("IncomingQueue", "IncomingFileDirectory", "");
    MxEvent_HaveNewMessage::Queue().ResetForTesting();
    EXPECT_EQ(ReportOf<MxExceptions>([&] { message.getMessageDirectory(); }),
              "Mandatory configuration string not present.  Class = IncomingQueue, "
              "Property Name = IncomingFileDirectory");
}

TEST_F(MessageFileTest, LoopCheckCountsOwnTraceFields) {
    std::string own =
        "Received: by example.org from relay(10.0.0.1)\r\n  with SMTP; Thu, 17 Dec 2026 10:42:16 +0100\r\n";
    // Neither field counts towards the limit: in the first the own domain does not follow
    // "Received: by" directly, and the second names another domain.
    std::string other = "Received: from relay by example.org\r\nReceived: by other.org from x\r\n";
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += own;
    // Ten own fields in the header are still within the limit of 10. The eleventh stands behind
    // the empty line, in the body, and must not be counted.
    auto passes = Load("From: s\r\nTo: r\r\n\r\n" + ten + other + "Subject: x\r\n\r\n" + own);
    EXPECT_TRUE(passes->checkReceivedLimit("example.org", 10));
    // Here the eleventh own field is in the header and exceeds the limit. The domain is passed in
    // capitals to show that case does not matter.
    auto loops = Load("From: s\r\nTo: r\r\n\r\n" + ten + other + own + "Subject: x\r\n\r\n", "newmsg_91.msg");
    EXPECT_FALSE(loops->checkReceivedLimit("EXAMPLE.ORG", 10));
    MxEvent_Message::StringList fields;
    loops->getHeaderList(fields);
    // Folded lines are joined into their field: 11 own, 2 others and the Subject make 14, from 25
    // lines of header.
    EXPECT_EQ(fields.size(), 14u);
    EXPECT_EQ(fields.back(), "Subject: x");
}

}  // namespace
}  // namespace tarvex
