// The incoming queue, the account handler and the mail store running on the
// dispatcher: delivery into mailboxes through aliases and forwards, the
// outgoing file for remote recipients, and the reports for failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "mail/MxMessageExceptions.h"
#include "mail/tests/MailFlowServer.h"
#include "platform/AtomicFile.h"
#include "userdb/StoreState.h"

namespace tarvex::test {
namespace {

class MailFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string primary = ScratchRoot::kPrimary;
        for (const char* user : {"alice", "bob", "postmaster", "root"}) ScratchRoot::AddUser(primary, user);
        ScratchRoot::AddAlias(primary, "a2", "bob");
        ScratchRoot::AddAlias(primary, "a1", "a2");
        ScratchRoot::AddDomain("other.org", "alias.net;*.sub.example.com");
        ScratchRoot::AddUser("other.org", "carol");
        ScratchRoot::AddForward(primary, "fwdlocal", "carol@alias.net");
        ScratchRoot::AddForward(primary, "fwdout", "other@remote.net");
        ScratchRoot::AddForward(primary, "loop1", "loop2@other.org");
        ScratchRoot::AddForward("other.org", "loop2", "loop1@example.org");
        // Deferred messages are tried again within a test's patience.
        TarvexDb_SetIntegerProperty("IncomingQueue", "RetryFirstMs", 50);
        TarvexDb_SetIntegerProperty("IncomingQueue", "RetryMaxMs", 200);
    }

    // The messages of a mailbox, each without its separator line (which is
    // checked here).
    std::vector<std::string> Messages(const std::string& domain, const std::string& account) {
        // A missing mailbox reads as an empty string and so gives an empty list, which lets a size
        // check cover both cases.
        std::string text = ReadFile(root.Mailbox(domain, account));
        std::vector<std::string> messages;
        // The day of the month may be padded with a space. A separator in a different form is not
        // split off; it stays in the message text and makes an exact comparison fail.
        static const std::regex separator(
            "From - [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n");
        // Index -1 selects the text between the matches instead of the matches. The iterator
        // refers to text, which therefore has to outlive the loop.
        std::sregex_token_iterator it(text.begin(), text.end(), separator, -1), end;
        // A mailbox begins with a separator, so the first piece is empty and is skipped.
        for (; it != end; ++it)
            if (it->length() > 0) messages.push_back(*it);
        return messages;
    }

    // The pattern leaves out temp_inmsg_ and outgng_ files, so an unfinished or outgoing message
    // does not hold up the wait.
    bool IncomingEmpty() { return List(root.out, "newmsg_*").empty(); }

    // Declared before server so that it is destroyed after it: the module threads have stopped
    // before the directory is removed.
    ScratchRoot root;
    MailFlowServer server;
};

TEST_F(MailFlowTest, LeftOverFileIsDeliveredAtStart) {
    const std::string body = "Subject: left over\r\n\r\nFrom the last run\r\n";
    WriteFile(
        root.out + "/newmsg_7.msg",
        "From: sender@remote.net\r\nTo: alice@example.org\r\nTo: a1@example.org\r\nto: done@example.org\r\n"
        "To: carol@x.sub.example.com\r\nTo: fwdlocal@example.org\r\nTo: ALICE@Example.ORG\r\n\r\n" +
            body);
    WriteFile(root.out + "/temp_inmsg_3.msg", "From: s\r\nTo: alice@example.org\r\n\r\nhalf");
    server.Start();
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    EXPECT_TRUE(server.retry->Bounces().empty());
    EXPECT_EQ(server.outgoing->Count(), 0u);
    server.Stop();

    // Each copy begins with the reverse-path and the account it reached
    // (the final one of an alias or forward).
    const std::string stored = ">From the last run\r\n";
    const auto expected = [&](const std::string& account) {
        return "Return-Path: <sender@remote.net>\r\nDelivered-To: " + account +
               "\r\nSubject: left over\r\n\r\n" + stored + "\n";
    };
    const std::string alice = expected("alice@example.org"), carol = expected("carol@other.org");
    EXPECT_EQ(Messages("example.org", "alice"), (std::vector<std::string>{alice, alice}));
    EXPECT_EQ(Messages("example.org", "bob"), std::vector<std::string>{expected("bob@example.org")});
    EXPECT_EQ(Messages("other.org", "carol"), (std::vector<std::string>{carol, carol}));
    EXPECT_FALSE(Exists(root.Mailbox("example.org", "done")));
    EXPECT_FALSE(Exists(root.Mailbox("example.org", "a1")));
    // What is left is kept to be written over (message files, mailbox lock
    // files): no message, no partial file.
    EXPECT_EQ(List(root.out, "[!sl]*"), std::vector<std::string>{});
}

// A finished incoming file is written over by a later message, which gets
// exactly its own bytes (none of the longer message before it); spares of
// an earlier run are removed at the start.
TEST_F(MailFlowTest, AFinishedFileIsWrittenOverByTheNextMessage) {
    WriteFile(root.out + "/spare_999999.msg", "an earlier run's spare");
    server.Start();
    server.receiver->Receive("s@remote.net", {"alice@example.org"},
                             {"Subject: long", "", std::string(5000, 'x')});
    std::vector<std::string> spares;
    ASSERT_TRUE(
        WaitUntil([&] { return (spares = List(root.out, "spare_*")).size() == 1 && IncomingEmpty(); }));
    EXPECT_NE(spares.front(), "spare_999999.msg");
    struct stat spare {};
    ASSERT_EQ(::stat((root.out + "/" + spares.front()).c_str(), &spare), 0);
    auto message = std::make_unique<MxEvent_HaveNewMessage>();
    message->setStreaming();
    message->setUseTempName();
    message->setMailFrom("t@remote.net");
    message->addRcptTo("bob@example.org", -1);
    message->addText("Subject: short");
    message->finishStreaming();
    struct stat reused {};
    ASSERT_EQ(::stat(message->getFilePath().c_str(), &reused), 0);
    EXPECT_EQ(reused.st_ino, spare.st_ino);
    EXPECT_EQ(ReadFile(message->getFilePath()),
              "From: t@remote.net\r\nTo: bob@example.org\r\n\r\nSubject: short\r\n");
    EXPECT_TRUE(List(root.out, "spare_*").empty());
    server.receiver->Post(std::move(message));
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    server.Stop();
    EXPECT_EQ(Messages("example.org", "bob").size(), 1u);
}

TEST_F(MailFlowTest, AFileWithoutAnEnvelopeIsMovedAsideOnce) {
    // No end of the envelope, and no sender line: neither can be loaded.
    WriteFile(root.out + "/newmsg_5.msg", "garbage without an envelope");
    WriteFile(root.out + "/newmsg_6.msg", "To: alice@example.org\r\n\r\nno sender\r\n");
    WriteFile(root.out + "/newmsg_7.msg", "From: s@remote.net\r\nTo: alice@example.org\r\n\r\nfine\r\n");
    server.Start();
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    server.Stop();
    EXPECT_EQ(Messages("example.org", "alice").size(), 1u);
    EXPECT_EQ(ReadFile(root.out + "/bad/newmsg_5.msg"), "garbage without an envelope");
    EXPECT_TRUE(Exists(root.out + "/bad/newmsg_6.msg"));
    EXPECT_TRUE(server.retry->Bounces().empty());
}

// One message takes every route at once: local delivery, a remote address, an illegal address, a
// forward to a remote address and a bare name without a domain.
TEST_F(MailFlowTest, RemoteRecipientsMoveOnInAByteExactOutgoingFile) {
    server.Start();
    std::vector<std::string> lines = {"Subject: mixed", "", "text", ".leading dot kept"};
    std::string incoming = server.receiver->Receive(
        "s@client.net",
        {"alice@example.org", "friend@remote.net", "x@exa mple.org", "fwdout@example.org", "alice"}, lines);
    // Both conditions are needed, since the outgoing event is handled by another module than the
    // one that clears the incoming file.
    ASSERT_TRUE(WaitUntil([&] { return server.outgoing->Count() == 1 && IncomingEmpty(); }));

    // The reference stays valid after At releases its lock, because the fake holds each event
    // through a pointer and does not remove it.
    MxEvent_QueueOutMessage& out = server.outgoing->At(0);
    EXPECT_EQ(out.getRcptList(), (std::vector<std::string>{"friend@remote.net", "other@remote.net"}));
    // Skips the envelope and the four bytes of its closing empty line, which leaves the part that
    // must be carried over unchanged.
    const std::string body = incoming.substr(incoming.find("\r\n\r\n") + 4);
    // Comparing with rfind at position 0 is a prefix test; what follows is the time of receipt,
    // which differs from run to run.
    EXPECT_EQ(body.rfind("Received: by example.org from client.remote.net(192.0.2.7)\r\n  with SMTP; ", 0),
              0u);
    // The envelope is written anew with the remote recipients only, the forward replaced by its
    // target. The body has to match to the byte, including the line with the leading dot.
    EXPECT_EQ(ReadFile(out.getFilePath()),
              "From: s@client.net\r\nTo: friend@remote.net\r\nTo: other@remote.net\r\n\r\n" + body);
    // Each ScratchRoot resets the queues, so numbering starts again at 1 whatever tests ran
    // before.
    EXPECT_EQ(out.getFileName(), "outgng_1.msg");
    EXPECT_EQ(out.getMessageId(), 1u);

    auto bounces = server.retry->Bounces();
    ASSERT_EQ(bounces.size(), 1u);
    // The report request is answered synchronously, while the message file is still there to be
    // quoted from.
    EXPECT_TRUE(bounces[0].fileExisted);
    EXPECT_EQ(bounces[0].rcpts, std::vector<std::string>{"x@exa mple.org"});
    EXPECT_EQ(bounces[0].codes, std::vector<std::string>{"513: Illegal destination address"});
    // The position counts from one within the domain: in "exa mple.org" the space is the fourth
    // character.
    EXPECT_EQ(bounces[0].reasons[0].rfind("Illegal recipient address: Illegal character at position 4", 0),
              0u);
    // The bare "alice" is delivered in the primary domain; the forward leaves no copy.
    EXPECT_EQ(Messages("example.org", "alice").size(), 2u);
    EXPECT_FALSE(Exists(root.Mailbox("example.org", "fwdout")));
}

// Three recipients fail at different stages: nobody has no account, loop1 goes in circles, and bob
// resolves but cannot be stored. They share one report, in recipient order, and alice is still
// served.
TEST_F(MailFlowTest, FailedRecipientsAreReportedWithTheirStatusStrings) {
    ::mkdir((root.dir + "/example.org/bob/INBOX").c_str(), 0700);  // the mailbox cannot be opened
    server.Start();
    server.receiver->Receive(
        "s@client.net", {"nobody@example.org", "loop1@example.org", "bob@example.org", "alice@example.org"},
        {"Subject: x"});
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty() && !server.retry->Bounces().empty(); }));
    server.Stop();

    auto bounces = server.retry->Bounces();
    ASSERT_EQ(bounces.size(), 1u);
    const BounceRecord& b = bounces[0];
    EXPECT_TRUE(b.fatal);
    // The general status is 500; the precise cause of each failure is in codes and reasons, which
    // run parallel to rcpts.
    EXPECT_EQ(b.statusCode, 500);
    EXPECT_EQ(b.text, "");
    EXPECT_EQ(b.rcpts,
              (std::vector<std::string>{"nobody@example.org", "loop1@example.org", "bob@example.org"}));
    EXPECT_EQ(b.codes,
              (std::vector<std::string>{"511:Local part specifies unknown account",
                                        "520:Local user resolution loop", "530:Local mailbox store failed"}));
    EXPECT_EQ(b.reasons[0], "User 'nobody' does not exist.");
    EXPECT_EQ(b.reasons[1], "User 'loop1' was not resolved (l).");
    // Error 21 is EISDIR on Linux, the result of INBOX being a directory.
    EXPECT_EQ(b.reasons[2],
              "User 'bob' could not be stored: Unexpected error 21 trying to lock mailbox file.");
    EXPECT_EQ(Messages("example.org", "alice").size(), 1u);
    EXPECT_NE(root.Log().find("MailStoreInterface: :Unexpected error 21 trying to lock mailbox file."),
              std::string::npos);
    // A failed store must give its lock back, or later deliveries to bob would have to wait for
    // it.
    EXPECT_FALSE(Exists(root.dir + "/example.org/bob/INBOX.lock"));
    // Once the failures are reported the message is finished, so its file goes although not
    // everyone received it.
    EXPECT_FALSE(Exists(b.filePath));
}

TEST_F(MailFlowTest, MailboxDirectoryRemovedBehindTheStoreIsMadeAgain) {
    // Only the directories go; the registry still lists carol, so the address resolves and the
    // store has to create the path again.
    std::filesystem::remove_all(root.dir + "/other.org");
    server.Start();
    server.receiver->Receive("s@client.net", {"carol@other.org"}, {"Subject: x"});
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    server.Stop();
    EXPECT_EQ(Messages("other.org", "carol").size(), 1u);
    EXPECT_TRUE(server.retry->Bounces().empty());
}

// Delivery never depends on the log: a rollover that cannot make its backup
// is reported once, and the log goes on in the same file.
TEST_F(MailFlowTest, AFailedLogRolloverStopsNoDelivery) {
    // The limit is low enough for the few log lines of this run to reach it.
    TarvexDb_SetIntegerProperty("Main", "LogMaxSize", 150);
    TarvexDb_SetIntegerProperty("Main", "LogNumBackups", 1);
    // A directory occupies the name of the backup file, so the rename during the rollover fails.
    std::filesystem::create_directory(root.dir + "/maillog.000");
    testing::internal::CaptureStderr();
    server.Start();
    for (const char* subject : {"Subject: one", "Subject: two", "Subject: three"})
        server.receiver->Receive("s@client.net", {"alice@example.org"}, {subject});
    // The result is kept and asserted later, because a failing ASSERT here would leave the test
    // before the server is stopped and the capture of stderr is ended.
    const bool delivered = WaitUntil([&] { return IncomingEmpty(); });
    server.Stop();
    const std::string echoed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(delivered);

    EXPECT_EQ(Messages("example.org", "alice").size(), 3u);
    EXPECT_TRUE(server.retry->Bounces().empty());
    const std::string report =
        "Logging error has occurred.  Additional information: Renaming file to backup.: File already "
        "exists..";
    const std::string log = root.Log();
    // Equal first and last positions mean at most one occurrence. They are also equal when the
    // text is missing, which is why the next check is needed.
    EXPECT_EQ(log.find(report), log.rfind(report)) << log;
    EXPECT_NE(log.find(report), std::string::npos) << log;
    EXPECT_NE(log.find("Message to user <alice> at domain <example.org>"), std::string::npos);
    EXPECT_EQ(echoed.find(report), echoed.rfind(report)) << echoed;
    EXPECT_NE(echoed.find(report), std::string::npos) << echoed;
}

// A stop while the store waits for another program's lock: the wait ends
// with the stop, nothing is reported, and the message stays queued for the
// next start.
TEST_F(MailFlowTest, AStopEndsTheLockWaitAndTheMessageStaysQueued) {
    const std::string lock = root.Mailbox("example.org", "alice") + ".lock";
    // The lock is empty, so it names no process whose end could make it stale, and the store has
    // to wait for it.
    WriteFile(lock, "");
    server.Start();
    server.receiver->Receive("s@client.net", {"alice@example.org"}, {"Subject: waits"});
    // Waits for the log to show that the message is on its way to alice, so that the stop does not
    // come before delivery has begun.
    ASSERT_TRUE(WaitUntil([&] { return root.Log().find("Message to user <alice>") != std::string::npos; }));
    const auto asked = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    EXPECT_FALSE(server.incoming->IsThreadActive());
    EXPECT_TRUE(server.retry->Bounces().empty());
    // The file on disk is what carries the message over to the next start.
    EXPECT_EQ(List(root.out, "newmsg_*.msg").size(), 1u);
    // The lock belongs to another program, so stopping must neither fill it nor take it over.
    EXPECT_EQ(ReadFile(lock), "");
    EXPECT_FALSE(Exists(root.Mailbox("example.org", "alice")));
}

// The messages that wait in the queue are delivered as one batch: each
// mailbox is flushed once for all of them.
TEST_F(MailFlowTest, WaitingMessagesShareTheFlushOfEachMailbox) {
    // All five files exist before the start, so the queue finds them together. Messages 1 and 2
    // also go to bob, which makes seven deliveries but only two mailboxes to flush.
    for (int n = 1; n <= 5; ++n)
        WriteFile(root.out + "/newmsg_" + std::to_string(n) + ".msg",
                  "From: s@remote.net\r\nTo: alice@example.org\r\n" +
                      std::string(n <= 2 ? "To: bob@example.org\r\n" : "") +
                      "\r\nSubject: " + std::to_string(n) + "\r\n\r\nbody\r\n");
    server.Start();
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    server.Stop();
    EXPECT_EQ(Messages("example.org", "alice").size(), 5u);
    EXPECT_EQ(Messages("example.org", "bob").size(), 2u);
    EXPECT_NE(root.Log().find("IncomingQueue: Batch of 5 messages, 2 mailbox flushes."), std::string::npos)
        << root.Log();
}

// An event whose file cannot be written (a full disk) waits in the queue
// and is written at a later try; the server goes on meanwhile.
TEST_F(MailFlowTest, AMessageWhoseFileCannotBeWrittenWaitsForTheNextTry) {
    class FailsAtFirst : public MxEvent_HaveNewMessage {
      public:
        bool writeMessageFromEvent(bool deleteOld, bool failIfNotDeleted) override {
            if (failures_-- > 0) throw MxException_CannotWriteMessageFile(this, ENOSPC);
            return MxEvent_HaveNewMessage::writeMessageFromEvent(deleteOld, failIfNotDeleted);
        }

      private:
        int failures_ = 2;
    };
    server.Start();
    auto message = std::make_unique<FailsAtFirst>();
    message->setMailFrom("s@remote.net");
    message->addRcptTo("alice@example.org", -1);
    message->addText("Subject: written at the third try");
    server.receiver->Post(std::move(message));
    server.receiver->Receive("t@remote.net", {"bob@example.org"}, {"Subject: meanwhile"});
    ASSERT_TRUE(WaitUntil([&] { return Exists(root.Mailbox("example.org", "alice")); }));
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    EXPECT_EQ(server.incoming->GetWaitingCount(), 0u);
    server.Stop();
    EXPECT_EQ(Messages("example.org", "alice").size(), 1u);
    EXPECT_EQ(Messages("example.org", "bob").size(), 1u);
    EXPECT_NE(root.Log().find("waits to be written into the incoming directory; next try in"),
              std::string::npos)
        << root.Log();
}

// An incoming directory that cannot be read at the start is logged and read
// again; the messages left in it are delivered then, and a message of this
// run in it is not taken for one left over (delivered once).
TEST_F(MailFlowTest, AnIncomingDirectoryUnreadableAtTheStartIsReadAgain) {
    const std::string in = root.dir + "/in";
    ScratchRoot::Set("IncomingQueue", "IncomingFileDirectory", in);
    ASSERT_EQ(MxEvent_HaveNewMessage().getMessageDirectory(), in);  // made, and kept for the run
    WriteFile(in + "/newmsg_7.msg",
              "From: s@remote.net\r\nTo: alice@example.org\r\n\r\nSubject: left\r\n\r\nx\r\n");
    WriteFile(in + "/temp_inmsg_3.msg", "From: s\r\nTo: alice@example.org\r\n\r\nhalf");
    // The files' inodes change before the start by the file system's clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::rename(in.c_str(), (in + ".away").c_str()), 0);
    server.Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return root.Log().find("Cannot read the incoming directory") != std::string::npos; }));
    ASSERT_EQ(::rename((in + ".away").c_str(), in.c_str()), 0);
    server.receiver->Receive("t@remote.net", {"bob@example.org"}, {"Subject: this run"});
    ASSERT_TRUE(WaitUntil([&] { return Exists(root.Mailbox("example.org", "alice")); }));
    ASSERT_TRUE(WaitUntil([&] { return List(in, "[!sl]*").empty(); }));
    server.Stop();
    EXPECT_EQ(Messages("example.org", "alice").size(), 1u);
    EXPECT_EQ(Messages("example.org", "bob").size(), 1u);
    EXPECT_NE(root.Log().find("could be read again; 1 messages left over are queued."), std::string::npos)
        << root.Log();
}

// A mailbox that cannot be flushed keeps the messages that went to it
// queued: nothing is deleted that may not be on disk.
TEST_F(MailFlowTest, AMailboxThatCannotBeFlushedKeepsItsMessageQueued) {
    server.Start();
    auto message = std::make_unique<MxEvent_HaveNewMessage>();
    message->setStreaming();
    message->setUseTempName();
    message->setMailFrom("s@client.net");
    message->addRcptTo("alice@example.org", -1);
    message->addText("Subject: x");
    message->finishStreaming();
    // alice's INBOX is new: its directory entry is synced with the flush.
    AtomicFile::FailNextDirectorySyncs(1, EIO);
    server.incoming->processNewMessage(*message);
    AtomicFile::FailNextDirectorySyncs(0, 0);
    server.Stop();
    EXPECT_TRUE(Exists(message->getFilePath()));
    EXPECT_TRUE(server.retry->Bounces().empty());
    EXPECT_NE(root.Log().find("stays queued: a mailbox it went to could not be flushed;"), std::string::npos);
}

// A mailbox locked by another program holds up only its own recipient: the
// others of the message, and other messages, are delivered at once; the
// locked one waits in the file (the others marked done there), is never
// reported, and gets the message once the lock is gone.
TEST_F(MailFlowTest, ALockedMailboxDefersOnlyItsRecipients) {
    const std::string lock = root.Mailbox("example.org", "bob") + ".lock";
    WriteFile(lock, "");  // names no process: held for as long as it exists
    server.Start();
    const auto start = std::chrono::steady_clock::now();
    server.receiver->Receive("s@client.net", {"alice@example.org", "bob@example.org"}, {"Subject: one"});
    server.receiver->Receive("s@client.net", {"carol@other.org"}, {"Subject: two"});
    ASSERT_TRUE(WaitUntil([&] {
        return Messages("example.org", "alice").size() == 1 && Messages("other.org", "carol").size() == 1;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(WaitUntil([&] {
        return root.Log().find("next try in") != std::string::npos &&
               List(root.out, "newmsg_*.msg").size() == 1;
    }));
    const std::vector<std::string> waiting = List(root.out, "newmsg_*.msg");
    ASSERT_EQ(waiting.size(), 1u);
    const std::string file = ReadFile(root.out + "/" + waiting[0]);
    EXPECT_NE(file.find("\r\nto: alice@example.org\r\nTo: bob@example.org\r\n"), std::string::npos) << file;

    ::unlink(lock.c_str());
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    server.Stop();
    EXPECT_EQ(Messages("example.org", "bob").size(), 1u);
    EXPECT_EQ(Messages("example.org", "alice").size(), 1u);
    EXPECT_TRUE(server.retry->Bounces().empty());
}

// A report that cannot be written (a full disk) leaves its recipients
// pending: the file stays, and once reports can be written again the
// recipient is reported, the delivered one not delivered twice.
TEST_F(MailFlowTest, ARecipientIsDoneOnlyOnceItsReportIsWritten) {
    server.retry->SetReportsWritten(false);
    server.Start();
    server.receiver->Receive("s@client.net", {"nobody@example.org", "alice@example.org"}, {"Subject: x"});
    ASSERT_TRUE(WaitUntil([&] { return server.retry->Bounces().size() >= 2; }));
    EXPECT_EQ(List(root.out, "newmsg_*.msg").size(), 1u);
    EXPECT_EQ(server.retry->Bounces().back().rcpts, std::vector<std::string>{"nobody@example.org"});
    server.retry->SetReportsWritten(true);
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    server.Stop();
    EXPECT_EQ(Messages("example.org", "alice").size(), 1u);
    EXPECT_NE(root.Log().find("stays queued: their report could not be written;"), std::string::npos);
}

// A user database that cannot be read is no answer: a recipient is neither
// routed out as remote nor reported as unknown; it waits and is delivered
// once the store can be read again.
TEST_F(MailFlowTest, AnUnreadableUserDatabaseDefersTheRecipient) {
    server.Start();
    StoreState::ResetForTests("/proc/self/no-such-registry.db", root.dir);
    server.receiver->Receive("s@client.net", {"alice", "bob@example.org"}, {"Subject: waits"});
    ASSERT_TRUE(WaitUntil([&] { return server.incoming->GetWaitingCount() == 1; }));
    StoreState::ResetForTests(root.dir + "/registry.db", root.dir);
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty(); }));
    server.Stop();
    EXPECT_TRUE(server.retry->Bounces().empty());
    EXPECT_EQ(server.outgoing->Count(), 0u);  // its domain was not taken for a remote one
    EXPECT_EQ(Messages("example.org", "alice").size(), 1u);
    EXPECT_EQ(Messages("example.org", "bob").size(), 1u);
}

// Messages that wait (left over at the start, or deferred) hold no
// descriptor: only their names are kept.
TEST_F(MailFlowTest, WaitingMessagesHoldNoDescriptor) {
    auto openDescriptors = [] { return List("/proc/self/fd").size(); };
    WriteFile(root.Mailbox("example.org", "alice") + ".lock", "");
    constexpr int kWaiting = 300;
    for (int n = 1; n <= kWaiting; ++n)
        WriteFile(root.out + "/newmsg_" + std::to_string(n) + ".msg",
                  "From: s@remote.net\r\nTo: alice@example.org\r\n\r\nSubject: " + std::to_string(n) +
                      "\r\n\r\nbody\r\n");
    const size_t before = openDescriptors();
    server.Start();
    ASSERT_TRUE(WaitUntil([&] { return server.incoming->GetWaitingCount() == kWaiting; }));
    EXPECT_LT(openDescriptors(), before + 20);
    server.Stop();
    EXPECT_TRUE(server.retry->Bounces().empty());
    EXPECT_EQ(List(root.out, "newmsg_*.msg").size(), static_cast<size_t>(kWaiting));
}

TEST_F(MailFlowTest, BrokenAliasAndForwardLinksFailWithTheirStatus) {
    const std::string primary = ScratchRoot::kPrimary;
    // Type 2 is an alias and type 3 a forward; both are added directly here, because the helpers
    // would also set the target that has to be absent.
    TarvexUserDb_AddUserToDomain(primary.c_str(), "noalias", 2, "Alias without target", 0);
    ScratchRoot::AddUser(primary, "gone");
    ScratchRoot::AddAlias(primary, "broken", "gone");
    // The target existed when the alias was made and is removed only now, which leaves a link to
    // an account that is gone.
    TarvexUserDb_RemoveUserFromDomain(primary.c_str(), "gone");
    TarvexUserDb_AddUserToDomain(primary.c_str(), "nofwd", 3, "Forward without target", 0);
    // alias.net is a name of the local domain other.org, so the missing ghost account is noticed
    // here instead of the message being sent out.
    ScratchRoot::AddForward(primary, "ghostfwd", "ghost@alias.net");
    server.Start();
    server.receiver->Receive(
        "s@client.net",
        {"noalias@example.org", "broken@example.org", "nofwd@example.org", "ghostfwd@example.org"},
        {"Subject: x"});
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty() && !server.retry->Bounces().empty(); }));
    server.Stop();

    const BounceRecord b = server.retry->Bounces().at(0);
    // The wording separates the cases: "unresolvable" means the link has no target, "not resolved"
    // that the target account does not exist. Forwards say "user account" where aliases say
    // "user".
    EXPECT_EQ(b.codes, (std::vector<std::string>{"520:Local user unresolvable", "520:Local user not resolved",
                                                 "520:Local user account unresolvable",
                                                 "520:Local user account not resolved"}));
    EXPECT_EQ(b.reasons, (std::vector<std::string>{
                             "User 'noalias' was not resolved (a).", "User 'broken' was not resolved (a).",
                             "User 'nofwd' was not resolved (f).", "User 'ghostfwd' was not resolved (f)."}));
    const std::string log = root.Log();
    for (const char* line : {
             "Problem with user 'noalias' following alias 'noalias': Unable to fetch alias link account.",
             "<ERROR-1>: AccountHandler: Alias error with user: noalias",
             "Problem with user 'broken' following alias 'gone': Aliased account does not exist.",
             "Problem with user 'nofwd' following forward 'nofwd': Unable to fetch forward link address.",
             "<ERROR-1>: AccountHandler: Forward error with user: nofwd",
             "Problem with user 'ghostfwd' following local forward 'ghost@alias.net': Forward to "
             "non-existant "
             "local account.",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Receive adds a trace field of its own. The first message thus has 9 + 1 = 10 and is delivered;
// the second has 11 and is bounced.
TEST_F(MailFlowTest, EleventhOwnTraceFieldBouncesTheMessage) {
    server.Start();
    std::vector<std::string> lines;
    for (int i = 0; i < 9; ++i) lines.push_back("Received: by example.org from relay\r\n  with SMTP; date");
    lines.push_back("Subject: nine plus the receiver's own");
    server.receiver->Receive("s@client.net", {"alice@example.org"}, lines);
    // The upper-case host name shows that own trace fields are recognised without regard to case.
    lines.insert(lines.begin(), "Received: by EXAMPLE.org from relay");
    server.receiver->Receive("s@client.net", {"alice@example.org"}, lines);
    ASSERT_TRUE(WaitUntil([&] { return IncomingEmpty() && !server.retry->Bounces().empty(); }));
    server.Stop();

    EXPECT_EQ(Messages("example.org", "alice").size(), 1u);
    auto bounces = server.retry->Bounces();
    ASSERT_EQ(bounces.size(), 1u);
    EXPECT_EQ(bounces[0].statusCode, 546);
    // This failure concerns the whole message, so it is described in text and codeText, unlike the
    // failures of single recipients.
    EXPECT_EQ(bounces[0].text,
              "Message cycle detected at example.org:\r\nReceived check exceeds router limit.");
    EXPECT_EQ(bounces[0].codeText, "Received check exceeds router limit.");
    EXPECT_NE(root.Log().find("Too many received lines found, bouncing message."), std::string::npos);
}

TEST_F(MailFlowTest, LocalDomainQuestions) {
    server.Start();
    struct Case {
        const char* domain;
        bool local;
        const char* resolved;
    } cases[] = {
        {"example.org", true, "example.org"},
        {"EXAMPLE.ORG", true, "EXAMPLE.ORG"},
        {"alias.net", true, "other.org"},
        {"a.b.sub.example.com", true, "other.org"},
        {"sub.example.com", false, ""},
        {"remote.net", false, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        std::string resolved;
        // The question is a synchronous event, so the answer is complete when the call returns and
        // no wait is needed.
        EXPECT_EQ(server.receiver->AskLocalDomain(c.domain, resolved), c.local) << c.domain;
        EXPECT_EQ(resolved, c.resolved) << c.domain;
    }
    EXPECT_NE(root.Log().find("Node 'alias.net' aliased to domain 'other.org'."), std::string::npos);
}

TEST_F(MailFlowTest, RecipientCheckFollowsTheAccountHandlersResolution) {
    ScratchRoot::AddAlias(ScratchRoot::kPrimary, "broken", "gone");
    server.Start();
    using Result = MxEvent_CheckRecipient::Result;
    struct Case {
        const char* localPart;
        const char* domain;
        Result result;
    } cases[] = {
        {"alice", "example.org", Result::kKnown},
        {"ALICE", "Example.ORG", Result::kKnown},
        {"a1", "example.org", Result::kKnown},           // alias of an alias
        {"fwdlocal", "example.org", Result::kKnown},     // forward into an alias domain
        {"fwdout", "example.org", Result::kKnown},       // forward out
        {"carol", "x.sub.example.com", Result::kKnown},  // wildcard of an alias domain
        {"postmaster", "", Result::kKnown},              // the primary domain
        {"nobody", "example.org", Result::kUnknown},
        {"carol", "example.org", Result::kUnknown},
        {"broken", "example.org", Result::kUnknown},  // its delivery would fail
        {"loop1", "example.org", Result::kUnknown},
        {"a+b", "example.org", Result::kUnknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server.receiver->CheckRecipient(c.localPart, c.domain), c.result)
            << c.localPart << "@" << c.domain;
    // A store that cannot be read is no answer, never an unknown user.
    StoreState::ResetForTests("/proc/self/no-such-registry.db", root.dir);
    EXPECT_EQ(server.receiver->CheckRecipient("alice", "example.org"), Result::kFailed);
    EXPECT_EQ(server.receiver->CheckRecipient("nobody", ""), Result::kFailed);
    StoreState::ResetForTests(root.dir + "/registry.db", root.dir);
    // Nothing was delivered or logged as a broken link.
    EXPECT_FALSE(Exists(root.Mailbox(ScratchRoot::kPrimary, "alice")));
    EXPECT_EQ(root.Log().find("Problem with user"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
