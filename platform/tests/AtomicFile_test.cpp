// Whole-file replacement: content, mode, and that a failed write leaves the
// old file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/AtomicFile.h"

namespace fs = std::filesystem;
using tarvex::AtomicFile;

namespace {
// A file that cannot be opened reads as "", so a missing target fails the comparison with the
// expected text instead of throwing.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process id keeps concurrent test processes apart. Tests within one process share the path,
// so TearDown must empty it for the entry count below to hold.
struct AtomicFileTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("atomicfile-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
};
}  // namespace

TEST_F(AtomicFileTest, ReplacesWholeFileWithRequestedModeAndLeavesNoTemporary) {
    auto target = (dir / "secrets").string();
    ASSERT_EQ(AtomicFile::Write(target, "old\r\n", 0600), 0);
    ::umask(0);  // the mode must hold whatever the umask
    ASSERT_EQ(AtomicFile::Write(target, "new content", 0600), 0);
    ::umask(022);
    EXPECT_EQ(ReadAll(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The single entry is the target itself; a temporary left beside it would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldContent) {
    auto target = (dir / "f").string();
    ASSERT_EQ(AtomicFile::Write(target, "kept"), 0);
    // The count of 1 is used up by the "lost" write, so the "next" write goes through and shows
    // that a failure does not block later ones.
    AtomicFile::FailNextWrites(1, ENOSPC);
    EXPECT_EQ(AtomicFile::Write(target, "lost"), ENOSPC);
    EXPECT_EQ(ReadAll(target), "kept");
    EXPECT_EQ(AtomicFile::Write(target, "next"), 0);
    EXPECT_EQ(ReadAll(target), "next");
}

TEST_F(AtomicFileTest, MissingDirectoryIsReportedNotCreated) {
    // SetUp creates only `dir`, so the parent "no" is absent.
    EXPECT_EQ(AtomicFile::Write((dir / "no" / "f").string(), "x"), ENOENT);
}
