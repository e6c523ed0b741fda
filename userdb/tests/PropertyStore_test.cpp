// Tests of the property exports, the section-to-key rule, the size
// convention, the version, the start-up repair, the last error and the
// argument checks that every export makes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/RegistryStore.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/tests/TempInstall.h"

namespace tarvex {
namespace {

using testing::ErrorCode;
using testing::ErrorText;
using testing::Property;

// Calls the exported C functions and checks each outcome from two sides: through the exports
// again, and directly in the registry store under the full key path. A string read goes out
// through a caller's buffer plus an in/out size, so several tests fill the buffer with a marker
// first to see which bytes were written. Errors travel separately: a refused call returns 0 and
// leaves a code that is read afterwards. Google Test builds a new fixture for every test, so the
// installation member is constructed before each body and destroyed after it.
class PropertyStoreTest : public ::testing::Test {
  protected:
    // Goes around the exports, so a test can check which key a section really landed in, or create
    // keys directly in the store.
    RegistryStore& Store() { return StoreState::Store(); }
    testing::TempInstall install_;
};

// A section without a leading backslash lies below the server key, and a leading backslash moves
// to the product key. There "\." is the product key itself, a lone "\" is its Users key, and
// "\example.org" is a key below Users.
TEST_F(PropertyStoreTest, SectionsNameTheirKeys) {
    struct Case {
        const char* section;
        const char* key;
    };
    const Case cases[] = {
        {"", "SOFTWARE\\Moxtrell\\Tarvex-Smtp"},
        {"Main", "SOFTWARE\\Moxtrell\\Tarvex-Smtp\\Main"},
        {"SmtpReceiver\\Deep", "SOFTWARE\\Moxtrell\\Tarvex-Smtp\\SmtpReceiver\\Deep"},
        {"\\.", "SOFTWARE\\Moxtrell\\Tarvex"},
        {"\\", "SOFTWARE\\Moxtrell\\Tarvex\\Users"},
        {"\\example.org", "SOFTWARE\\Moxtrell\\Tarvex\\Users\\example.org"},
    };
    for (const auto& c : cases) {
        // The section doubles as the stored value, so a value left by an earlier row cannot
        // satisfy the checks of a later one.
        ASSERT_TRUE(TarvexDb_SetStringProperty(c.section, "Probe", c.section)) << c.section;
        EXPECT_EQ(Store().GetString(c.key, "Probe"), c.section) << c.section;
        // Written as "Probe" and read as "probe": value names ignore case.
        EXPECT_EQ(Property(c.section, "probe"), c.section) << c.section;
    }
}

TEST_F(PropertyStoreTest, MissingValuesGiveTheDefaultAndCreateNothing) {
    char buffer[32];
    int size = sizeof buffer, defaultUsed = 0;
    ASSERT_EQ(TarvexDb_GetStringProperty("NoSuchSection", "Key", buffer, &size, "fallback", &defaultUsed), 1);
    EXPECT_STREQ(buffer, "fallback");
    // The reported size counts the zero: 8 characters of "fallback" plus 1 gives 9. A default is
    // measured the same way as a stored value.
    EXPECT_EQ(size, 9);
    EXPECT_EQ(defaultUsed, 1);
    int result = 0;
    ASSERT_EQ(TarvexDb_GetIntegerProperty("NoSuchSection", "Key", &result, 42, &defaultUsed), 1);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(defaultUsed, 1);
    // Both reads above named this section. Looking up a missing value must not leave an empty key
    // behind.
    EXPECT_FALSE(Store().KeyExists("SOFTWARE\\Moxtrell\\Tarvex-Smtp\\NoSuchSection"));
    // The flag is optional.
    EXPECT_EQ(TarvexDb_GetIntegerProperty("NoSuchSection", "Key", &result, 7, nullptr), 1);
    EXPECT_EQ(result, 7);
}

TEST_F(PropertyStoreTest, ShortBufferGetsTruncatedCopyWithoutZero) {
    ASSERT_TRUE(TarvexDb_SetStringProperty("Main", "Value", "abcdef"));
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // The size goes in as the capacity, 3, and comes back as the size needed. The flag starts at 1
    // so that the 0 expected below has to be written by the call.
    int size = 3, defaultUsed = 1;
    ASSERT_EQ(TarvexDb_GetStringProperty("Main", "Value", buffer, &size, "", &defaultUsed), 1);
    // Six characters plus the zero make 7, although only 3 bytes were copied. The call still
    // returns 1, so a caller detects truncation by comparing this size with the capacity it
    // passed.
    EXPECT_EQ(size, 7);
    EXPECT_EQ(defaultUsed, 0);
    // Three copied bytes, then the marker: the fourth byte was not touched, so a truncated result
    // cannot be used as a C string.
    EXPECT_EQ(std::string(buffer, 4), "abc#");
    // Exactly the required size: the whole value with its zero.
    ASSERT_EQ(TarvexDb_GetStringProperty("Main", "Value", buffer, &size, "", nullptr), 1);
    // The size variable still held the 7 reported by the first call, which is how a caller retries
    // with enough room.
    EXPECT_STREQ(buffer, "abcdef");
}

TEST_F(PropertyStoreTest, IntegersRoundTripAndReadAcrossTypes) {
    ASSERT_TRUE(TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", 2525));
    ASSERT_TRUE(TarvexDb_SetIntegerProperty("Main", "Negative", -1));
    int result = 0, defaultUsed = 1;
    TarvexDb_GetIntegerProperty("SmtpReceiver", "SmtpHostPort", &result, 25, &defaultUsed);
    EXPECT_EQ(result, 2525);
    EXPECT_EQ(defaultUsed, 0);
    TarvexDb_GetIntegerProperty("Main", "Negative", &result, 0, nullptr);
    EXPECT_EQ(result, -1);
    // A negative number is stored as its 32-bit pattern, so -1 becomes 0xFFFFFFFF, and the getter
    // turns it back into -1.
    EXPECT_EQ(Store().GetValue("SOFTWARE\\Moxtrell\\Tarvex-Smtp\\Main", "Negative")->dword, 0xFFFFFFFFu);
    // A getter does not look at the stored type.
    EXPECT_EQ(Property("SmtpReceiver", "SmtpHostPort"), "2525");
    TarvexDb_SetStringProperty("Main", "Text", "587");
    TarvexDb_GetIntegerProperty("Main", "Text", &result, 0, nullptr);
    EXPECT_EQ(result, 587);
    TarvexDb_SetStringProperty("Main", "Text", "not a number");
    TarvexDb_GetIntegerProperty("Main", "Text", &result, 9, &defaultUsed);
    // Text that does not parse as a number counts as a missing value: the caller's default 9 comes
    // back and the flag is raised. The flag was last written as 0 by the port read above, so the 1
    // comes from this call.
    EXPECT_EQ(result, 9);
    EXPECT_EQ(defaultUsed, 1);
}

TEST_F(PropertyStoreTest, ContextSelectsTheServerKey) {
    TarvexDb_SetStringProperty("Main", "Who", "smtp");
    ASSERT_EQ(TarvexDb_SetContext("Tarvex-Pop3"), 1);
    // The same section and key now resolve below another server key, where nothing has been
    // written yet. There is no fallback to the previous context.
    EXPECT_EQ(Property("Main", "Who"), std::nullopt);
    TarvexDb_SetStringProperty("Main", "Who", "pop3");
    EXPECT_EQ(Store().GetString("SOFTWARE\\Moxtrell\\Tarvex-Pop3\\Main", "Who"), "pop3");
    // The product key does not depend on the context.
    TarvexDb_SetStringProperty("\\.", "Shared", "yes");
    // Going back finds the first value unchanged: the context only selects where later calls look,
    // and it moves or clears nothing.
    TarvexDb_SetContext("Tarvex-Smtp");
    EXPECT_EQ(Property("Main", "Who"), "smtp");
    EXPECT_EQ(Property("\\.", "Shared"), "yes");
}

TEST_F(PropertyStoreTest, VersionIsTheFirstDigitLedProductSubkey) {
    char buffer[16];
    int size = sizeof buffer;
    EXPECT_EQ(TarvexDb_GetVersion(buffer, &size), 0);  // no product key
    // Failure leaves the size as the caller passed it, so here it does not report a required
    // length.
    EXPECT_EQ(size, 16);
    Store().CreateKey("SOFTWARE\\Moxtrell\\Tarvex\\Users");
    Store().CreateKey("SOFTWARE\\Moxtrell\\Tarvex\\Beta");
    // Subkeys exist now, but "Users" and "Beta" start with letters, so there is still no version
    // to report.
    EXPECT_EQ(TarvexDb_GetVersion(buffer, &size), 0);
    // The higher number is created first, yet 1.0.3 is expected below. "First" therefore means the
    // order in which the store lists the subkeys, not the order of creation.
    Store().CreateKey("SOFTWARE\\Moxtrell\\Tarvex\\2.1");
    Store().CreateKey("SOFTWARE\\Moxtrell\\Tarvex\\1.0.3");
    EXPECT_EQ(testing::TwoCallString(TarvexDb_GetVersion), "1.0.3");
}

TEST_F(PropertyStoreTest, EnsureDatabaseValidityWritesMissingQueueDirectoriesOnce) {
    ASSERT_EQ(TarvexDb_EnsureDatabaseValidity(), 1);
    EXPECT_TRUE(Store().KeyExists("SOFTWARE\\Moxtrell\\Tarvex-Smtp\\Main"));
    EXPECT_EQ(Property("OutgoingQueue", "OutgoingFileDirectory"), "../out");
    EXPECT_EQ(Property("IncomingQueue", "IncomingFileDirectory"), "../out");
    // Replaces one of the two defaults before the second run. A repair that rewrote every value
    // would put "../out" back and lose a configured directory.
    TarvexDb_SetStringProperty("IncomingQueue", "IncomingFileDirectory", "/var/spool/in");
    ASSERT_EQ(TarvexDb_EnsureDatabaseValidity(), 1);
    EXPECT_EQ(Property("IncomingQueue", "IncomingFileDirectory"), "/var/spool/in");
    EXPECT_EQ(Property("OutgoingQueue", "OutgoingFileDirectory"), "../out");
}

// A code set without a detail takes its text from the table. Codes without an entry, such as 9,
// 23, 27 and 99, get a generic text that carries the number. Texts are compared whole, including
// the empty quotes in 17 and the trailing space in 20.
TEST_F(PropertyStoreTest, ErrorTextsFollowTheTable) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {0, "Success"},
        {2, "A critical and unhandled error has occured."},
        {3, "One of the parameters passed to the User Database is invalid."},
        {9, "Error string not defined for error 9"},
        {17, "Invalid user type ''.  User type must satisfy 0 < user type < 4"},
        {20, "Property is invalid: "},
        {23, "Error string not defined for error 23"},
        {25, "Cannot perform this operation on the given account type."},
        {27, "Error string not defined for error 27"},
        {99, "Error string not defined for error 99"},
    };
    for (const auto& c : cases) {
        SetLastError(c.code);
        EXPECT_EQ(ErrorCode(), c.code);
        EXPECT_EQ(ErrorText(), c.text);
    }
    // A detail replaces the table text completely; it is not appended to "Property is invalid: ".
    SetLastError(20, "detail wins");
    EXPECT_EQ(ErrorText(), "detail wins");

    // A short buffer gets the start of the text, without a zero.
    char buffer[6];
    std::memset(buffer, '#', sizeof buffer);
    int code = -1;
    // The capacity passed is one less than the array, so the sixth byte acts as a guard. "detail
    // wins" is cut to "detai" and the guard keeps its marker.
    ASSERT_EQ(TarvexUserDb_GetError(&code, buffer, 5), 1);
    EXPECT_EQ(code, 20);
    EXPECT_EQ(std::string(buffer, 6), "detai#");
}

TEST_F(PropertyStoreTest, LastErrorBelongsToTheCallingThread) {
    SetLastError(4);
    // The join makes the order certain: the other thread has stored 11 before this one reads its
    // own code again. With one shared variable the last check would see 11 instead of 4.
    std::thread([] {
        SetLastError(11);
        EXPECT_EQ(ErrorCode(), 11);
    }).join();
    EXPECT_EQ(ErrorCode(), 4);
}

TEST_F(PropertyStoreTest, BadArgumentsAreErrorThreeNeverACrash) {
    // One character over the limit, the smallest length that has to be refused.
    const std::string longName(RegistryStore::kMaxNameLength + 1, 'n');
    const std::string longValue(RegistryStore::kMaxValueLength + 1, 'v');
    // Starts with an acceptable part, so the refusal shows that parts after a backslash are
    // measured too.
    const std::string deepSection = "Main\\" + longName;
    char buffer[16];
    // Several rows pass a pointer to the same negative size, so they depend on refused calls
    // leaving it at -1.
    int size = sizeof buffer, negative = -1, result = 0, code = 0;
    struct Case {
        const char* what;
        // Gives lambdas with and without captures one common type. Most capture by reference, so
        // the strings and buffers above must outlive the loop that runs them.
        std::function<int()> call;
    };
    const Case cases[] = {
        {"null context", [] { return TarvexDb_SetContext(nullptr); }},
        {"long context", [&] { return TarvexDb_SetContext(longName.c_str()); }},
        {"null section",
         [&] { return TarvexDb_GetStringProperty(nullptr, "k", buffer, &size, "", nullptr); }},
        {"null key", [&] { return TarvexDb_GetStringProperty("Main", nullptr, buffer, &size, "", nullptr); }},
        {"null size", [&] { return TarvexDb_GetStringProperty("Main", "k", buffer, nullptr, "", nullptr); }},
        {"negative size",
         [&] { return TarvexDb_GetStringProperty("Main", "k", buffer, &negative, "", nullptr); }},
        {"null default",
         [&] { return TarvexDb_GetStringProperty("Main", "k", buffer, &size, nullptr, nullptr); }},
        {"long key", [&] { return TarvexDb_SetStringProperty("Main", longName.c_str(), "v"); }},
        {"long section part", [&] { return TarvexDb_SetStringProperty(deepSection.c_str(), "k", "v"); }},
        {"long value", [&] { return TarvexDb_SetStringProperty("Main", "k", longValue.c_str()); }},
        {"null value", [&] { return TarvexDb_SetStringProperty("Main", "k", nullptr); }},
        {"null result", [&] { return TarvexDb_GetIntegerProperty("Main", "k", nullptr, 0, nullptr); }},
        {"null int section", [&] { return TarvexDb_SetIntegerProperty(nullptr, "k", 1); }},
        {"version size", [&] { return TarvexDb_GetVersion(buffer, nullptr); }},
        {"error code", [&] { return TarvexUserDb_GetError(nullptr, buffer, 16); }},
        {"error size", [&] { return TarvexUserDb_GetError(&code, buffer, -1); }},
        {"error buffer", [&] { return TarvexUserDb_GetError(&code, nullptr, 16); }},
        {"domain", [] { return TarvexUserDb_AddDomain(nullptr, "d", 0); }},
        {"description", [] { return TarvexUserDb_AddDomain("a.org", nullptr, 0); }},
        {"long domain", [&] { return TarvexUserDb_DeleteDomain(longName.c_str()); }},
        {"rename", [] { return TarvexUserDb_RenameDomain("a.org", nullptr); }},
        {"domain info size", [&] { return TarvexUserDb_GetDomainInfo("a.org", "p", buffer, &negative); }},
        {"domain info property", [] { return TarvexUserDb_SetDomainInfo("a.org", nullptr, "v"); }},
        {"domain list size", [&] { return TarvexUserDb_EnumerateDomains(buffer, nullptr); }},
        {"account", [] { return TarvexUserDb_AddUserToDomain("a.org", nullptr, 1, "d", 0); }},
        {"remove", [] { return TarvexUserDb_RemoveUserFromDomain(nullptr, "bob"); }},
        {"user info size",
         [&] { return TarvexUserDb_GetUserInfo("a.org", "bob", nullptr, "p", buffer, nullptr); }},
        {"user info value", [] { return TarvexUserDb_SetUserInfo("a.org", "bob", "Password", nullptr); }},
        {"user list size", [&] { return TarvexUserDb_EnumerateUsersInDomain("a.org", buffer, &negative); }},
        {"validate", [] { return TarvexUserDb_ValidateUser("a.org", "bob", nullptr); }},
        {"verify",
         [&] {
             return TarvexUserDb_VerifyUserPassword("a.org", nullptr, 1, &result, "p", nullptr, nullptr,
                                                    nullptr);
         }},
        {"register", [] { return TarvexUserDb_RegisterIpAddress(nullptr, 0); }},
        {"unregister", [] { return TarvexUserDb_UnregisterIpAddress(nullptr); }},
        {"registered", [] { return TarvexUserDb_IsIpAddressRegistered(nullptr, 900); }},
        {"stats file", [] { return TarvexDb_SetStatisticsFile(nullptr); }},
        {"stats section", [] { return TarvexDb_SetStatistics(nullptr, "k", 1); }},
        {"stats size", [&] { return TarvexUserDb_GetStatsInfo(nullptr, buffer, &negative); }},
        {"stats buffer", [&] { return TarvexUserDb_GetStatsInfo(nullptr, nullptr, &size); }},
    };
    for (const auto& c : cases) {
        // Clears the code left by the previous row. Without this, a call that returned 0 but set
        // no error would pass on the old 3.
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(ErrorCode(), 3) << c.what;
    }
    // Many rows name the Main section, some of them in setters. Arguments are therefore checked
    // before the key is created, and a refused write leaves no trace.
    EXPECT_FALSE(StoreState::Store().KeyExists("SOFTWARE\\Moxtrell\\Tarvex-Smtp\\Main"));
}

}  // namespace
}  // namespace tarvex
