// The log: qualification, the line format and its escapes, appending,
// rollover with its two linking lines, backup names and replacement, open
// failures and the echo to standard error.
#include <sys/stat.h>
#include <utime.h>

#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/MxExceptions.h"
#include "core/MxLog.h"
#include "core/tests/TestModules.h"

namespace {

using tarvex::test::ReadFile;

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-log-XXXXXX";
        dir_ = mkdtemp(pattern);
        file_ = dir_ + "/maillog.txt";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    MxLogSettings Settings() {
        MxLogSettings s;
        s.fileName = file_;
        return s;
    }
    // The log on the test's file, open, rolling over above `maxSize`.
    void Open(MxLog& log, long maxSize, int numBackups = 10) {
        MxLogSettings s = Settings();
        s.maxSize = maxSize;
        s.numBackups = numBackups;
        log.Configure(s);
        log.OpenLog(false);
    }
    void Touch(const std::string& path, time_t mtime) {
        std::ofstream(path) << "x";
        utimbuf times{mtime, mtime};
        utime(path.c_str(), &times);
    }
    std::string dir_, file_;
};

TEST_F(LogTest, Qualification) {
    struct Case {
        int configured, level;
        const char* module;
        bool qualifies;
    } cases[] = {
        {3, 3, "IncomingQueue", true}, {3, 4, "IncomingQueue", false}, {0, 0, "Main", true},
        {0, 1, "Main", false},         {0, 5, "debug", true},          {0, 5, "DEBUG", true},
        {0, 5, "Debugger", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MxLog::Qualifies(c.configured, c.level, c.module), c.qualifies)
            << c.configured << " " << c.level << " " << c.module;

    MxLogSettings s = Settings();
    s.errorLevel = 9;
    s.warningLevel = -4;
    MxLog log;
    log.Configure(s);
    EXPECT_EQ(log.GetSettings().errorLevel, 5);
    EXPECT_EQ(log.GetSettings().warningLevel, 0);
    EXPECT_FALSE(log.WillWrite(MxLogClass::Trace, 0, "Main"));  // neither file nor console yet
    log.OpenLog(false);
    EXPECT_TRUE(log.WillWrite(MxLogClass::Error, 5, "Main"));
    EXPECT_FALSE(log.WillWrite(MxLogClass::Warning, 1, "Main"));
    log.Write(MxLogClass::Warning, 1, "Main", "dropped");
    log.Write(MxLogClass::Warning, 0, "Main", "kept");
    const std::string text = ReadFile(file_);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("<WARNG-0>: Main: kept\r\n"), std::string::npos);
}

TEST_F(LogTest, LineFormatAndEscapes) {
    const std::string line = MxLog::FormatLine("TRACE", 0, "Main", "one\r\ntwo\nthree", std::time(nullptr));
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <TRACE-0>: Main: )"
                                                  R"(one\\r\\ntwo\\nthree\r\n)")))
        << line;
    EXPECT_NE(MxLog::FormatLine("", 0, "Main", "x", 0).find(" <-0>: Main: x"), std::string::npos);
    // Whatever a client sends, one call is one line of printable text: no
    // lone CR that a terminal would show as a line of its own, no escape
    // sequence, no NUL.  Bytes of UTF-8 text stay as they are.
    struct Case {
        std::string text, written;
    } cases[] = {
        {"HELO x\r2027-01-01 00:00:00 <ERROR-0>: Main: forged",
         "HELO x\\r2027-01-01 00:00:00 <ERROR-0>: Main: forged"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\x7f", "tab\\there\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        const std::string formatted = MxLog::FormatLine("TRACE", 2, "SmtpReceiver", c.text, 0);
        EXPECT_TRUE(formatted.ends_with(": SmtpReceiver: " + c.written + "\r\n")) << formatted;
        EXPECT_EQ(formatted.find_first_of(std::string("\r\n\0\x1b", 4)), formatted.size() - 2) << formatted;
    }
}

TEST_F(LogTest, TheLogAndItsBackupsAreTheOwnersAlone) {
    // A log left readable to all by an older version is made private too.
    std::ofstream(file_) << "old\r\n";
    ::chmod(file_.c_str(), 0644);
    MxLog log;
    Open(log, 300);
    for (int i = 0; i < 20; ++i)
        log.Write(MxLogClass::Trace, 0, "Queue", "ann@example.org " + std::to_string(i));
    const std::string backup = dir_ + "/maillog.000";
    ASSERT_TRUE(std::filesystem::exists(backup));
    for (const std::string& path : {file_, backup}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

TEST_F(LogTest, AnExistingFileIsAppendedToAndItsSizeCounts) {
    std::ofstream(file_) << std::string(100, 'a') << "\r\n";
    MxLog log;
    log.Configure(Settings());
    log.OpenLog(false);
    EXPECT_EQ(log.GetByteCount(), 102);
    log.Write(MxLogClass::Error, 0, "Main", "after");
    const std::string text = ReadFile(file_);
    EXPECT_EQ(text.substr(0, 100), std::string(100, 'a'));
    EXPECT_EQ(static_cast<long>(text.size()), log.GetByteCount());
}

TEST_F(LogTest, RolloverLinksTheOldAndTheNewFile) {
    MxLog log;
    Open(log, 300);
    const std::string backup = dir_ + "/maillog.000";
    int lines = 0;
    while (!std::filesystem::exists(backup) && lines < 100) {
        log.Write(MxLogClass::Trace, 0, "Queue", "line " + std::to_string(lines++));
    }
    ASSERT_TRUE(std::filesystem::exists(backup));
    const std::string old = ReadFile(backup);
    const std::string current = ReadFile(file_);
    // The line that went over the maximum is the last regular one of the backup.
    EXPECT_NE(old.find("Queue: line " + std::to_string(lines - 1) + "\r\n"), std::string::npos);
    EXPECT_TRUE(old.ends_with(" <-0>: Main: Backing up log file to: " + backup + "\r\n")) << old;
    EXPECT_NE(current.find(" <-0>: Main: Continued from log file: " + backup + "\r\n"), std::string::npos);
    EXPECT_EQ(current.find("Queue: line"), std::string::npos);
    EXPECT_EQ(log.GetByteCount(), static_cast<long>(current.size()));
    // Each line of the backup but the last went in below the maximum.
    EXPECT_GT(old.size() - old.rfind("Queue: line"), 0u);
    // The first line that took the count over the maximum started the rollover.
    const size_t lastEnd = old.rfind("\r\n", old.rfind(" <-0>: Main: Backing up")) + 2;
    const size_t lastStart = old.rfind("\r\n", lastEnd - 3) + 2;
    EXPECT_GT(lastEnd, 300u);
    EXPECT_LE(lastStart, 300u);
}

// Threads that log at once while the file rolls over, half of them in
// batches of a few lines: every line arrives whole, once, in its thread's
// order, in the backups and the current file.
TEST_F(LogTest, LinesOfManyThreadsArriveWholeOnceAndInOrderAcrossRollovers) {
    MxLog log;
    Open(log, 20000, 1000);
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines;) {
                MxLog::Batch batch(t % 2 ? &log : nullptr);
                for (const int end = i + 1 + i % 7; i < end && i < kLines; ++i)
                    log.Write(MxLogClass::Trace, 0, "T" + std::to_string(t), "line " + std::to_string(i));
            }
        });
    for (auto& thread : threads) thread.join();
    log.Close();

    std::string all;
    for (int i = 0; std::filesystem::exists(fmt::format("{}/maillog.{:03d}", dir_, i)); ++i)
        all += ReadFile(fmt::format("{}/maillog.{:03d}", dir_, i));
    all += ReadFile(file_);
    std::vector<int> next(kThreads, 0);
    const std::regex pattern(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <TRACE-0>: T(\d): line (\d+))");
    std::istringstream lines(all);
    int rollovers = 0;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(line.ends_with("\r")) << line;
        line.pop_back();
        if (line.find("Main: Backing up log file to: ") != std::string::npos) ++rollovers;
        if (line.find(": Main: ") != std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        const int thread = std::stoi(m[1]);
        ASSERT_EQ(std::stoi(m[2]), next[thread]) << line;
        ++next[thread];
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
    EXPECT_GT(rollovers, 1);
}

// A thread's batch holds its lines until it ends or is flushed; other
// threads' lines and lines of another log are written at once; an inner
// batch leaves the writing to the outer one.
TEST_F(LogTest, ABatchHoldsItsThreadsLinesUntilItEndsOrIsFlushed) {
    MxLog log;
    Open(log, 0);
    const auto written = [&] { return ReadFile(file_); };
    {
        MxLog::Batch batch(&log);
        log.Write(MxLogClass::Trace, 0, "Main", "first");
        {
            MxLog::Batch inner(&log);
            log.Write(MxLogClass::Trace, 0, "Main", "second");
        }
        EXPECT_EQ(written(), "");
        std::thread([&] { log.Write(MxLogClass::Trace, 0, "Other", "at once"); }).join();
        EXPECT_NE(written().find("Other: at once\r\n"), std::string::npos);
        MxLog::Batch::Flush();
        const std::string flushed = written();
        EXPECT_LT(flushed.find("Main: first\r\n"), flushed.find("Main: second\r\n"));
        EXPECT_NE(flushed.find("Main: second\r\n"), std::string::npos);
        log.Write(MxLogClass::Trace, 0, "Main", "third");
        EXPECT_EQ(written().find("third"), std::string::npos);
    }
    EXPECT_NE(written().find("Main: third\r\n"), std::string::npos);
    MxLog::Batch::Flush();  // no batch open: nothing happens
    log.Close();
}

TEST_F(LogTest, BackupNames) {
    const std::string stem = dir_ + "/maillog";
    EXPECT_EQ(MxLog::ChooseBackupName(file_, 2), stem + ".000");
    Touch(stem + ".000", 2000);
    EXPECT_EQ(MxLog::ChooseBackupName(file_, 2), stem + ".001");
    Touch(stem + ".001", 1000);
    // All present: the older by last-write time is deleted and reused.
    EXPECT_EQ(MxLog::ChooseBackupName(file_, 2), stem + ".001");
    EXPECT_FALSE(std::filesystem::exists(stem + ".001"));
    EXPECT_TRUE(std::filesystem::exists(stem + ".000"));
    // No or one backup configured: there is still one.
    EXPECT_EQ(MxLog::ChooseBackupName(file_, 0), stem + ".000");
    EXPECT_FALSE(std::filesystem::exists(stem + ".000"));
    // A name without a dot keeps all of it; a dot in a directory is no extension.
    EXPECT_EQ(MxLog::ChooseBackupName(dir_ + "/plainlog", 10), dir_ + "/plainlog.000");
    std::filesystem::create_directory(dir_ + "/a.d");
    EXPECT_EQ(MxLog::ChooseBackupName(dir_ + "/a.d/log", 10), dir_ + "/a.d/log.000");
}

TEST_F(LogTest, ReplacingTheOldestOfTwoBackupsOnRollover) {
    const std::string stem = dir_ + "/maillog";
    Touch(stem + ".000", 1000);
    Touch(stem + ".001", 2000);
    MxLog log;
    Open(log, 10, 2);
    log.Write(MxLogClass::Trace, 0, "Main", "over the top");
    EXPECT_NE(ReadFile(stem + ".000").find("over the top"), std::string::npos);
    EXPECT_EQ(ReadFile(stem + ".001"), "x");
}

// A backup that cannot be made is reported to the caller, once on standard
// error and in the log; the log goes on in the current file, and the next
// line past another maximum size tries again.
TEST_F(LogTest, AFailedBackupKeepsTheLogGoing) {
    const std::string backup = dir_ + "/maillog.000";
    std::filesystem::create_directory(backup);  // neither removable nor creatable as a file
    MxLog log;
    Open(log, 10, 1);
    const std::string report =
        "Logging error has occurred.  Additional information: Renaming file to backup.: File already "
        "exists..";
    testing::internal::CaptureStderr();
    try {
        log.Write(MxLogClass::Trace, 0, "Main", "first");
        FAIL() << "no rollover failure";
    } catch (const MxExceptions& e) {
        EXPECT_EQ(e.GetReportText(), report);
    }
    EXPECT_TRUE(log.IsOpen());
    EXPECT_THROW(log.Write(MxLogClass::Trace, 0, "Main", "second"), MxExceptions);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Log rollover failed, the log goes on in " + file_ + ": " + report + "\n");
    std::filesystem::remove(backup);
    log.Write(MxLogClass::Trace, 0, "Main", "third");
    const std::string old = ReadFile(backup);
    EXPECT_NE(old.find("Main: first\r\n"), std::string::npos) << old;
    const std::string reported = "<ERROR-0>: Main: Log rollover failed";
    EXPECT_NE(old.find(reported), std::string::npos) << old;
    EXPECT_EQ(old.find(reported), old.rfind(reported)) << old;
    EXPECT_NE(old.find("Main: second\r\n"), std::string::npos) << old;
    EXPECT_NE(old.find("Main: third\r\n"), std::string::npos) << old;
    EXPECT_NE(ReadFile(file_).find("Continued from log file: " + backup), std::string::npos);
}

TEST_F(LogTest, OpenFailureReportsTheSystemError) {
    MxLogSettings s = Settings();
    s.fileName = dir_ + "/missing/maillog.txt";
    MxLog log;
    log.Configure(s);
    try {
        log.OpenLog(false);
        FAIL() << "opened";
    } catch (const MxExceptions& e) {
        EXPECT_EQ(
            e.GetReportText(),
            "Logging error has occurred.  Additional information: Opening log file: System error code: 2.");
    }
}

TEST_F(LogTest, ConsoleEchoWithAndWithoutTheFile) {
    for (bool toFile : {true, false}) {
        MxLogSettings s = Settings();
        s.logToConsole = true;
        MxLog log;
        log.Configure(s);
        if (toFile) log.OpenLog(false);
        testing::internal::CaptureStderr();
        log.Write(MxLogClass::Error, 0, "Main", "echoed");
        log.Write(MxLogClass::Trace, 5, "Main", "not qualifying");
        const std::string echoed = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(
            echoed, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <ERROR-0>: Main: echoed\n)")))
            << echoed;
    }
}

}  // namespace
