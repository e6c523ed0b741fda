// Tests of the domain exports: existence and case, property checks and
// their texts, primary-domain selection, enumeration sizes, rename and
// delete of whole domain trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/RegistryStore.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/tests/TempInstall.h"

namespace tarvex {
namespace {

using testing::DomainInfo;
using testing::Domains;
using testing::ErrorCode;
using testing::ErrorText;

// GoogleTest builds a new fixture for each test, so every test starts with its own install_ and no
// domains from another.
class DomainDbTest : public ::testing::Test {
  protected:
    testing::TempInstall install_;
};

TEST_F(DomainDbTest, AddRefusesDuplicatesBadNamesAndEmptyDescriptions) {
    // The name is stored in the case given here but found in any case, which the lookup below, the
    // duplicate in the table and the final list all rely on.
    ASSERT_EQ(TarvexUserDb_AddDomain("Example.org", "Primary Domain", 0), 1);
    EXPECT_EQ(DomainInfo("EXAMPLE.ORG", "Description"), "Primary Domain");

    struct Case {
        const char* domain;
        const char* description;
        int code;
        const char* text;
    };
    // Positions in the messages count from 1: in 'bad..org' the second dot is character 5.
    const Case cases[] = {
        {"example.ORG", "again", 6, "The specified domain already exists."},
        {"new.org", "", 15, "The Description property must not be empty."},
        {"bad..org", "d", 20, "Extra '.' encountered at position 5 in domain name 'bad..org'."},
        {"..", "d", 20, "Domain name cannot start with a leading '.' character, as in '..'."},
        {"a/b.org", "d", 20, "Illegal character at position 2 in domain name 'a/b.org'."},
        {"", "d", 3, "One of the parameters passed to the User Database is invalid."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TarvexUserDb_AddDomain(c.domain, c.description, 0), 0) << c.domain;
        EXPECT_EQ(ErrorCode(), c.code) << c.domain;
        EXPECT_EQ(ErrorText(), c.text) << c.domain;
    }
    // A refused add must not leave a partly made domain, so the list still holds just the first
    // one.
    EXPECT_EQ(Domains(), std::vector<std::string>{"Example.org"});  // no key left behind
}

TEST_F(DomainDbTest, PropertiesAreCheckedWhenSet) {
    ASSERT_TRUE(TarvexUserDb_AddDomain("example.org", "d", 0));
    struct Case {
        const char* property;
        const char* value;
        int code;  // 0: accepted
        const char* text;
    };
    // The cases run in order on one domain, so each accepted value replaces the one before it and
    // the checks after the loop depend on this order.
    const Case cases[] = {
        {"IpAddress", "Virtual", 0, ""},
        {"IpAddress", "10.0.0.1", 0, ""},
        {"IpAddress", "300.0.0.1", 16,
         "The IpAddress property is not a valid IP address: Ip Address part 1 is 300, not between 0 and "
         "255."},
        {"ipaddress", "10.0.0", 16,
         "The IpAddress property is not a valid IP address: Extra information after ip address."},
        {"AliasList", "example.net;*.example.com", 0, ""},
        {"AliasList", "ok.net;-bad.net", 16,
         "The AliasList property is not a valid list of domains: Part of the domain list not valid: "
         "Domain name parts cannot start or end with a '-' character as in '-bad.net'."},
        {"description", "", 15, "The Description property must not be empty."},
        {"IsPrimary", "yes", 16, "The IsPrimary property cannot be set."},
        {"Anything", "free text", 0, ""},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so an accepted value must leave the error at 0 and cannot inherit
        // the code of the refusal before it.
        SetLastError(0);
        EXPECT_EQ(TarvexUserDb_SetDomainInfo("example.org", c.property, c.value), c.code == 0 ? 1 : 0)
            << c.value;
        EXPECT_EQ(ErrorCode(), c.code) << c.value;
        if (c.code) {
            EXPECT_EQ(ErrorText(), c.text);
        }
    }
    // The last accepted address survives the two refused ones that followed it, and property names
    // match in any case.
    EXPECT_EQ(DomainInfo("example.org", "IPADDRESS"), "10.0.0.1");
    EXPECT_EQ(DomainInfo("example.org", "Description"), "d");

    // A missing property gives 5, while a missing domain gives 4 for both reading and setting.
    EXPECT_EQ(DomainInfo("example.org", "Missing"), std::nullopt);
    EXPECT_EQ(ErrorCode(), 5);
    EXPECT_EQ(TarvexUserDb_SetDomainInfo("nowhere.org", "Description", "d"), 0);
    EXPECT_EQ(ErrorCode(), 4);
    EXPECT_EQ(DomainInfo("nowhere.org", "Description"), std::nullopt);
    EXPECT_EQ(ErrorCode(), 4);
}

TEST_F(DomainDbTest, FirstDomainBecomesPrimaryWhenNoneIsNamed) {
    ASSERT_TRUE(TarvexUserDb_AddDomain("zeta.org", "d", 0));
    ASSERT_TRUE(TarvexUserDb_AddDomain("Alpha.org", "d", 0));
    // Adding domains does not choose a primary. The first question about IsPrimary does, even when
    // it is put to another domain, and it stores the choice. Alpha.org wins by name order although
    // zeta.org was added first.
    EXPECT_EQ(testing::Property("", "PrimaryName"), std::nullopt);
    EXPECT_EQ(DomainInfo("zeta.org", "isprimary"), "no");
    EXPECT_EQ(testing::Property("", "PrimaryName"), "Alpha.org");
    EXPECT_EQ(DomainInfo("alpha.org", "IsPrimary"), "yes");
    // A named primary stands, whatever the order.
    TarvexDb_SetStringProperty("", "PrimaryName", "ZETA.org");
    // The stored name is "ZETA.org", so the comparison with the domain ignores case.
    EXPECT_EQ(DomainInfo("zeta.org", "IsPrimary"), "yes");
    EXPECT_EQ(DomainInfo("alpha.org", "IsPrimary"), "no");
}

TEST_F(DomainDbTest, EnumerationFollowsTheSizeConvention) {
    int size = 0;
    ASSERT_EQ(TarvexUserDb_EnumerateDomains(nullptr, &size), 1);  // creates "Users"
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(StoreState::Store().KeyExists(StoreState::kUsersKey));
    TarvexUserDb_AddDomain("b.org", "d", 0);
    TarvexUserDb_AddDomain("A.org", "d", 0);

    char buffer[16];
    // The filler makes any write visible, both into a buffer that is too small and past the end of
    // the list.
    std::memset(buffer, '#', sizeof buffer);
    size = 0;
    ASSERT_EQ(TarvexUserDb_EnumerateDomains(buffer, &size), 1);
    // Two names of five characters, each with its zero, make 12. Unlike the statistics listing, no
    // extra zero ends the list.
    EXPECT_EQ(size, 12);
    EXPECT_EQ(buffer[0], '#');  // too small: unchanged
    // One byte short still returns 1, so a caller has to compare the returned size with its own to
    // learn whether the buffer was filled.
    size = 11;
    ASSERT_EQ(TarvexUserDb_EnumerateDomains(buffer, &size), 1);
    EXPECT_EQ(buffer[0], '#');
    size = 12;
    ASSERT_EQ(TarvexUserDb_EnumerateDomains(buffer, &size), 1);
    // The thirteenth byte is still the filler, so exactly 12 bytes were written. The names come
    // sorted, not in the order they were added.
    EXPECT_EQ(std::string(buffer, 13), std::string("A.org\0b.org\0#", 13));
}

TEST_F(DomainDbTest, RenameMovesTheWholeTree) {
    ASSERT_TRUE(TarvexUserDb_AddDomain("old.org", "Old", 0));
    // Gives the domain an account key below its own, so the rename has a tree to move, and creates
    // the password file looked for at the end.
    ASSERT_TRUE(TarvexUserDb_AddUserToDomain("old.org", "bob", 1, "Bob", 0));
    ASSERT_TRUE(TarvexUserDb_SetUserInfo("old.org", "bob", "Password", "secret"));
    ASSERT_TRUE(TarvexUserDb_AddDomain("taken.org", "Taken", 0));

    // The target exists in another case and still counts as taken. A refused rename must leave the
    // source as it was, which the next lines check.
    EXPECT_EQ(TarvexUserDb_RenameDomain("old.org", "TAKEN.org"), 0);
    EXPECT_EQ(ErrorCode(), 6);
    EXPECT_EQ(DomainInfo("old.org", "Description"), "Old");
    EXPECT_EQ(TarvexUserDb_RenameDomain("missing.org", "fresh.org"), 0);
    EXPECT_EQ(ErrorCode(), 4);
    EXPECT_EQ(TarvexUserDb_RenameDomain("old.org", "bad..org"), 0);
    EXPECT_EQ(ErrorCode(), 20);

    // The source is found in any case, and the new name is stored as written here.
    ASSERT_EQ(TarvexUserDb_RenameDomain("OLD.org", "New.org"), 1);
    EXPECT_EQ(Domains(), (std::vector<std::string>{"New.org", "taken.org"}));
    int type = 0;
    // The account must arrive with its password and type, not just its name.
    EXPECT_EQ(testing::UserInfo("new.org", "bob", "Password", &type), "secret");
    EXPECT_EQ(type, 1);
    EXPECT_EQ(DomainInfo("old.org", "Description"), std::nullopt);
    // Mail directories and password files stay where they were.
    EXPECT_TRUE(install_.ReadFile("old.org/cram-md5.pwd"));
    EXPECT_FALSE(install_.ReadFile("New.org/cram-md5.pwd"));
}

TEST_F(DomainDbTest, DeleteTakesEveryAccountAndToleratesMissingDomains) {
    ASSERT_TRUE(TarvexUserDb_AddDomain("gone.org", "d", 0));
    // Gives the delete an account key to remove and creates the password file that the last line
    // expects to outlive the domain.
    ASSERT_TRUE(TarvexUserDb_AddUserToDomain("gone.org", "bob", 1, "Bob", 0));
    // This name begins with the deleted one, so a delete that matched by prefix instead of by
    // whole key name would take it too.
    ASSERT_TRUE(TarvexUserDb_AddDomain("gone.org.uk", "neighbour", 0));
    ASSERT_EQ(TarvexUserDb_DeleteDomain("GONE.org"), 1);
    EXPECT_EQ(Domains(), std::vector<std::string>{"gone.org.uk"});
    EXPECT_FALSE(StoreState::Store().KeyExists(std::string(StoreState::kUsersKey) + "\\gone.org\\bob"));
    // Deleting a domain that is already gone counts as success, so a caller may repeat the call. A
    // malformed name is still refused.
    EXPECT_EQ(TarvexUserDb_DeleteDomain("gone.org"), 1);
    EXPECT_EQ(TarvexUserDb_DeleteDomain("bad..org"), 0);
    EXPECT_EQ(ErrorCode(), 20);
    EXPECT_EQ(TarvexUserDb_DeleteDomain(""), 0);  // would be every domain
    EXPECT_EQ(ErrorCode(), 3);
    // Neither refused call may have removed anything, so the neighbour is still listed.
    EXPECT_EQ(Domains(), std::vector<std::string>{"gone.org.uk"});
    EXPECT_TRUE(install_.ReadFile("gone.org/cram-md5.pwd"));  // directories are not touched
}

}  // namespace
}  // namespace tarvex
