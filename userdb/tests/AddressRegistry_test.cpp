// Tests of address registration and expiry, and of the statistics exports
// over the statistics file.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "platform/RegistryStore.h"
#include "userdb/StatisticsFile.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/tests/TempInstall.h"

namespace tarvex {
namespace {

using testing::ErrorCode;

// A registration is a number stored under the address in the context's "IpAddress" section: the
// login time in seconds, or 0xFFFFFFFF for one that does not age. GoogleTest builds a new fixture,
// and so a new install_, for each test.
class AddressRegistryTest : public ::testing::Test {
  protected:
    // Registers `address` as if it had logged in `age` seconds ago.
    void RegisterAged(const char* address, uint32_t age) {
        // Written straight to the store, because the export has no parameter for the time of the
        // login.
        StoreState::Store().SetDword(Key(), address, static_cast<uint32_t>(std::time(nullptr)) - age);
    }
    // Worked out on each call, since the key depends on the context in force.
    std::string Key() { return StoreState::Current().KeyOfSection("IpAddress"); }

    testing::TempInstall install_;
};

TEST_F(AddressRegistryTest, RegistrationsAgeOut) {
    // With 0 the address ages from now on; with 1 it is stored as 0xFFFFFFFF.
    ASSERT_EQ(TarvexUserDb_RegisterIpAddress("10.0.0.1", 0), 1);
    ASSERT_EQ(TarvexUserDb_RegisterIpAddress("10.0.0.2", 1), 1);
    RegisterAged("10.0.0.3", 1000);
    EXPECT_EQ(StoreState::Store().GetDword(Key(), "10.0.0.2"), 0xFFFFFFFFu);

    struct Case {
        const char* address;
        unsigned maxAge;
        bool registered;
    };
    const Case cases[] = {
        // Ages are a few seconds off the limits: the clock may tick during the test.
        {"10.0.0.1", 900, true},         {"10.0.0.1", 5, true},    {"10.0.0.2", 0, true},
        {"10.0.0.3", 1005, true},        {"10.0.0.3", 995, false}, {"10.0.0.9", 900, false},
        {"10.0.0.9", 0xFFFFFFFFu, true},
    };
    for (const auto& c : cases) {
        // Cleared first, so that the 0 expected after a success shows that the call set no error.
        SetLastError(0);
        EXPECT_EQ(TarvexUserDb_IsIpAddressRegistered(c.address, c.maxAge), c.registered ? 1 : 0) << c.address;
        EXPECT_EQ(ErrorCode(), c.registered ? 0 : 23) << c.address << " " << c.maxAge;
    }

    EXPECT_EQ(TarvexUserDb_ExpireRegisteredIpAddresses(900), 0);
    EXPECT_EQ(StoreState::Store().ValueNames(Key()), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(TarvexUserDb_UnregisterIpAddress("10.0.0.1"), 1);
    EXPECT_EQ(TarvexUserDb_UnregisterIpAddress("10.0.0.1"), 0);
    EXPECT_EQ(TarvexUserDb_IsIpAddressRegistered("10.0.0.1", 900), 0);
}

TEST_F(AddressRegistryTest, RegistrationsBelongToTheContext) {
    TarvexUserDb_RegisterIpAddress("10.1.1.1", 1);
    TarvexDb_SetContext("Tarvex-Pop3");
    EXPECT_EQ(TarvexUserDb_IsIpAddressRegistered("10.1.1.1", 900), 0);
    TarvexDb_SetContext("Tarvex-Smtp");
    // The first registration was made before any SetContext call, so this also shows that the
    // fixture starts in the "Tarvex-Smtp" context.
    EXPECT_EQ(TarvexUserDb_IsIpAddressRegistered("10.1.1.1", 900), 1);
}

TEST_F(AddressRegistryTest, StatisticsExportsReachTheFile) {
    const std::string path = install_.Path("stats.ini");
    ASSERT_EQ(TarvexDb_SetStatisticsFile(path.c_str()), 1);
    EXPECT_EQ(TarvexDb_SetStatistics("Main", "Starts", 1), 1);
    EXPECT_EQ(TarvexDb_SetStatistics("Main", "Starts", 1), 1);
    // The '!' makes the call set the value instead of adding to it, and is not part of the stored
    // name.
    EXPECT_EQ(TarvexDb_SetStatistics("Main", "!LastStart;date", 5), 1);
    EXPECT_EQ(TarvexDb_SetStatistics("Gone", "k", 1), 1);
    EXPECT_EQ(TarvexDb_SetStatistics("Gone", nullptr, 0), 1);
    char buffer[256];
    int size = sizeof buffer;
    ASSERT_EQ(TarvexUserDb_GetStatsInfo(nullptr, buffer, &size), 1);
    // The size comes back as it was given, not as the 37 bytes used.
    EXPECT_EQ(size, 256);
    // The entries take 14 and 22 bytes with their zeros, and one more zero ends the list. The
    // explicit length keeps the literal from being cut at its first zero.
    EXPECT_EQ(std::string(buffer, 37), std::string("Main:Starts:2\0Main:LastStart;date:5\0\0", 37));
    // The file is read directly below, so pending changes must be written out first.
    StatisticsFile::Instance().Flush();
    EXPECT_EQ(install_.ReadFile("stats.ini"), "[Main]\nStarts=2\nLastStart;date=5\n");
    TarvexDb_SetStatisticsFile("");  // no file: the calls fail quietly
    SetLastError(0);
    EXPECT_EQ(TarvexDb_SetStatistics("Main", "Starts", 1), 0);
    EXPECT_EQ(ErrorCode(), 0);
}

}  // namespace
}  // namespace tarvex
