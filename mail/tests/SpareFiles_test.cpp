// The pool of finished incoming files kept for reuse: what it takes, what it
// declines (the caller then removes the file), what it gives back.
#include "mail/SpareFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "mail/tests/MailTestSupport.h"
#include "platform/UniqueFd.h"
#include "platform/tests/NoDescriptorsLeft.h"

namespace tarvex {
namespace {

using test::Exists;
using test::List;
using test::WriteFile;

TEST(SpareFilesTest, KeepsUpToItsCapacityAndGivesTheLastKeptBackFirst) {
    char pattern[] = "/tmp/tarvex-spares-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    SpareFiles spares;
    for (size_t i = 0; i <= SpareFiles::kCapacity; ++i)
        WriteFile(dir + "/newmsg_" + std::to_string(i) + ".msg", "x");
    for (size_t i = 0; i < SpareFiles::kCapacity; ++i)
        ASSERT_TRUE(spares.Keep(dir + "/newmsg_" + std::to_string(i) + ".msg"));
    // Full: declined, and the file is where it was.
    const std::string last = dir + "/newmsg_" + std::to_string(SpareFiles::kCapacity) + ".msg";
    EXPECT_FALSE(spares.Keep(last));
    EXPECT_TRUE(Exists(last));
    EXPECT_EQ(List(dir, "spare_*.msg").size(), SpareFiles::kCapacity);

    std::string name;
    EXPECT_FALSE(spares.Take(dir + "/elsewhere", name));  // another directory has none
    // The last kept comes back first, opened at its start.
    UniqueFd fd = spares.Take(dir, name);
    ASSERT_TRUE(fd);
    EXPECT_EQ(name, "spare_" + std::to_string(SpareFiles::kCapacity) + ".msg");
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 0);
    // One removed by hand is passed over.
    std::filesystem::remove(dir + "/spare_" + std::to_string(SpareFiles::kCapacity - 1) + ".msg");
    ASSERT_TRUE(spares.Take(dir, name));
    EXPECT_EQ(name, "spare_" + std::to_string(SpareFiles::kCapacity - 2) + ".msg");
    EXPECT_EQ(spares.Count(), SpareFiles::kCapacity - 3);
    std::filesystem::remove_all(dir);
}

// No descriptor left (EMFILE) is a passing fault: the spare is not given
// up, and the next message that asks gets it.
TEST(SpareFilesTest, ASpareThatCannotBeOpenedNowStaysInThePool) {
    char pattern[] = "/tmp/tarvex-spares-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    SpareFiles spares;
    WriteFile(dir + "/newmsg_1.msg", "x");
    ASSERT_TRUE(spares.Keep(dir + "/newmsg_1.msg"));
    std::string name;
    bool tookWhileFull = true;
    {
        test::NoDescriptorsLeft full;
        ASSERT_TRUE(full.Active());
        tookWhileFull = static_cast<bool>(spares.Take(dir, name));
    }
    EXPECT_FALSE(tookWhileFull);
    EXPECT_EQ(spares.Count(), 1u);
    UniqueFd fd = spares.Take(dir, name);
    ASSERT_TRUE(fd);
    EXPECT_EQ(name, "spare_1.msg");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvex
