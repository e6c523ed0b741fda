// Directory-path normalisation (the grammar, every failure text, texts
// that try to leave their base) and creation of missing levels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/KvDirectory.h"
#include "util/KvString.h"

namespace fs = std::filesystem;

namespace {

// `expected` holds whichever text the call yields, so a row checks the result or the error, not
// both.
struct NormaliseCase {
    const char* text;
    bool directory;
    const char* expected;  // the result, or the error text when `ok` is false
    bool ok;
};

// The base has three levels, srv, a and bin, so "../../../" ends at "/" while a fourth ".." is an
// error and is not clamped at the root. "../out/" drops bin to reach "/srv/a/", then adds out/.
// The `directory` flag decides whether a final '/' is demanded or refused.
TEST(KvDirectoryTest, NormaliseAgainstBase) {
    const NormaliseCase cases[] = {
        {"../out/", true, "/srv/a/out/", true},
        {"./x/./y/", true, "/srv/a/bin/x/y/", true},
        {"/var/spool/", true, "/var/spool/", true},
        {"/", true, "/", true},
        {"../../../", true, "/", true},
        {"\"a b\"/", true, "/srv/a/bin/a b/", true},
        {"\"a\\\\b\"/", true, "Directory contains illegal character '\\'.", false},
        {"\"q\\\"x\"/", true, "Directory contains illegal character '\"'.", false},
        {"\"..\"/\"..\"/", true, "/srv/", true},  // quoted dots still go up
        {"\"../../etc\"/", true, "Directory contains illegal character '/'.", false},
        {"mail.txt", false, "/srv/a/bin/mail.txt", true},
        {"../log/maillog.txt", false, "/srv/a/log/maillog.txt", true},
        {"x/..", false, "Trailing / at end of path.", false},  // no ".." file name
        {"out", true, "Directory must end with directory terminator.", false},
        {"out/", false, "Cannot end path with directory terminator.", false},
        {"a//b/", true, "Directory contains non-leading '//'.", false},
        {"/../", true, "Cannot go up past root directory.", false},
        {"../../../../", true, "Cannot go up past root directory.", false},
        {"x|y/", true, "Directory contains illegal character '|'.", false},
        {"c:/", true, "Directory contains illegal character ':'.", false},
        {"a<b/", true, "Directory contains illegal character '<'.", false},
        {"a\\b/", true, "Directory contains illegal character '\\'.", false},
        {"a\tb/", true, "Directory contains illegal lower non-printable character.", false},
    };
    for (const auto& c : cases) {
        // The preset value makes a write to the result on a failed call visible; callers may rely
        // on their old value surviving.
        std::string result = "unchanged", error;
        const bool ok = KvDirectory::NormalisePath(c.text, result, error, "/srv/a/bin/", c.directory, false);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(ok ? result : error, c.expected) << c.text;
        if (!ok) {
            EXPECT_EQ(result, "unchanged") << c.text;
        }
    }
}

// The last argument decides what a relative text means when there is no base: true makes it an
// error, false resolves it against the current directory.
TEST(KvDirectoryTest, NormaliseWithoutBaseOrFromCurrentDirectory) {
    std::string result, error;
    EXPECT_FALSE(KvDirectory::NormalisePath("out/", result, error, {}, true, true));
    EXPECT_EQ(error, "No root directory specified.");
    EXPECT_FALSE(KvDirectory::NormalisePath("", result, error, {}, true, true));
    // An absolute text needs no base: it enters a, ".." leaves it again, and b/ is added to the
    // root.
    EXPECT_TRUE(KvDirectory::NormalisePath("/a/../b/", result, error, {}, true, true));
    EXPECT_EQ(result, "/b/");

    int systemError = 0;
    const KvString cwd = KvString::CurrentDirectory(systemError);
    ASSERT_TRUE(KvDirectory::NormalisePath("sub/", result, error, {}, true, false)) << error;
    EXPECT_EQ(result, cwd + "sub/");
    // A relative base is itself resolved against the current directory first, so the result is the
    // current directory, then base/, then sub/.
    ASSERT_TRUE(KvDirectory::NormalisePath("sub/", result, error, "base/", true, false)) << error;
    EXPECT_EQ(result, cwd + "base/sub/");
    // The '|' is in the base alone, so this shows that the base is held to the same character
    // rules as the text.
    EXPECT_FALSE(KvDirectory::NormalisePath("sub/", result, error, "/x|y/", true, false));
    EXPECT_EQ(error, "Directory contains illegal character '|'.");
}

TEST(KvDirectoryTest, SetAndGet) {
    KvDirectory directory;
    ASSERT_TRUE(directory.SetDirectory("/var/./tarvex/out/"));
    EXPECT_EQ(directory.GetDirectory(), "/var/tarvex/out/");
    EXPECT_EQ(directory.GetDirectoryWithoutTrailingBackslash(), "/var/tarvex/out");
    EXPECT_TRUE(directory.GetLastErrorText().empty());

    // SetDirectory accepts absolute texts only; SetDirectoryRelative below starts from the
    // program's directory.
    EXPECT_FALSE(directory.SetDirectory("relative/"));
    EXPECT_EQ(directory.GetLastErrorText(), "No root directory specified.");
    EXPECT_EQ(directory.GetDirectory(), "/var/tarvex/out/");  // unchanged on failure

    std::string error;
    ASSERT_TRUE(directory.SetDirectoryRelative("../out/", error)) << error;
    const KvString program = KvString::ProgramDirectory();
    // The program directory ends in '/', so the search starts one character before it, and the + 1
    // keeps the slash that is found. For "/opt/t/bin/" it starts at index 9, finds the slash at 6
    // and yields "/opt/t/".
    const std::string parent = program.substr(0, program.rfind('/', program.size() - 2) + 1);
    EXPECT_EQ(directory.GetDirectory(), parent + "out/");
    EXPECT_FALSE(directory.SetDirectoryRelative("../o|t/", error));
    EXPECT_EQ(error, "Directory contains illegal character '|'.");
    // The failure text goes both to the caller's string and into the object, and the two must
    // agree.
    EXPECT_EQ(directory.GetLastErrorText(), error);
    EXPECT_EQ(directory.GetDirectory(), parent + "out/");

    // The root keeps its slash, since cutting it would leave an empty path.
    ASSERT_TRUE(directory.SetDirectory("/"));
    EXPECT_EQ(directory.GetDirectoryWithoutTrailingBackslash(), "/");
}

// Gives each test its own new directory, so that levels made by one test are never found by
// another.
class KvDirectoryCreateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/kvdirectory_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string root_;
};

TEST_F(KvDirectoryCreateTest, CreatesMissingLevelsWithoutChangingCurrentDirectory) {
    const fs::path cwd = fs::current_path();
    KvDirectory directory;
    ASSERT_TRUE(directory.SetDirectory(root_ + "/a/b/"));
    int systemError = -1;
    // With false as first argument the missing parent a is not made: the call fails with ENOENT
    // and leaves nothing behind.
    EXPECT_FALSE(directory.Create(false, systemError));
    EXPECT_EQ(systemError, ENOENT);
    EXPECT_FALSE(fs::exists(root_ + "/a"));

    EXPECT_TRUE(directory.Create(true, systemError));
    EXPECT_EQ(systemError, 0);
    EXPECT_TRUE(fs::is_directory(root_ + "/a/b"));
    // A directory that is already there counts as success.
    EXPECT_TRUE(directory.Create(false, systemError));  // exists now
    // The current directory belongs to the whole process, so changing it while creating levels
    // would disturb relative paths in other threads.
    EXPECT_EQ(fs::current_path(), cwd);
}

TEST_F(KvDirectoryCreateTest, FailsThroughAFile) {
    // The temporary stream closes at the end of this statement, so the file exists in full before
    // Create meets it.
    std::ofstream(root_ + "/file") << "x";
    KvDirectory directory;
    int systemError = 0;
    ASSERT_TRUE(directory.SetDirectory(root_ + "/file/sub/"));
    EXPECT_FALSE(directory.Create(true, systemError));
    EXPECT_EQ(systemError, ENOTDIR);
    // Here the file is the last level. mkdir would report EEXIST for it, so Create must look at
    // what exists to answer ENOTDIR.
    ASSERT_TRUE(directory.SetDirectory(root_ + "/file/"));
    EXPECT_FALSE(directory.Create(true, systemError));
    EXPECT_EQ(systemError, ENOTDIR);
    EXPECT_FALSE(KvDirectory().Create(true, systemError));  // nothing set
}

// Eight threads race for the same four levels. One that finds a level just made by another has to
// carry on, or EEXIST would fail it.
TEST_F(KvDirectoryCreateTest, ConcurrentCreatorsAllSucceed) {
    const std::string path = root_ + "/x/y/z/w/";
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // `i` is captured by value because the loop goes on changing it. Each thread writes only
        // its own element, and the results are read after the joins, so no lock is needed.
        threads.emplace_back([&, i] {
            KvDirectory directory;
            int systemError = 0;
            directory.SetDirectory(path);
            // Only 0 passes: a failure gives -1, and a success that leaves an error code behind
            // shows that code.
            results[i] = directory.Create(true, systemError) ? systemError : -1;
        });
    }
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
    EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
