// The control channel: presence while the server side exists and never
// after its process died, stop requests by file and by signal, stale files,
// and names that are not file names.
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ControlChannel.h"
#include "platform/UniqueFd.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

class ControlChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-run-XXXXXX";
        base_ = mkdtemp(pattern);
        run_ = base_ + "/var/run";
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    std::string base_, run_;
};

TEST_F(ControlChannelTest, PresenceLivesWithTheChannel) {
    EXPECT_FALSE(QueryPresence("Tarvex-Smtp", run_).running);
    {
        ControlChannel channel("Tarvex-Smtp", run_);
        ASSERT_EQ(channel.GetError(), 0);
        struct stat st {};
        ASSERT_EQ(stat(run_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const PresenceStatus status = QueryPresence("Tarvex-Smtp", run_);
        EXPECT_TRUE(status.running);
        EXPECT_EQ(status.pid, getpid());
        EXPECT_FALSE(QueryPresence("Tarvex-Pop3", run_).running);

        // A second server of the same name does not take the presence over.
        ControlChannel second("Tarvex-Smtp", run_);
        EXPECT_EQ(second.GetError(), EWOULDBLOCK);
        EXPECT_EQ(second.GetOtherPid(), getpid());
        EXPECT_FALSE(second.WaitForStopRequest(0));
    }
    EXPECT_FALSE(QueryPresence("Tarvex-Smtp", run_).running);
    EXPECT_FALSE(std::filesystem::exists(run_ + "/MxCtl-Tarvex-Smtp-Watcher"));
}

// Anyone who can write into the run directory can stop the server.
TEST_F(ControlChannelTest, AnOpenRunDirectoryIsClosedToOthers) {
    std::filesystem::create_directories(run_);
    ASSERT_EQ(chmod(run_.c_str(), 0777), 0);
    ControlChannel channel("Tarvex-Smtp", run_);
    ASSERT_EQ(channel.GetError(), 0);
    struct stat st {};
    ASSERT_EQ(stat(run_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The parent of the run directory may be writable by others: another user
// can make the directory between our look and our mkdir.  What mkdir finds
// then is checked exactly like a directory that was there before.
int OtherUserMakesIt(const char* path, mode_t, uid_t owner) {
    ::mkdir(path, 0777);
    ::chmod(path, 0777);
    if (owner != ::geteuid() && ::chown(path, owner, owner) != 0) return -1;
    errno = EEXIST;
    return -1;
}

TEST_F(ControlChannelTest, ADirectoryMadeByAnotherInTheRaceIsCheckedToo) {
    std::filesystem::create_directories(base_ + "/var");
    const int opened = detail::MakeRunDirectory(
        run_, [](const char* path, mode_t mode) { return OtherUserMakesIt(path, mode, ::geteuid()); });
    EXPECT_EQ(opened, 0);
    struct stat st {};
    ASSERT_EQ(stat(run_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    if (geteuid() != 0) GTEST_SKIP() << "only root can make a directory of another user";
    std::filesystem::remove(run_);
    EXPECT_EQ(detail::MakeRunDirectory(
                  run_, [](const char* path, mode_t mode) { return OtherUserMakesIt(path, mode, 65534); }),
              EPERM);
}

// Whoever may replace a parent's entries may put his own run directory in
// its place: a parent open to all without the sticky bit, or another
// user's, is refused with a message that names it.
TEST_F(ControlChannelTest, ARunDirectoryUnderAnUnsafeParentIsRefused) {
    struct Case {
        mode_t mode;
        uid_t owner;
        bool refused;
    } cases[] = {
        {0755, ::geteuid(), false}, {01777, ::geteuid(), false},  // /tmp: others may write, not replace our
                                                                  // entries
        {0777, ::geteuid(), true},  {0775, ::geteuid(), false},  {0755, 65534, true},
    };
    for (const Case& c : cases) {
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a directory away
        std::filesystem::remove_all(base_ + "/open");
        const std::string parent = base_ + "/open";
        const std::string run = parent + "/deeper/run";
        std::filesystem::create_directories(parent + "/deeper");
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(parent.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ControlChannel channel("Tarvex-Smtp", run);
        EXPECT_EQ(channel.GetError(), c.refused ? EPERM : 0) << std::oct << c.mode << " " << c.owner;
        if (c.refused) {
            EXPECT_NE(channel.GetErrorText().find("The run directory " + run + " is not safe: its parent " +
                                                  parent),
                      std::string::npos)
                << channel.GetErrorText();
            EXPECT_FALSE(QueryPresence("Tarvex-Smtp", run).running);
        }
        ::chmod(parent.c_str(), 0755);
    }
    // A link in the path is judged by what it leads to.
    std::filesystem::create_directories(base_ + "/wide");
    ::chmod((base_ + "/wide").c_str(), 0777);
    std::filesystem::create_symlink(base_ + "/wide", base_ + "/link");
    ControlChannel linked("Tarvex-Smtp", base_ + "/link/run");
    EXPECT_EQ(linked.GetError(), EPERM);
    EXPECT_NE(linked.GetErrorText().find("its parent " + base_ + "/wide may be written by every user"),
              std::string::npos)
        << linked.GetErrorText();
}

TEST_F(ControlChannelTest, AKilledServerIsNotRunning) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ControlChannel channel("Tarvex-Smtp", run_);
        const char byte = channel.GetError() == 0 ? 1 : 0;
        [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    PresenceStatus status = QueryPresence("Tarvex-Smtp", run_);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.pid, child);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(std::filesystem::exists(run_ + "/MxCtl-Tarvex-Smtp-Watcher"));
    EXPECT_FALSE(QueryPresence("Tarvex-Smtp", run_).running);

    // The next server takes the stale file over.
    ControlChannel next("Tarvex-Smtp", run_);
    EXPECT_EQ(next.GetError(), 0);
    EXPECT_EQ(QueryPresence("Tarvex-Smtp", run_).pid, getpid());
    close(ready[0]);
    close(ready[1]);
}

TEST_F(ControlChannelTest, StopRequestByFile) {
    ControlChannel channel("Tarvex-Smtp", run_);
    ASSERT_EQ(channel.GetError(), 0);
    EXPECT_TRUE(channel.WaitForStopRequest(10));

    // Requested before the wait: seen at once, and consumed.
    ASSERT_EQ(RequestStop("Tarvex-Smtp", run_), 0);
    EXPECT_FALSE(channel.WaitForStopRequest(250));
    EXPECT_FALSE(std::filesystem::exists(channel.GetStopPath()));
    EXPECT_TRUE(channel.WaitForStopRequest(10));

    // Requested during the wait: the wait ends then, not at its time-out.
    const auto start = Clock::now();
    std::thread console([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RequestStop("Tarvex-Smtp", run_);
    });
    EXPECT_FALSE(channel.WaitForStopRequest(20000));
    console.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// A wait without a time-out ends for a readable descriptor (true: no stop)
// and for a stop request, whichever comes; a stop wins when both are there.
TEST_F(ControlChannelTest, AnEndlessWaitEndsForTheDescriptorOrAStop) {
    ControlChannel channel("Tarvex-Smtp", run_);
    ASSERT_EQ(channel.GetError(), 0);
    UniqueFd event(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(event);
    const uint64_t one = 1;
    std::thread child([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(event.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    EXPECT_TRUE(channel.WaitForStopRequestOr(event.Get()));
    child.join();

    std::thread console([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RequestStop("Tarvex-Smtp", run_);
    });
    UniqueFd quiet(::eventfd(0, EFD_CLOEXEC));
    EXPECT_FALSE(channel.WaitForStopRequestOr(quiet.Get()));
    console.join();

    ASSERT_EQ(RequestStop("Tarvex-Smtp", run_), 0);
    EXPECT_FALSE(channel.WaitForStopRequestOr(event.Get()));
    EXPECT_TRUE(channel.WaitForStopRequestOr(event.Get()));
}

// The presence counts as running only with the pid of a live process in it:
// a server holds it empty while it removes a stale stop file, and a stop
// requested then must not be removed with it.
TEST_F(ControlChannelTest, AServerStillStartingIsNotRunning) {
    std::filesystem::create_directories(run_);
    const std::string path = run_ + "/MxCtl-Tarvex-Smtp-Watcher";
    UniqueFd held(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    const auto write = [&](const std::string& text) {
        ASSERT_EQ(::ftruncate(held.Get(), 0), 0);
        ASSERT_EQ(::pwrite(held.Get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    };
    EXPECT_FALSE(QueryPresence("Tarvex-Smtp", run_).running);  // empty: starting
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    write(std::to_string(dead) + "\n");
    EXPECT_FALSE(QueryPresence("Tarvex-Smtp", run_).running);  // a dead server's file, taken over
    write(std::to_string(getpid()) + "\n");
    EXPECT_TRUE(QueryPresence("Tarvex-Smtp", run_).running);
}

TEST_F(ControlChannelTest, AStopRequestedOnceTheServerRunsIsNeverLost) {
    for (int round = 0; round < 100; ++round) {
        std::atomic<bool> requested{false};
        std::thread console([&] {
            while (!QueryPresence("Tarvex-Smtp", run_).running) std::this_thread::yield();
            requested = RequestStop("Tarvex-Smtp", run_) == 0;
        });
        {
            ControlChannel channel("Tarvex-Smtp", run_);
            ASSERT_EQ(channel.GetError(), 0);
            console.join();
            ASSERT_TRUE(requested.load());
            EXPECT_FALSE(channel.WaitForStopRequest(5000)) << "round " << round;
        }
        // The next round's server finds a stale stop file of this one now and then.
        if (round % 2) RequestStop("Tarvex-Smtp", run_);
    }
}

TEST_F(ControlChannelTest, AStaleStopFileIsRemovedAtStart) {
    std::filesystem::create_directories(run_);
    std::ofstream(run_ + "/MxCtl-Tarvex-Smtp-Controller").put('x');
    ControlChannel channel("Tarvex-Smtp", run_);
    EXPECT_TRUE(channel.WaitForStopRequest(0));
}

TEST_F(ControlChannelTest, TermAndIntAreStopRequests) {
    for (int signal : {SIGTERM, SIGINT}) {
        ControlChannel channel("Tarvex-Smtp", run_);
        EXPECT_TRUE(channel.WaitForStopRequest(0));
        std::thread sender([signal] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            kill(getpid(), signal);
        });
        EXPECT_FALSE(channel.WaitForStopRequest(20000));
        sender.join();
        EXPECT_FALSE(channel.WaitForStopRequest(0));  // a stop stays requested
    }
}

TEST_F(ControlChannelTest, NamesThatAreNotFileNames) {
    for (const std::string name : {"", ".", "..", "../etc", "a/b", "Tarvex\\Users"}) {
        SCOPED_TRACE(name);
        ControlChannel channel(name, run_);
        EXPECT_EQ(channel.GetError(), EINVAL);
        EXPECT_FALSE(QueryPresence(name, run_).running);
        EXPECT_EQ(RequestStop(name, run_), EINVAL);
    }
    EXPECT_FALSE(std::filesystem::exists(base_ + "/var/etc"));
}

TEST(ControlRunDirectory, FromTheEnvironment) {
    setenv("TARVEX_RUN_DIR", "/tmp/somewhere", 1);
    EXPECT_EQ(ControlRunDirectory(), "/tmp/somewhere");
    unsetenv("TARVEX_RUN_DIR");
    EXPECT_TRUE(ControlRunDirectory().ends_with("/var/run"));
}

}  // namespace
