// Group commit: callers that arrive while a flush runs share the next one,
// nobody returns before the flush that covers its file, and each file is
// flushed before it is published, and published before its directory is.
#include "platform/GroupCommitter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

// Records the steps of every pass; the first pass waits for `release`.
class WatchedCommitter : public GroupCommitter {
  public:
    using GroupCommitter::GroupCommitter;
    // Fulfilled by the first pass once its batch is fixed. The test waits for it before it starts
    // the late callers, so none of them can slip into that first batch.
    std::promise<void> firstPassEntered;
    // Must be set before the first Commit that reaches FlushData, because waiting on an empty
    // shared_future is undefined.
    std::shared_future<void> release;
    // Guards the records below, which passes, publish callbacks and committing threads touch at
    // the same time.
    std::mutex lock;
    std::vector<std::string> steps;
    std::set<int> flushed;
    std::vector<size_t> batchSizes;
    bool oneFlush = false;  // what FileFlushCoversNewName answers

    // Public, so that a publish callback can log into the same sequence as the overrides; the
    // order of the entries is what the tests compare.
    void Step(std::string step) {
        std::lock_guard hold(lock);
        steps.push_back(std::move(step));
    }

  protected:
    // Holds the first pass open, lets the base class do the real flush, and logs each file only
    // after that flush has returned. A "data N" entry therefore means finished, not merely begun.
    uint64_t FlushData(const std::vector<Request*>& batch) override {
        {
            std::lock_guard hold(lock);
            batchSizes.push_back(batch.size());
        }
        // Just the first pass signals and waits: a promise can be fulfilled once, and a second
        // set_value would throw. The lock is already released here, so a held pass does not block
        // the records.
        if (batchSizes.size() == 1) {
            firstPassEntered.set_value();
            release.wait();
        }
        const uint64_t calls = GroupCommitter::FlushData(batch);
        std::lock_guard hold(lock);
        for (Request* r : batch) {
            flushed.insert(r->fd);
            steps.push_back("data " + std::to_string(r->fd));
        }
        return calls;
    }
    // Logged before the base call, so a directory flush that fails still leaves its entry.
    uint64_t FlushDirectory(const std::string& directory, int& error) override {
        Step("directory");
        return GroupCommitter::FlushDirectory(directory, error);
    }
    // The test picks the path itself, so the result does not depend on the file system that holds
    // /tmp.
    bool FileFlushCoversNewName(int) override { return oneFlush; }
    int WriteData(int fd) override {
        Step("write " + std::to_string(fd));
        return GroupCommitter::WriteData(fd);
    }
    int FlushFileAndName(int fd) override {
        Step("flush " + std::to_string(fd));
        return GroupCommitter::FlushFileAndName(fd);
    }
};

class GroupCommitterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-commit-XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    void TearDown() override {
        // The injected failure is static state of AtomicFile; one left unused would strike the
        // next test.
        AtomicFile::FailNextDirectorySyncs(0, 0);
        std::filesystem::remove_all(dir);
    }
    UniqueFd NewFile(const std::string& name) {
        // O_EXCL makes a name that is already present fail instead of reopening an old file.
        UniqueFd fd(::open((dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        EXPECT_EQ(::write(fd.Get(), "data\r\n", 6), 6);
        return fd;
    }
    std::string dir;
};

TEST_F(GroupCommitterTest, CallersThatArriveDuringAFlushShareTheNext) {
    for (GroupCommitter::Mode mode : {GroupCommitter::Mode::kSyncfs, GroupCommitter::Mode::kFdatasync}) {
        SCOPED_TRACE(static_cast<int>(mode));
        WatchedCommitter committer(mode);
        std::promise<void> release;
        committer.release = release.get_future().share();
        constexpr int kLate = 7;
        // Kept open for the whole round, so the descriptor numbers stay distinct and can serve as
        // keys in the log.
        std::vector<UniqueFd> files;
        for (int i = 0; i <= kLate; ++i) files.push_back(NewFile("temp_" + std::to_string(i)));
        std::atomic<int> returnedBeforeFlush{0};
        std::atomic<int> returned{0};
        // Runs on a thread per file: commits it with a rename as the publish step, then checks
        // that its descriptor was already recorded as flushed when Commit returned.
        auto commit = [&](int i) {
            const int fd = files[i].Get();
            const std::string from = dir + "/temp_" + std::to_string(i);
            const std::string to = dir + "/new_" + std::to_string(i);
            auto outcome = committer.Commit(fd, dir, [&, fd, from, to] {
                committer.Step("publish " + std::to_string(fd));
                return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
            });
            EXPECT_TRUE(outcome.Ok()) << outcome.error;
            std::lock_guard hold(committer.lock);
            if (!committer.flushed.count(fd)) ++returnedBeforeFlush;
            ++returned;
        };
        std::vector<std::thread> threads;
        threads.emplace_back(commit, 0);
        // Caller 0 must be inside its flush before the others start; otherwise the batches could
        // be something other than 1 and 7.
        committer.firstPassEntered.get_future().wait();
        for (int i = 1; i <= kLate; ++i) threads.emplace_back(commit, i);
        while (committer.GetCounters().commits < kLate + 1) std::this_thread::yield();
        // All eight commits are counted by now although the first pass is still held, so commits
        // are counted on arrival and not on completion.
        EXPECT_EQ(returned, 0);  // nobody is answered while the flush runs
        release.set_value();
        for (auto& t : threads) t.join();

        EXPECT_EQ(returnedBeforeFlush, 0);
        EXPECT_EQ(committer.batchSizes, (std::vector<size_t>{1, kLate}));
        const GroupCommitter::Counters counters = committer.GetCounters();
        EXPECT_EQ(counters.passes, 2u);
        // The late seven shared one pass: one directory flush, and in the
        // syncfs mode one data flush.
        const uint64_t dataFlushes = mode == GroupCommitter::Mode::kSyncfs ? 2 : kLate + 1;
        // The 2 added are the directory flushes, one a pass. That makes 2 + 2 = 4 calls for syncfs
        // and 8 + 2 = 10 for fdatasync, where every file needs its own data flush.
        EXPECT_EQ(counters.flushCalls, dataFlushes + 2);
        for (int i = 0; i <= kLate; ++i)
            EXPECT_TRUE(std::filesystem::exists(dir + "/new_" + std::to_string(i)));
        // Per file: data, then publish, then the directory.
        for (int i = 0; i <= kLate; ++i) {
            const std::string fd = std::to_string(files[i].Get());
            // Gives the index of a step, or steps.size() when it is absent. A missing data step
            // then fails the comparison, and a missing publish step fails the search after it.
            auto at = [&](const std::string& step) {
                return std::find(committer.steps.begin(), committer.steps.end(), step) -
                       committer.steps.begin();
            };
            const auto publish = at("publish " + fd);
            EXPECT_LT(at("data " + fd), publish);
            // Searches from the publish step onward, so the first pass's directory flush cannot
            // stand in for the one a late file needs.
            EXPECT_NE(std::find(committer.steps.begin() + publish, committer.steps.end(), "directory"),
                      committer.steps.end());
        }
        // Without this the first mode's new_ files would satisfy the second mode's existence
        // checks.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
    }
}

TEST_F(GroupCommitterTest, ALoneFileIsWrittenPublishedThenFlushedOnce) {
    WatchedCommitter committer;
    committer.oneFlush = true;
    // A valid future that becomes ready by itself, so a pass that did enter FlushData would not
    // hang.
    committer.release = std::async([] {}).share();
    UniqueFd file = NewFile("temp");
    const std::string fd = std::to_string(file.Get());
    auto outcome = committer.Commit(file.Get(), dir, [&] {
        committer.Step("publish " + fd);
        return ::rename((dir + "/temp").c_str(), (dir + "/new").c_str()) == 0 ? 0 : errno;
    });
    EXPECT_TRUE(outcome.Ok()) << outcome.error;
    // The exact list also shows what did not happen: no "data" and no "directory" entry, so
    // neither batch flush ran.
    EXPECT_EQ(committer.steps, (std::vector<std::string>{"write " + fd, "publish " + fd, "flush " + fd}));
    EXPECT_EQ(committer.GetCounters().flushCalls, 1u);
    EXPECT_TRUE(std::filesystem::exists(dir + "/new"));

    // The flush stands for the directory's: its failure is the name's.
    AtomicFile::FailNextDirectorySyncs(1, EIO);
    outcome = committer.Commit(file.Get(), dir);
    EXPECT_EQ(outcome.failed, GroupCommitter::Outcome::Step::kDirectory);
    EXPECT_EQ(outcome.error, EIO);
    // Nothing is published when the data could not be written.
    committer.steps.clear();
    // The invalid descriptor fails in WriteData. The callback would add "publish" to the log if it
    // were still called.
    outcome = committer.Commit(-1, dir, [&] {
        committer.Step("publish");
        return 0;
    });
    EXPECT_EQ(outcome.failed, GroupCommitter::Outcome::Step::kData);
    EXPECT_EQ(committer.steps, std::vector<std::string>{"write -1"});
}

TEST_F(GroupCommitterTest, AFailedStepFailsItsCallerAndStopsItsLaterSteps) {
    GroupCommitter committer;
    UniqueFd file = NewFile("a");
    bool published = false;
    GroupCommitter::Outcome outcome = committer.Commit(-1, dir, [&] {
        published = true;
        return 0;
    });
    EXPECT_EQ(outcome.failed, GroupCommitter::Outcome::Step::kData);
    EXPECT_EQ(outcome.error, EBADF);
    EXPECT_FALSE(published);

    // A nonzero return from the callback is taken as the error number and handed to the caller
    // unchanged.
    outcome = committer.Commit(file.Get(), dir, [] { return EEXIST; });
    EXPECT_EQ(outcome.failed, GroupCommitter::Outcome::Step::kPublish);
    EXPECT_EQ(outcome.error, EEXIST);

    // An exception must not escape Commit; it is reported as a failed publish step with EIO.
    outcome = committer.Commit(file.Get(), dir, []() -> int { throw std::runtime_error("publish"); });
    EXPECT_EQ(outcome.failed, GroupCommitter::Outcome::Step::kPublish);
    EXPECT_EQ(outcome.error, EIO);

    AtomicFile::FailNextDirectorySyncs(1, EIO);
    outcome = committer.Commit(file.Get(), dir);
    EXPECT_EQ(outcome.failed, GroupCommitter::Outcome::Step::kDirectory);
    EXPECT_EQ(outcome.error, EIO);
    // The injected failure was used up by the commit before, and a failed pass leaves the
    // committer usable.
    EXPECT_TRUE(committer.Commit(file.Get(), dir).Ok());
}

}  // namespace
}  // namespace tarvex
