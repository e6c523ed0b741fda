// Group commit: callers that arrive while a flush runs share the next one,
// nobody returns before the flush that covers its file, each file is
// flushed before it is published, and published before its directory is,
// and a file fails with its own writeback error, never with another's.
#include "platform/GroupCommitter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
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
    std::promise<void> firstPassEntered;
    std::shared_future<void> release;
    std::mutex lock;
    std::vector<std::string> steps;
    std::set<int> flushed;
    std::vector<size_t> batchSizes;
    bool oneFlush = false;        // what FileFlushCoversNewName answers
    bool holdFirstWrite = false;  // the first WriteData, not FlushData, waits for `release`
    int writes = 0;

    // Public, so that a publish callback can log into the same sequence as the overrides; the
    // order of the entries is what the tests compare.
    void Step(std::string step) {
        std::lock_guard hold(lock);
        steps.push_back(std::move(step));
    }

  protected:
    uint64_t FlushData(const std::vector<Request*>& batch) override {
        {
            std::lock_guard hold(lock);
            batchSizes.push_back(batch.size());
        }
        if (batchSizes.size() == 1 && !holdFirstWrite) {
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
    uint64_t FlushDirectory(const std::string& directory, int& error) override {
        Step("directory");
        return GroupCommitter::FlushDirectory(directory, error);
    }
    bool FileFlushCoversNewName(int) override { return oneFlush; }
    int WriteData(int fd) override {
        Step("write " + std::to_string(fd));
        if (holdFirstWrite && ++writes == 1) {
            firstPassEntered.set_value();
            release.wait();
        }
        return GroupCommitter::WriteData(fd);
    }
    int FlushFileAndName(int fd) override {
        Step("flush " + std::to_string(fd));
        return GroupCommitter::FlushFileAndName(fd);
    }
};

// A file system on which the writeback of some files failed: syncfs
// answers as set, and each file with its own error.
class FailingWritebackCommitter : public WatchedCommitter {
  public:
    using WatchedCommitter::WatchedCommitter;
    int syncfsError = 0;
    std::map<int, int> fileErrors;  // descriptor -> errno of its writeback

  protected:
    int SyncFileSystem(int) override { return syncfsError; }
    int SyncFileData(int fd) override { return ErrorOf(fd); }
    int FileWritebackError(int fd) override { return ErrorOf(fd); }

  private:
    int ErrorOf(int fd) const {
        auto it = fileErrors.find(fd);
        return it == fileErrors.end() ? 0 : it->second;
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
        WatchedCommitter committer(mode, 1);
        std::promise<void> release;
        committer.release = release.get_future().share();
        constexpr int kLate = 7;
        std::vector<UniqueFd> files;
        for (int i = 0; i <= kLate; ++i) files.push_back(NewFile("temp_" + std::to_string(i)));
        std::atomic<int> returnedBeforeFlush{0};
        std::atomic<int> returned{0};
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
        committer.firstPassEntered.get_future().wait();
        for (int i = 1; i <= kLate; ++i) threads.emplace_back(commit, i);
        while (committer.GetCounters().commits < kLate + 1) std::this_thread::yield();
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
        EXPECT_EQ(counters.flushCalls, dataFlushes + 2);
        for (int i = 0; i <= kLate; ++i)
            EXPECT_TRUE(std::filesystem::exists(dir + "/new_" + std::to_string(i)));
        // Per file: data, then publish, then the directory.
        for (int i = 0; i <= kLate; ++i) {
            const std::string fd = std::to_string(files[i].Get());
            auto at = [&](const std::string& step) {
                return std::find(committer.steps.begin(), committer.steps.end(), step) -
                       committer.steps.begin();
            };
            const auto publish = at("publish " + fd);
            EXPECT_LT(at("data " + fd), publish);
            EXPECT_NE(std::find(committer.steps.begin() + publish, committer.steps.end(), "directory"),
                      committer.steps.end());
        }
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
    }
}

// With two passes at once, callers that arrive while a pass is held up are
// served by the other pass: none of them waits for the first to end.
TEST_F(GroupCommitterTest, ASecondPassServesTheCallersThatArriveDuringTheFirst) {
    WatchedCommitter committer(GroupCommitter::Mode::kSyncfs, 2);
    std::promise<void> release;
    committer.release = release.get_future().share();
    constexpr int kLate = 5;
    std::vector<UniqueFd> files;
    for (int i = 0; i <= kLate; ++i) files.push_back(NewFile("f" + std::to_string(i)));
    std::atomic<int> returned{0};
    auto commit = [&](int i) {
        EXPECT_TRUE(committer.Commit(files[i].Get(), dir).Ok());
        ++returned;
    };
    std::thread first(commit, 0);
    committer.firstPassEntered.get_future().wait();
    std::vector<std::thread> late;
    for (int i = 1; i <= kLate; ++i) late.emplace_back(commit, i);
    for (auto& t : late) t.join();
    EXPECT_EQ(returned, kLate);  // all answered while the first pass is held
    EXPECT_TRUE(committer.flushed.count(files[1].Get()));
    release.set_value();
    first.join();
    EXPECT_EQ(committer.GetCounters().passes, committer.batchSizes.size());
}

// Two files share a syncfs pass, and the writeback of the second failed.
// syncfs itself may not say so (the error came before the descriptor it was
// given was opened), or may say so for both: either way the second fails
// and the first does not.
TEST_F(GroupCommitterTest, EachFileOfASyncfsPassFailsWithItsOwnWritebackErrorOnly) {
    for (const int syncfsError : {0, EIO}) {
        SCOPED_TRACE(syncfsError);
        FailingWritebackCommitter committer(GroupCommitter::Mode::kSyncfs, 1);
        committer.syncfsError = syncfsError;
        std::promise<void> release;
        committer.release = release.get_future().share();
        std::vector<UniqueFd> files;
        for (int i = 0; i < 3; ++i)
            files.push_back(NewFile("f" + std::to_string(syncfsError) + std::to_string(i)));
        committer.fileErrors[files[2].Get()] = EIO;
        GroupCommitter::Outcome outcomes[3];
        std::vector<std::thread> threads;
        threads.emplace_back([&] { outcomes[0] = committer.Commit(files[0].Get(), dir); });
        committer.firstPassEntered.get_future().wait();  // the later two share the next pass
        for (int i = 1; i < 3; ++i)
            threads.emplace_back([&, i] { outcomes[i] = committer.Commit(files[i].Get(), dir); });
        while (committer.GetCounters().commits < 3) std::this_thread::yield();
        release.set_value();
        for (auto& t : threads) t.join();
        ASSERT_EQ(committer.batchSizes, (std::vector<size_t>{1, 2}));
        EXPECT_TRUE(outcomes[0].Ok());
        EXPECT_TRUE(outcomes[1].Ok()) << outcomes[1].error;
        EXPECT_EQ(outcomes[2].failed, GroupCommitter::Outcome::Step::kData);
        EXPECT_EQ(outcomes[2].error, EIO);
    }
}

TEST_F(GroupCommitterTest, ALoneFileIsWrittenPublishedThenFlushedOnce) {
    WatchedCommitter committer(GroupCommitter::Mode::kSyncfs, 1);
    committer.oneFlush = true;
    committer.release = std::async([] {}).share();
    UniqueFd file = NewFile("temp");
    const std::string fd = std::to_string(file.Get());
    auto outcome = committer.Commit(file.Get(), dir, [&] {
        committer.Step("publish " + fd);
        return ::rename((dir + "/temp").c_str(), (dir + "/new").c_str()) == 0 ? 0 : errno;
    });
    EXPECT_TRUE(outcome.Ok()) << outcome.error;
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
    outcome = committer.Commit(-1, dir, [&] {
        committer.Step("publish");
        return 0;
    });
    EXPECT_EQ(outcome.failed, GroupCommitter::Outcome::Step::kData);
    EXPECT_EQ(committer.steps, std::vector<std::string>{"write -1"});
}

TEST_F(GroupCommitterTest, ABatchOnAJournalIsWrittenPublishedThenFlushedOncePerDirectory) {
    WatchedCommitter committer(GroupCommitter::Mode::kSyncfs, 1);
    committer.oneFlush = true;
    committer.holdFirstWrite = true;
    std::promise<void> release;
    committer.release = release.get_future().share();
    const std::string other = dir + "/other";
    std::filesystem::create_directory(other);
    UniqueFd first = NewFile("first");
    std::vector<UniqueFd> files;
    for (const char* name : {"a", "b"}) files.push_back(NewFile(name));
    files.push_back(UniqueFd(::open((other + "/c").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)));
    std::vector<std::string> directories{dir, dir, other};
    auto publish = [&](size_t i) {
        return std::function<int()>([&, i] {
            committer.Step("publish " + std::to_string(i));
            return 0;
        });
    };
    GroupCommitter::Outcome outcomes[4];
    std::vector<std::thread> threads;
    threads.emplace_back([&] { outcomes[3] = committer.Commit(first.Get(), dir); });
    committer.firstPassEntered.get_future().wait();  // the others share the next pass
    std::vector<std::function<int()>> publications{publish(0), publish(1), publish(2)};
    for (size_t i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            outcomes[i] = committer.Commit(i == 1 ? -1 : files[i].Get(), directories[i], publications[i]);
        });
        while (committer.GetCounters().commits < i + 2) std::this_thread::yield();
    }
    const uint64_t loneCalls = committer.GetCounters().flushCalls;
    committer.steps.clear();
    release.set_value();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(outcomes[3].Ok());
    // Every file's data before any name; the bad descriptor fails alone
    // and is not published; one flush per directory, after every name.
    const std::string a = std::to_string(files[0].Get()), c = std::to_string(files[2].Get());
    EXPECT_EQ(committer.steps,
              (std::vector<std::string>{"flush " + std::to_string(first.Get()), "write " + a, "publish 0",
                                        "write -1", "write " + c, "publish 2", "directory", "directory"}));
    EXPECT_TRUE(outcomes[0].Ok());
    EXPECT_EQ(outcomes[1].failed, GroupCommitter::Outcome::Step::kData);
    EXPECT_TRUE(outcomes[2].Ok());
    EXPECT_EQ(committer.GetCounters().flushCalls - loneCalls, 3u);  // the lone file's, then one per directory
    EXPECT_TRUE(committer.batchSizes.empty());                      // no syncfs or fdatasync pass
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
