// Mailbox directories: names that could leave the root, creation of missing
// levels, moves, and tree removal that never follows a symbolic link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "console/MailboxDirectories.h"

namespace fs = std::filesystem;

namespace {

using tarvex::MailboxDirectories;

// Runs the directory functions on a real temporary tree, made anew for each test and removed
// afterwards. The mailbox root lies one level below the temporary directory, which leaves room
// beside it for files that must survive an operation inside the root. Failures come back as false
// with a text in the error argument, and the tests compare that text where the reason matters.
class MailboxDirectoriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into the buffer it is given, so the pattern must be a
        // modifiable string.
        std::string pattern = (fs::temp_directory_path() / "mailboxes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        root_ = base_ + "/root/";
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Makes the parent directories too, so a test can name a deep file directly.
    static void Touch(const fs::path& path, const std::string& text = "x") {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    std::string base_;
    // Ends with a slash, the form that the functions require of a directory.
    std::string root_;
};

TEST_F(MailboxDirectoriesTest, DomainDirectoryIsOneComponentBelowTheRoot) {
    // Given without the final slash, which Root adds.
    MailboxDirectories mailboxes(base_ + "/root");
    EXPECT_EQ(mailboxes.Root(), root_);
    EXPECT_EQ(mailboxes.DomainDirectory("example.org"), root_ + "example.org/");
    // Refused names give an empty string, so a caller must check for it before building a path.
    for (const char* name : {"", ".", "..", "a/b", "../x", "/etc", "a|b"}) {
        EXPECT_EQ(mailboxes.DomainDirectory(name), "") << name;
    }
}

TEST_F(MailboxDirectoriesTest, CreateMakesMissingLevelsAndAcceptsExisting) {
    std::string error;
    std::string deep = root_ + "a/b/c/";
    ASSERT_TRUE(MailboxDirectories::Create(deep, error)) << error;
    EXPECT_TRUE(MailboxDirectories::Exists(deep));
    EXPECT_TRUE(MailboxDirectories::Create(deep, error)) << error;

    // A plain file in the place of a directory is an error, unlike an existing directory.
    Touch(root_ + "file");
    EXPECT_FALSE(MailboxDirectories::Create(root_ + "file/", error));
    EXPECT_FALSE(MailboxDirectories::Create("relative/", error));
}

TEST_F(MailboxDirectoriesTest, MoveKeepsTheContents) {
    // The file lies two levels down, so the whole tree has to arrive.
    Touch(root_ + "old.example/root/INBOX", "mail");
    std::string error;
    ASSERT_TRUE(MailboxDirectories::MoveDirectory(root_ + "old.example/", root_ + "new.example/", error))
        << error;
    EXPECT_FALSE(fs::exists(root_ + "old.example"));
    std::ifstream moved(root_ + "new.example/root/INBOX");
    std::string text;
    moved >> text;
    EXPECT_EQ(text, "mail");
}

TEST_F(MailboxDirectoriesTest, MoveFailures) {
    struct Case {
        std::string source, destination, error;
    };
    // In the last case the source does not exist either, yet the destination's form is reported:
    // both paths are checked before the disk is looked at.
    const Case cases[] = {
        {root_ + "missing/", root_ + "b/", "Source directory does not exist."},
        {"rel/", root_ + "b/", "Error validating path for source directory: No root directory specified."},
        {root_ + "a/", root_ + "b",
         "Error validating path for destination directory: Directory must end with directory terminator."},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(MailboxDirectories::MoveDirectory(c.source, c.destination, error)) << c.source;
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(MailboxDirectoriesTest, RemoveTreeNeverFollowsLinks) {
    const std::string outside = base_ + "/outside/";
    Touch(outside + "keep");
    Touch(root_ + "d.example/root/INBOX");
    Touch(root_ + "d.example/root/sub/deeper/file");
    // Both links lead out of the tree; following either would cost the file in outside.
    fs::create_directory_symlink(outside, root_ + "d.example/link-to-dir");
    fs::create_symlink(outside + "keep", root_ + "d.example/link-to-file");

    std::string error;
    ASSERT_TRUE(MailboxDirectories::RemoveDirectoryTree(root_ + "d.example/", error)) << error;
    EXPECT_FALSE(fs::exists(root_ + "d.example"));
    EXPECT_TRUE(fs::exists(outside + "keep"));

    // A domain directory that is itself a link loses the link only.
    fs::create_directory_symlink(outside, root_ + "l.example");
    ASSERT_TRUE(MailboxDirectories::RemoveDirectoryTree(root_ + "l.example/", error)) << error;
    // symlink_status looks at the entry itself, so a leftover link would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "l.example")));
    EXPECT_TRUE(fs::exists(outside + "keep"));

    // A missing directory is a failure, not a removal already done.
    EXPECT_FALSE(MailboxDirectories::RemoveDirectoryTree(root_ + "gone/", error));
    EXPECT_EQ(error, "Directory does not exist.");
}

}  // namespace
