// Tests of the statistics file: the add/set/delete rules, the listing and its
// buffer rules, coalesced writes (on Flush, within about a second, at
// destruction, after a failed write), changes made by another process
// (played by a second StatisticsFile on the same path), and concurrent adds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/AtomicFile.h"
#include "userdb/StatisticsFile.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Feeds counter changes into a statistics file object and compares the result as raw file text or
// as the listing the object returns. A change goes in with Update, stays pending in memory, and
// reaches the disk with Flush or one of the automatic writes, so most tests flush before they look
// at the file. The fixture gives each test its own temporary directory and one object whose path
// is already set. A file that does not exist reads as empty text here, which lets a test poll for
// a file before it has been written.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The entries GetStatsInfo lists, up to the first empty one.
std::vector<std::string> Entries(StatisticsFile& stats) {
    // One byte more than the size passed on. The vector starts zeroed, so the last byte stays zero
    // and the walk below ends even if the listing fills all 32768 bytes.
    std::vector<char> buffer(32769);
    // The marker keeps a refused call apart from a listing that is merely empty.
    if (!stats.GetStatsInfo(buffer.data(), 32768)) return {"<failed>"};
    std::vector<std::string> entries;
    // Each step skips an entry and its zero: for "M:a:1" the pointer moves 6 bytes. The empty
    // string after the last entry ends the loop.
    for (const char* p = buffer.data(); *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
    return entries;
}

class StatisticsFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the string must be writable and
        // afterwards holds the real directory name.
        std::string pattern = (fs::temp_directory_path() / "tarvex-stats-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "stats.ini";
        stats_.SetPath(path_.string());
    }
    // Runs before the fixture's members are destroyed. The directory is already gone when the
    // object's destructor runs, so a test that wants its changes on disk must write them within
    // its body.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path path_;
    StatisticsFile stats_;
};

// A plain key adds, a leading '!' sets, a value of 0 deletes the key, and a null key with 0
// deletes the section. Starts is 1 + 1 + 3 = 5 and keeps its first spelling; the date goes to 7
// and is then set to 5 instead of growing to 12.
TEST_F(StatisticsFileTest, AddsSetsAndDeletes) {
    EXPECT_TRUE(stats_.Update("Main", "Starts", 1));
    EXPECT_TRUE(stats_.Update("Main", "Starts", 1));
    EXPECT_TRUE(stats_.Update("main", "STARTS", 3));  // names ignore case
    EXPECT_TRUE(stats_.Update("Main", "LastStart;date", 7));
    EXPECT_TRUE(stats_.Update("Main", "!LastStart;date", 5));
    EXPECT_TRUE(stats_.Update("SmtpReceiver", "Gone", 4));
    EXPECT_TRUE(stats_.Update("SmtpReceiver", "Gone", 0));
    EXPECT_TRUE(stats_.Update("SmtpReceiver", "Kept", -2));
    EXPECT_TRUE(stats_.Update("Old", "x", 1));
    EXPECT_TRUE(stats_.Update("Old", nullptr, 0));
    stats_.Flush();
    // Sections and keys keep the order of their first use, with a blank line between sections. The
    // deleted key and the deleted section leave nothing behind, not even a header.
    EXPECT_EQ(ReadFile(path_), "[Main]\nStarts=5\nLastStart;date=5\n\n[SmtpReceiver]\nKept=-2\n");
    EXPECT_EQ(Entries(stats_),
              (std::vector<std::string>{"Main:Starts:5", "Main:LastStart;date:5", "SmtpReceiver:Kept:-2"}));
}

TEST_F(StatisticsFileTest, LoadsAnExistingFileLazily) {
    // The path was set in SetUp, before this file existed. Its content still counts, so loading
    // waits for the first use.
    ASSERT_EQ(AtomicFile::Write(path_.string(),
                                "junk before any section\r\n[Main]\r\nStarts = 41\r\nno equals sign\r\n"
                                "[Other]\r\nName=text value\r\n[main]\r\nStarts=99\r\nMore=1\r\n"),
              0);
    EXPECT_TRUE(stats_.Update("Main", "Starts", 1));
    // The second [main] is merged into the first, and for a repeated key the first value wins: 41
    // + 1 gives 42, and the 99 is ignored. Spaces around '=' are dropped, as are lines without '='
    // and text before the first section. A value that is not a number is listed as it stands.
    EXPECT_EQ(Entries(stats_),
              (std::vector<std::string>{"Main:Starts:42", "Main:More:1", "Other:Name:text value"}));
}

TEST_F(StatisticsFileTest, RefusesWithoutPathOrWithUnstorableNames) {
    // A name containing '=' or a line break would be split differently when the file is read back,
    // and a key starting with '[' would look like a section header. Such names are refused before
    // anything becomes pending.
    EXPECT_FALSE(stats_.Update("Main", "a=b", 1));
    EXPECT_FALSE(stats_.Update("Main", "a\nb", 1));
    EXPECT_FALSE(stats_.Update("Ma\nin", "a", 1));
    EXPECT_FALSE(stats_.Update("Main", "[x", 1));
    EXPECT_FALSE(stats_.Update(nullptr, "a", 1));
    stats_.Flush();
    // With nothing pending, Flush does not create a file.
    EXPECT_FALSE(fs::exists(path_));

    StatisticsFile none;
    char buffer[4] = "abc";
    EXPECT_FALSE(none.HasPath());
    EXPECT_FALSE(none.Update("Main", "Starts", 1));
    EXPECT_FALSE(none.GetStatsInfo(buffer, sizeof buffer));
    EXPECT_TRUE(stats_.HasPath());
    stats_.SetPath("");
    EXPECT_FALSE(stats_.Update("Main", "Starts", 1));
}

TEST_F(StatisticsFileTest, ListingFitsExactlyOrLeavesTheBufferCleared) {
    stats_.Update("M", "a", 1);
    stats_.Update("M", "b", 22);
    // Entries of 5 and 6 characters with a zero each, plus the final zero: 6 + 7 + 1 = 14. The
    // length is given because the literal contains zeros.
    const std::string expected("M:a:1\0M:b:22\0\0", 14);
    // At 14 the list fits exactly. At 13 no partial list is given: all 13 bytes are cleared and
    // the call still succeeds. At 0 nothing may be written.
    for (int size : {14, 13, 0}) {
        std::vector<char> buffer(20, 'x');
        EXPECT_TRUE(stats_.GetStatsInfo(buffer.data(), size));
        const std::string inside(buffer.data(), size);
        if (size == 14)
            EXPECT_EQ(inside, expected);
        else
            EXPECT_EQ(inside, std::string(size, '\0'));
        // Bytes beyond the size passed must keep their filler, also when the buffer is cleared.
        EXPECT_EQ(std::string(buffer.data() + size, 20 - size), std::string(20 - size, 'x')) << size;
    }
}

TEST_F(StatisticsFileTest, EmptyFileListsNothing) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // A path without a file is an empty list and a success, unlike an object without a path, which
    // refuses the call.
    EXPECT_TRUE(stats_.GetStatsInfo(buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(StatisticsFileTest, ListingKeepsTheReadingLimits) {
    std::string text = "[Long]\nvalue=" + std::string(300, 'v') + "\n[Keys]\n";
    // Counting from 10000 gives every name 8 characters, so the 2000 names would need 18000 bytes
    // with their zeros, more than the limit checked below.
    for (int i = 0; i < 2000; ++i) text += "key" + std::to_string(10000 + i) + "=1\n";  // 9 bytes a name
    ASSERT_EQ(AtomicFile::Write(path_.string(), text), 0);
    const auto entries = Entries(stats_);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0], "Long:value:" + std::string(255, 'v'));
    // 16383 / 9 = 1820 names fit, and the one entry of [Long] makes 1821. The listing itself needs
    // under 30000 bytes, so the name limit cuts it off and not the output buffer.
    EXPECT_EQ(entries.size(), 1u + 16383 / 9);  // key names with zeros within 16384 bytes, one final zero
}

TEST_F(StatisticsFileTest, WritesWithinAboutASecondWithoutFlush) {
    const auto start = std::chrono::steady_clock::now();
    stats_.Update("Main", "Starts", 1);
    stats_.Update("Main", "Starts", 1);
    // Bounds the polling so that a write that never comes fails the test instead of hanging it.
    // The tighter limit of 3 seconds is checked after the loop.
    const auto deadline = start + std::chrono::seconds(5);
    while (ReadFile(path_) != "[Main]\nStarts=2\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ReadFile(path_), "[Main]\nStarts=2\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

TEST_F(StatisticsFileTest, DestructionAndNewPathWriteWhatIsPending) {
    const fs::path other = dir_ / "other.ini";
    {
        StatisticsFile local;
        local.SetPath(other.string());
        local.Update("Main", "Starts", 3);
    }
    EXPECT_EQ(ReadFile(other), "[Main]\nStarts=3\n");

    stats_.Update("Main", "Starts", 1);
    // Changing the path first writes the pending add to the old file, so it is neither lost nor
    // carried over to the new one.
    stats_.SetPath(other.string());
    EXPECT_EQ(ReadFile(path_), "[Main]\nStarts=1\n");
    stats_.Update("Main", "Starts", 1);
    stats_.Flush();
    // The new file already held 3 from the local object, so the add gives 4. The count kept for
    // the old path plays no part.
    EXPECT_EQ(ReadFile(other), "[Main]\nStarts=4\n");
}

TEST_F(StatisticsFileTest, FailedWriteLosesNothing) {
    stats_.Update("Main", "Starts", 1);
    // Makes the next single write fail with EIO. The add has to stay pending, so that the second
    // flush writes 1 + 1 = 2.
    AtomicFile::FailNextWrites(1, EIO);
    stats_.Flush();
    EXPECT_FALSE(fs::exists(path_));
    stats_.Update("Main", "Starts", 1);
    stats_.Flush();
    EXPECT_EQ(ReadFile(path_), "[Main]\nStarts=2\n");
}

// The rename took place, only the directory sync failed: the file holds the
// add, and the next write must not count it again.
TEST_F(StatisticsFileTest, WriteFailingAfterItsRenameCountsOnce) {
    stats_.Update("Main", "Starts", 1);
    // The extra argument moves the failure behind the rename. If the add stayed pending as after
    // an ordinary failure, the file's 1, the old add and the new one would make 3 below instead of
    // 2.
    AtomicFile::FailNextWrites(1, EIO, true);
    stats_.Flush();
    EXPECT_EQ(ReadFile(path_), "[Main]\nStarts=1\n");
    stats_.Update("Main", "Starts", 1);
    stats_.Flush();
    EXPECT_EQ(ReadFile(path_), "[Main]\nStarts=2\n");
}

// A writer killed before its rename left its temporary file: the next user
// of the path removes those of processes that are gone, and nothing else.
TEST_F(StatisticsFileTest, TemporariesOfProcessesThatAreGoneAreRemoved) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the destructors and exit handlers it inherited from the
    // test process.
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // a pid that is gone now
    const std::string gone = std::to_string(child);
    // A temporary's name is the file name, ".tmp.", the writer's process id and a number. The kept
    // names below each differ from this in one respect.
    const std::string stale = "stats.ini.tmp." + gone + ".0";
    const std::vector<std::string> kept = {
        "stats.ini.tmp." + std::to_string(::getpid()) + ".7",   // our own
        "stats.ini.tmp." + std::to_string(::getppid()) + ".1",  // a live process's
        "stats.ini.tmp." + gone,                                // not a temporary's name
        "stats.ini.tmp.x.0",
        "other.ini.tmp." + gone + ".0",
    };
    for (const std::string& name : kept) std::ofstream(dir_ / name) << "x";
    std::ofstream(dir_ / stale) << "[Main]\nStarts=";
    // A new object is needed because the fixture's had its path set before these files existed.
    // The checks follow SetPath directly, so the clean-up happens there and not at the first
    // write.
    StatisticsFile next;
    next.SetPath(path_.string());
    EXPECT_FALSE(fs::exists(dir_ / stale));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
}

// Two states on one file play the server and the console (or two servers).
TEST_F(StatisticsFileTest, ChangesOfAnotherProcessAreKept) {
    StatisticsFile other;
    other.SetPath(path_.string());

    stats_.Update("Main", "Starts", 1);
    stats_.Flush();
    other.Update("Main", "Starts", 1);
    other.Update("Console", "Seen", 1);
    other.Flush();
    stats_.Update("Main", "Starts", 1);  // our view still says 1
    stats_.Flush();
    // The pending add is applied to what the file holds now: 1 from this side, 1 from the other,
    // and 1 more give 3. Writing out the own view would have given 2 and dropped [Console].
    EXPECT_EQ(ReadFile(path_), "[Main]\nStarts=3\n\n[Console]\nSeen=1\n");

    // A reset by the other side, then our next add counts from nothing.
    other.Update("Main", nullptr, 0);
    other.Flush();
    // Listing alone notices the changed file; neither an update nor a flush is needed on this
    // side.
    EXPECT_EQ(Entries(stats_), (std::vector<std::string>{"Console:Seen:1"}));
    stats_.Update("Main", "Starts", 1);
    stats_.Flush();
    EXPECT_EQ(ReadFile(path_), "[Console]\nSeen=1\n\n[Main]\nStarts=1\n");

    // The file replaced by hand, and removed.
    ASSERT_EQ(AtomicFile::Write(path_.string(), "[Hand]\nx=5\n"), 0);
    stats_.Update("Main", "Starts", 2);
    stats_.Flush();
    // The section written by hand survives, and Starts begins again at 2 because the replaced file
    // had no count for it.
    EXPECT_EQ(ReadFile(path_), "[Hand]\nx=5\n\n[Main]\nStarts=2\n");
    fs::remove(path_);
    stats_.Update("Main", "!Starts", 7);
    stats_.Flush();
    // After the removal only the new change is written. Bringing back [Hand] from memory would
    // undo the deletion.
    EXPECT_EQ(ReadFile(path_), "[Main]\nStarts=7\n");
}

TEST_F(StatisticsFileTest, ConcurrentAddsLoseNoCount) {
    constexpr int kThreads = 8;
    constexpr int kAdds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kAdds; ++i) {
                stats_.Update("Main", "Total", 1);
                stats_.Update("Thread", ("t" + std::to_string(t)).c_str(), 1);
                // Lists at 0, 5000, 10000 and 15000, so that reads fall between the adds of other
                // threads.
                if (i % 5000 == 0) Entries(stats_);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    stats_.Flush();
    // A separate object has only the file to go by, so the totals checked are those that reached
    // the disk.
    StatisticsFile reader;
    reader.SetPath(path_.string());
    const auto entries = Entries(reader);
    ASSERT_EQ(entries.size(), 1u + kThreads);
    EXPECT_EQ(entries[0], "Main:Total:" + std::to_string(kThreads * kAdds));
    // The order of the thread keys depends on which thread came first, so only the number after
    // the last colon is compared. Main:Total is first because every thread updates it before its
    // own key.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(entries[1 + t].substr(entries[1 + t].rfind(':') + 1), std::to_string(kAdds));
}

}  // namespace
}  // namespace tarvex
