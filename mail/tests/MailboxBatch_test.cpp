// Batches of mailbox appends: one lock and one flush per mailbox for the
// whole batch, no lock held while another program's lock is waited for.
#include "mail/MailboxBatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "mail/MessageHeaders.h"
#include "mail/tests/MailTestSupport.h"
#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;

// Checks when a batch of mailbox appends takes its locks, flushes and lets go, seen from the lock
// files, the mailbox bytes and a flush counter. Append hands one body to the batch, and Message
// builds the bytes expected for it from the same fixed time. A test calls BeginMessage ahead of
// the appends of a message and Commit after the last one, and expects an empty notDurable.
class MailboxBatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-batch-XXXXXX";
        dir = ::mkdtemp(pattern);
        for (const char* box : {"/a/", "/b/"}) std::filesystem::create_directory(dir + box);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The one body file is overwritten on each call and its descriptor closed on return, so the
    // batch has to take the bytes during Append.
    std::string Append(MailboxBatch& batch, const std::string& box, const std::string& text) {
        WriteFile(dir + "/body", text);
        UniqueFd source(::open((dir + "/body").c_str(), O_RDONLY));
        MailboxBatch::AppendStatus status;
        return batch.Append(dir + box, source.Get(), when, policy, status);
    }
    std::string Message(const std::string& text) const {
        return "From - " + FormatSeparatorDate(when) + "\n" + text + "\n";
    }

    std::string dir;
    time_t when = 1796898136;
    MailboxLockPolicy policy;
};

TEST_F(MailboxBatchTest, OneLockAndOneFlushPerMailbox) {
    const uint64_t flushesBefore = MailboxFile::FlushCalls();
    MailboxBatch batch;
    for (size_t id = 0; id < 3; ++id) {
        batch.BeginMessage(id);
        ASSERT_EQ(Append(batch, "/a/", "m" + std::to_string(id) + "\r\n"), "");
        // Message 1 skips /b/, whose mailbox must end up with m0 and m2 alone.
        if (id != 1) {
            ASSERT_EQ(Append(batch, "/b/", "m" + std::to_string(id) + "\r\n"), "");
        }
    }
    EXPECT_TRUE(Exists(dir + "/a/INBOX.lock"));
    // Five appends are done by now and none has been flushed; Commit then flushes twice, once per
    // mailbox.
    EXPECT_EQ(MailboxFile::FlushCalls(), flushesBefore);
    MailboxBatch::Result result = batch.Commit();
    EXPECT_TRUE(result.notDurable.empty());
    EXPECT_EQ(MailboxFile::FlushCalls() - flushesBefore, 2u);
    EXPECT_FALSE(Exists(dir + "/a/INBOX.lock"));
    EXPECT_FALSE(Exists(dir + "/b/INBOX.lock"));
    EXPECT_EQ(ReadFile(dir + "/a/INBOX"), Message("m0\r\n") + Message("m1\r\n") + Message("m2\r\n"));
    EXPECT_EQ(ReadFile(dir + "/b/INBOX"), Message("m0\r\n") + Message("m2\r\n"));
}

TEST_F(MailboxBatchTest, HeldMailboxesAreCommittedBeforeWaitingForAnother) {
    const uint64_t flushesBefore = MailboxFile::FlushCalls();
    MailboxBatch batch;
    batch.BeginMessage(0);
    ASSERT_EQ(Append(batch, "/a/", "first\r\n"), "");
    WriteFile(dir + "/b/INBOX.lock", "");  // another program's lock
    bool aWasFree = false;
    // Frees /b/ only after /a/ was unlocked or 10 seconds have passed, so a batch that kept /a/
    // leaves aWasFree false.
    std::thread other([&] {
        test::WaitUntil([&] { return !Exists(dir + "/a/INBOX.lock"); });
        aWasFree = !Exists(dir + "/a/INBOX.lock") && ReadFile(dir + "/a/INBOX") == Message("first\r\n");
        ::unlink((dir + "/b/INBOX.lock").c_str());
    });
    batch.BeginMessage(1);
    EXPECT_EQ(Append(batch, "/b/", "second\r\n"), "");
    other.join();
    EXPECT_TRUE(aWasFree);
    EXPECT_TRUE(batch.Commit().notDurable.empty());
    // One flush for /a/ when it was let go early, one for /b/.
    EXPECT_EQ(MailboxFile::FlushCalls() - flushesBefore, 2u);
    EXPECT_EQ(ReadFile(dir + "/b/INBOX"), Message("second\r\n"));
}

}  // namespace
}  // namespace tarvex
