// Durable directory creation: missing levels are made, a directory that
// cannot be synced into its parent is a failure, existing ones are left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/AtomicFile.h"
#include "platform/Directories.h"

namespace {

using tarvex::AtomicFile;
using tarvex::MakeDirectories;
using tarvex::MakeDirectory;

struct DirectoriesTest : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-dirs-XXXXXX";
        dir = ::mkdtemp(pattern);
    }
    void TearDown() override {
        AtomicFile::FailNextDirectorySyncs(0, 0);
        std::filesystem::remove_all(dir);
    }
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string dir;
};

TEST_F(DirectoriesTest, MakesTheMissingLevels) {
    ::umask(022);
    EXPECT_EQ(MakeDirectories(dir + "/a/b/c", 0700), 0);
    EXPECT_EQ(Mode(dir + "/a"), 0700u);
    EXPECT_EQ(Mode(dir + "/a/b/c"), 0700u);
    EXPECT_EQ(MakeDirectory(dir + "/a/b/c", 0755), 0);  // exists: left as it is
    EXPECT_EQ(Mode(dir + "/a/b/c"), 0700u);
    EXPECT_EQ(MakeDirectory(dir + "/x/y", 0700), ENOENT);
    std::ofstream(dir + "/file") << "x";
    EXPECT_EQ(MakeDirectories(dir + "/file", 0700), ENOTDIR);
    EXPECT_EQ(MakeDirectories(dir + "/file/sub", 0700), ENOTDIR);
}

// A new directory whose name cannot be made durable is not reported made.
TEST_F(DirectoriesTest, ANewLevelThatCannotBeSyncedIsAFailure) {
    AtomicFile::FailNextDirectorySyncs(1, EIO);
    EXPECT_EQ(MakeDirectories(dir + "/a/b", 0700), EIO);
    AtomicFile::FailNextDirectorySyncs(1, EIO);
    EXPECT_EQ(MakeDirectory(dir + "/c", 0700), EIO);
    AtomicFile::FailNextDirectorySyncs(1, EIO);
    EXPECT_EQ(MakeDirectory(dir + "/c", 0700), 0);  // nothing new: nothing to sync
}

}  // namespace
