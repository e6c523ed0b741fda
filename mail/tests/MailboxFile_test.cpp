// Mailbox appends and the lock-file protocol: separators, waiting for
// another holder, our own dead locks, long paths, a torn earlier append.
#include "mail/MailboxFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mail/MessageHeaders.h"
#include "mail/tests/MailTestSupport.h"
#include "platform/MailboxLockMarker.h"
#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;

// Appends messages to an INBOX in a fresh directory and checks both its bytes and the lock file
// beside it. The usual path is the Append helper, which locks, appends, syncs and unlocks in that
// order. Tests that must look at a held lock, or go on after a failed append, drive MailboxFile
// themselves. A fixed time makes the separator lines predictable.
class MailboxFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-mbox-XXXXXX";
        dir = std::string(::mkdtemp(pattern)) + "/";
        body = dir + "body";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Appends `text` as a message body; returns the error text.
    std::string Append(const std::string& text, const MailboxLockPolicy& policy = {}) {
        WriteFile(body, text);
        UniqueFd source(::open(body.c_str(), O_RDONLY));
        MailboxFile mailbox;
        std::string error = mailbox.Lock(dir, policy);
        // Without the lock nothing has been written, so there is nothing to sync or unlock.
        if (!error.empty()) return error;
        error = mailbox.Append(source.Get(), when);
        std::string syncError = mailbox.Sync();
        mailbox.Unlock();
        // Sync and Unlock run even after a failed append, and the append's error wins over a sync
        // error because it came first.
        return error.empty() ? syncError : error;
    }

    std::string Separator() const { return "From - " + FormatSeparatorDate(when) + "\n"; }

    std::string dir;
    std::string body;
    time_t when = 1796898136;
};

// With a directory for them, one lock file serves lock after lock: linked
// under the lock's name with our marker and flock while the mailbox is held,
// gone from it after; a lock held elsewhere is still waited for.
TEST_F(MailboxFileTest, KeptLockFilesAreLinkedUnderTheLockNameWhileHeld) {
    const std::string spares = dir + "spares";
    std::filesystem::create_directories(spares);
    WriteFile(spares + "/lock_1_1.spare", "an earlier run's");
    MailboxFile::KeepLockFilesIn(spares);
    EXPECT_FALSE(Exists(spares + "/lock_1_1.spare"));
    ino_t first = 0;
    for (int round = 0; round < 2; ++round) {
        MailboxFile mailbox;
        ASSERT_EQ(mailbox.Lock(dir, {}), "");
        struct stat held {};
        ASSERT_EQ(::stat(mailbox.LockPath().c_str(), &held), 0);
        EXPECT_EQ(held.st_nlink, 2u);
        if (round == 0) first = held.st_ino;
        EXPECT_EQ(held.st_ino, first);
        EXPECT_EQ(ReadFile(mailbox.LockPath()), MailboxLockMarker(::getpid()));
        UniqueFd probe(::open(mailbox.LockPath().c_str(), O_RDONLY));
        EXPECT_NE(::flock(probe.Get(), LOCK_SH | LOCK_NB), 0);  // our flock is held
        mailbox.Unlock();
        EXPECT_FALSE(Exists(mailbox.LockPath()));
    }
    WriteFile(dir + "INBOX.lock", "");  // another program's
    EXPECT_EQ(Append("x\n", {std::chrono::milliseconds(30), std::chrono::milliseconds(10)}),
              "Mailbox lock file still present, gave up waiting for it.");
    MailboxFile::KeepLockFilesIn({});
}

TEST_F(MailboxFileTest, MessagesFollowEachOtherWithSeparators) {
    ASSERT_EQ(Append("Subject: one\r\n\r\nFrom me\r\n"), "");
    ASSERT_EQ(Append("Subject: two\n\nhi\n"), "");
    // Lone LFs in the second body become CRLF, while the separator and the empty line closing each
    // message keep a bare LF.
    EXPECT_EQ(ReadFile(dir + "INBOX"), Separator() + "Subject: one\r\n\r\n>From me\r\n\n" + Separator() +
                                           "Subject: two\r\n\r\nhi\r\n\n");
    EXPECT_FALSE(Exists(dir + "INBOX.lock"));
}

TEST_F(MailboxFileTest, WaitsForAnotherHolderOfTheLock) {
    // An empty lock file carries no marker of ours, so it has to be waited for and not removed.
    WriteFile(dir + "INBOX.lock", "");
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::unlink((dir + "INBOX.lock").c_str());
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Append("x\r\n"), "");
    holder.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(ReadFile(dir + "INBOX"), Separator() + "x\r\n\n");
}

TEST_F(MailboxFileTest, GivesUpWhenTheLockStaysAndKeepsTheOtherLock) {
    WriteFile(dir + "INBOX.lock", "");
    MailboxLockPolicy policy;
    policy.totalWait = std::chrono::milliseconds(200);
    policy.maxStep = std::chrono::milliseconds(20);
    EXPECT_EQ(Append("x\r\n", policy), "Mailbox lock file still present, gave up waiting for it.");
    EXPECT_TRUE(Exists(dir + "INBOX.lock"));
    // INBOX is not even created when the lock was never obtained.
    EXPECT_FALSE(Exists(dir + "INBOX"));
}

// A process id that names no live process: a child that has ended and was
// reaped.
pid_t DeadPid() {
    pid_t child = ::fork();
    // With _exit the child skips the exit handlers and buffered output it inherited from the test
    // program.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Only a lock file that provably names a dead process of this host is
// removed ("<pid>:<host>", as every mbox program writes it, or our earlier
// marker), and only while nobody holds its flock.  Every other lock file,
// however old, is a live lock and is waited for.
TEST_F(MailboxFileTest, OnlyADeadLockOfOursIsTakenForStale) {
    MailboxLockPolicy policy;
    policy.totalWait = std::chrono::milliseconds(200);
    policy.maxStep = std::chrono::milliseconds(20);
    const std::string lock = dir + "INBOX.lock";
    struct Case {
        const char* what;
        std::string content;
        bool flocked;
        bool removed;
    } cases[] = {
        {"another program's lock, 11 minutes old", "", false, false},
        {"a foreign text", "pid=1\n", false, false},
        {"ours, process gone", MailboxLockMarker(DeadPid()), false, true},
        {"an earlier form of ours, process gone", "tarvex-mailstore pid=" + std::to_string(DeadPid()) + "\n",
         false, true},
        {"another host's", std::to_string(DeadPid()) + ":elsewhere.invalid", false, false},
        {"ours, process alive", MailboxLockMarker(::getpid()), false, false},
        {"ours, process gone, flock held", MailboxLockMarker(DeadPid()), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((dir + "INBOX").c_str());
        // Created as a lock-file program does: exclusively, kept open.
        UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        ASSERT_TRUE(held);
        ASSERT_EQ(::write(held.Get(), c.content.data(), c.content.size()),
                  static_cast<ssize_t>(c.content.size()));
        struct timeval old[2] = {{::time(nullptr) - 660, 0}, {::time(nullptr) - 660, 0}};
        ASSERT_EQ(::futimes(held.Get(), old), 0);
        if (c.flocked) {
            ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
        }
        if (c.removed) {
            EXPECT_EQ(Append("x\r\n", policy), "");
            EXPECT_EQ(ReadFile(dir + "INBOX"), Separator() + "x\r\n\n");
        } else {
            EXPECT_EQ(Append("x\r\n", policy), "Mailbox lock file still present, gave up waiting for it.");
            EXPECT_EQ(ReadFile(lock), c.content);
            EXPECT_FALSE(Exists(dir + "INBOX"));
        }
        ::unlink(lock.c_str());
    }
}

// Another process's fcntl lock on the mailbox (as IMAP servers and mail
// readers take it) is waited for like its dot-lock, and given up on in time.
TEST_F(MailboxFileTest, AnFcntlLockOfAnotherProcessIsWaitedFor) {
    WriteFile(dir + "INBOX", "");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        UniqueFd fd(::open((dir + "INBOX").c_str(), O_RDWR));
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd.Get(), F_SETLK, &whole) != 0) ::_exit(1);
        [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
        ::usleep(400 * 1000);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    MailboxLockPolicy brief;
    brief.totalWait = std::chrono::milliseconds(100);
    brief.maxStep = std::chrono::milliseconds(20);
    MailboxFile mailbox;
    EXPECT_EQ(mailbox.Lock(dir, brief), "Mailbox lock file still present, gave up waiting for it.");
    EXPECT_TRUE(mailbox.FailureIsTemporary());
    EXPECT_FALSE(Exists(dir + "INBOX.lock"));
    // Within a longer wait the holder lets go and the append goes ahead.
    EXPECT_EQ(Append("x\r\n"), "");
    EXPECT_EQ(ReadFile(dir + "INBOX"), Separator() + "x\r\n\n");
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

// While ours, the lock file carries the marker and our flock.
TEST_F(MailboxFileTest, OurLockCarriesTheMarkerAndAnFlock) {
    MailboxFile mailbox;
    ASSERT_EQ(mailbox.Lock(dir, {}), "");
    EXPECT_EQ(ReadFile(dir + "INBOX.lock"), MailboxLockMarker(::getpid()));
    UniqueFd other(::open((dir + "INBOX.lock").c_str(), O_RDONLY));
    // A separate open competes with the holder's flock; even a shared request fails while that one
    // is exclusive.
    EXPECT_NE(::flock(other.Get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_FALSE(IsAbandonedMailboxLock(other.Get()));
    mailbox.Unlock();
    EXPECT_FALSE(Exists(dir + "INBOX.lock"));
}

TEST_F(MailboxFileTest, LockPathLongerThan256IsRefused) {
    // The directory comes to 246 characters plus the slash, 247 in all. INBOX.lock adds 10, which
    // gives 257, one more than allowed.
    std::string deep = dir + std::string(246 - dir.size(), 'a') + "/";
    std::filesystem::create_directories(deep);
    MailboxFile mailbox;
    EXPECT_EQ(mailbox.Lock(deep, {}), "Constructed filename for mailbox too long.");
    EXPECT_FALSE(Exists(deep + "INBOX.lock"));
}

TEST_F(MailboxFileTest, TornAppendIsEndedBeforeTheNextSeparator) {
    WriteFile(dir + "INBOX", Separator() + "half a li");
    ASSERT_EQ(Append("next\r\n"), "");
    // The single LF after the torn text puts the next separator at the start of a line, where
    // mailbox readers look for it.
    EXPECT_EQ(ReadFile(dir + "INBOX"), Separator() + "half a li\n" + Separator() + "next\r\n\n");
}

// A failed append leaves nothing of itself (it is tried again later); the
// mailbox goes on.
TEST_F(MailboxFileTest, FailedAppendIsCutBackAndTheNextFollows) {
    MailboxFile mailbox;
    ASSERT_EQ(mailbox.Lock(dir, {}), "");
    EXPECT_EQ(mailbox.Append(-1, when), "Unexpected error 9 reading message file.");
    WriteFile(body, "next\r\n");
    UniqueFd source(::open(body.c_str(), O_RDONLY));
    EXPECT_EQ(mailbox.Append(source.Get(), when), "");
    EXPECT_EQ(mailbox.Sync(), "");
    mailbox.Unlock();
    EXPECT_EQ(ReadFile(dir + "INBOX"), Separator() + "next\r\n\n");
    EXPECT_FALSE(Exists(dir + "INBOX.lock"));
}

}  // namespace
}  // namespace tarvex
