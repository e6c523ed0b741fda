// Tests of the account exports: adding with its checks and mail directory,
// the password file's content and mode, the alias-chain and forward checks,
// login validation and password verification, and that no name can lead a
// path out of the base directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/AtomicFile.h"
#include "platform/RegistryStore.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/tests/TempInstall.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using testing::ErrorCode;
using testing::ErrorText;
using testing::UserInfo;

// Runs the account exports against a temporary install that already holds one domain, and checks
// three things after a call: the return value, the thread's error code or text, and what reached
// the registry or the disk. AddAccount builds the starting accounts through the same exports, and
// PasswordFile reads back the file those calls rewrite. Where the exports refuse to create a bad
// state, a test writes it straight into StoreState's store and then goes back to the exports.
// Tables of cases run in order on the same install, so earlier accounts and values stay in force
// for later rows.
class UserDbTest : public ::testing::Test {
  protected:
    // The domain is stored as "Example.org" while the tests mostly say "example.org", so nearly
    // every call also depends on lookups ignoring case. The directory on disk keeps the stored
    // spelling.
    void SetUp() override { ASSERT_TRUE(TarvexUserDb_AddDomain("Example.org", "Primary Domain", 0)); }

    // Adds an account with the property of its type, as the console does.
    void AddAccount(const char* account, int type, const char* value) {
        // The type is the index into kProperty, so only 1 to 3 have a property to set. A null
        // value leaves the property unset, which the tests for missing passwords and broken
        // aliases need. An alias target must be added before the alias, because setting AliasTo
        // follows the chain. An ASSERT here ends the helper only, not the calling test.
        ASSERT_EQ(TarvexUserDb_AddUserToDomain("example.org", account, type, "desc", 0), 1) << ErrorText();
        static const char* const kProperty[] = {"", "Password", "AliasTo", "ForwardTo"};
        if (value) {
            ASSERT_EQ(TarvexUserDb_SetUserInfo("example.org", account, kProperty[type], value), 1)
                << ErrorText();
        }
    }
    std::string PasswordFile() { return install_.ReadFile("Example.org/cram-md5.pwd").value_or("<missing>"); }

    // Being a member, it is constructed before SetUp runs, so AddDomain already works on the fresh
    // root.
    testing::TempInstall install_;
};

TEST_F(UserDbTest, AddChecksInOrderAndLeavesNoKeyOnFailure) {
    struct Case {
        const char* domain;
        const char* account;
        int type;
        const char* description;
        int code;
    };
    AddAccount("taken", 1, nullptr);
    // Each row breaks one rule, and the code shows which check answered: 4 for an unknown domain,
    // 10 for an existing account in other case, 18 for an empty description, 17 for a type outside
    // 1 to 3, 20 for an illegal name and 3 for an empty account. "bad..org" does not exist either,
    // yet gives 20, so the form of the name is checked before the lookup.
    const Case cases[] = {
        {"nowhere.org", "bob", 1, "d", 4},  {"example.org", "TAKEN", 1, "d", 10},
        {"example.org", "bob", 1, "", 18},  {"example.org", "bob", 0, "d", 17},
        {"example.org", "bob", 4, "d", 17}, {"example.org", "b@b", 1, "d", 20},
        {"bad..org", "bob", 1, "d", 20},    {"example.org", "", 1, "d", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TarvexUserDb_AddUserToDomain(c.domain, c.account, c.type, c.description, 0), 0)
            << c.account;
        EXPECT_EQ(ErrorCode(), c.code) << c.account << " " << c.type;
    }
    // Only the account added beforehand is listed, so none of the refused calls left a key behind.
    EXPECT_EQ(testing::Users("example.org"), std::vector<std::string>{"taken"});
    // This is still the text of the last row, the empty account name; the successful calls since
    // then have not replaced it.
    EXPECT_EQ(ErrorText(), "One of the parameters passed to the User Database is invalid.");
    TarvexUserDb_AddUserToDomain("example.org", "bob", 0, "d", 0);
    EXPECT_EQ(ErrorText(), "Invalid user type ''.  User type must satisfy 0 < user type < 4");
    // The domain's own description is untouched by the empty account name.
    EXPECT_EQ(testing::DomainInfo("example.org", "Description"), "Primary Domain");
}

TEST_F(UserDbTest, AddCreatesTheMailDirectoryUnderTheStoredDomainName) {
    AddAccount("Bob", 1, "pw");
    // The path joins the domain as stored with the account as it was added, although the helper
    // passed the domain in lower case.
    EXPECT_TRUE(fs::is_directory(install_.Path("Example.org/Bob")));
    int type = 0;
    EXPECT_EQ(UserInfo("EXAMPLE.ORG", "bob", "Description", &type), "desc");
    EXPECT_EQ(type, 1);
    EXPECT_EQ(UserInfo("example.org", "bob", "Type"), "1");
    // A missing property (5) and a missing account (11) are told apart, so a caller can tell which
    // of the two to create.
    EXPECT_EQ(UserInfo("example.org", "bob", "Missing", &type), std::nullopt);
    EXPECT_EQ(ErrorCode(), 5);
    EXPECT_EQ(UserInfo("example.org", "nobody", "Description"), std::nullopt);
    EXPECT_EQ(ErrorCode(), 11);
    // Removing leaves the directory.
    ASSERT_EQ(TarvexUserDb_RemoveUserFromDomain("example.org", "BOB"), 1);
    EXPECT_TRUE(fs::is_directory(install_.Path("Example.org/Bob")));
    // The key went with the first removal, so a second one reports an unknown account.
    EXPECT_EQ(TarvexUserDb_RemoveUserFromDomain("example.org", "bob"), 0);
    EXPECT_EQ(ErrorCode(), 11);
}

TEST_F(UserDbTest, PasswordFileListsUsersWithPasswordsOnly) {
    AddAccount("zed", 1, "z-secret");
    AddAccount("alice", 1, "A\tb c");
    AddAccount("nopass", 1, nullptr);
    AddAccount("postmaster", 2, "alice");
    AddAccount("away", 3, "someone@elsewhere.net");
    // An alias can hold a Password value too; the file must go by the type and not just by whether
    // a password exists.
    TarvexUserDb_SetUserInfo("example.org", "postmaster", "Password", "alias-has-one");
    // Lines come out in name order, not in the order of adding. The first tab ends the name, so
    // the tab inside alice's password stays part of it.
    EXPECT_EQ(PasswordFile(), "alice\tA\tb c\r\nzed\tz-secret\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(install_.Path("Example.org/cram-md5.pwd").c_str(), &st), 0);
    // The file holds passwords in clear text, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Removal and a changed password both rewrite the whole file, so no old line may remain.
    ASSERT_EQ(TarvexUserDb_RemoveUserFromDomain("example.org", "zed"), 1);
    EXPECT_EQ(PasswordFile(), "alice\tA\tb c\r\n");
    ASSERT_EQ(TarvexUserDb_SetUserInfo("example.org", "alice", "Password", "new"), 1);
    EXPECT_EQ(PasswordFile(), "alice\tnew\r\n");
}

TEST_F(UserDbTest, PasswordWithLineBreakCannotForgeALine) {
    AddAccount("bob", 1, "old");
    // Written as it is, this value would make two lines, one for bob with "x" and one for an
    // account "root" that does not exist.
    EXPECT_EQ(TarvexUserDb_SetUserInfo("example.org", "bob", "Password", "x\r\nroot\tx"), 0);
    EXPECT_EQ(ErrorCode(), 19);
    EXPECT_EQ(UserInfo("example.org", "bob", "Password"), "old");
    // Even one stored by other means stays out of the file.
    StoreState::Store().SetString(std::string(StoreState::kUsersKey) + "\\example.org\\bob", "Password",
                                  "a\nroot\tb");
    // Setting any property rewrites the file from the store, which now holds the bad value. Bob is
    // left out entirely rather than cut at the line break.
    ASSERT_EQ(TarvexUserDb_SetUserInfo("example.org", "bob", "Description", "rewrite"), 1);
    EXPECT_EQ(PasswordFile(), "");
}

TEST_F(UserDbTest, AccountCannotTakeThePasswordFilesPlace) {
    // Its mail directory would stand where the domain's password file goes.
    EXPECT_EQ(TarvexUserDb_AddUserToDomain("example.org", "cram-md5.pwd", 1, "d", 0), 0);
    EXPECT_EQ(ErrorCode(), 12);
    EXPECT_EQ(testing::Users("example.org"), std::vector<std::string>{});
    // The path is still free for the real file after the refused add.
    AddAccount("bob", 1, "pw");
    EXPECT_EQ(PasswordFile(), "bob\tpw\r\n");
}

TEST_F(UserDbTest, PasswordFileFailureIsErrorTwoAfterTheWrite) {
    AddAccount("bob", 1, "old");
    // Makes the next atomic write fail, which is the password file's, as the registry value below
    // does change.
    AtomicFile::FailNextWrites(1, EIO);
    EXPECT_EQ(TarvexUserDb_SetUserInfo("example.org", "bob", "Password", "new"), 0);
    EXPECT_EQ(ErrorCode(), 2);
    // The registry is written first and not rolled back: after error 2 the new password is stored
    // while the file still has the old one, until a later change rewrites it.
    EXPECT_EQ(UserInfo("example.org", "bob", "Password"), "new");
    EXPECT_EQ(PasswordFile(), "bob\told\r\n");
}

TEST_F(UserDbTest, AliasChainsMustEndAtAUserOrForward) {
    AddAccount("c", 1, "pw");
    AddAccount("b", 2, "c");
    AddAccount("a", 2, nullptr);
    AddAccount("z", 2, nullptr);
    AddAccount("fw", 3, "out@far.net");
    // a -> b -> c ends at a user and a -> fw ends at a forward; both are valid ends. Setting the
    // property again simply replaces the target.
    EXPECT_EQ(TarvexUserDb_SetUserInfo("example.org", "a", "AliasTo", "b"), 1);
    EXPECT_EQ(TarvexUserDb_SetUserInfo("example.org", "a", "AliasTo", "fw"), 1);

    // Loops cannot be made through the check, so store them behind its back:
    // x -> y -> x, and b -> c -> b.
    auto store = [](const char* account, const char* property, const char* value) {
        StoreState::Store().SetString(std::string(StoreState::kUsersKey) + "\\example.org\\" + account,
                                      property, value);
    };
    AddAccount("x", 2, nullptr);
    AddAccount("y", 2, nullptr);
    store("x", "AliasTo", "y");
    store("y", "AliasTo", "x");
    // Type cannot be changed through SetUserInfo, so c is turned from a user into an alias in the
    // store. That closes the loop with b, which already points to c.
    store("c", "Type", "2");
    store("c", "AliasTo", "b");
    const std::string prefix = "AliasTo property check failed: ";
    struct Case {
        const char* account;
        const char* target;
        std::string text;
    };
    // The walk starts at the target and remembers the accounts it has seen, the alias itself
    // included. For a -> b it visits b, then c, whose target b was seen: a cycle to 'b' from 'c'.
    // For x -> y the link back to x is found at y. "A" equals "a" because case is ignored, z has
    // no AliasTo to follow, and the position in 'b@c' counts from 1.
    const Case cases[] = {
        {"a", "A", prefix + "AliasTo cannot alias back to own account name."},
        {"a", "b", prefix + "Cyclic link to account 'b' from account name 'c'."},
        {"a", "nobody", prefix + "Broken link looking for account 'nobody' from account name 'a'."},
        {"x", "y", prefix + "Cyclic link to account 'x' from account name 'y'."},
        {"a", "x", prefix + "Cyclic link to account 'x' from account name 'y'."},
        {"a", "z", prefix + "Broken link getting AliasTo from account 'z'."},
        {"a", "b@c", prefix + "Illegal character at position 2 in account name 'b@c'."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TarvexUserDb_SetUserInfo("example.org", c.account, "AliasTo", c.target), 0) << c.target;
        EXPECT_EQ(ErrorCode(), 19) << c.target;
        EXPECT_EQ(ErrorText(), c.text);
    }
    // The check is the alias's: on a user "AliasTo" is a free value.
    AddAccount("u", 1, "pw");
    EXPECT_EQ(TarvexUserDb_SetUserInfo("example.org", "u", "AliasTo", "nobody"), 1);
}

TEST_F(UserDbTest, PropertyChecksByType) {
    AddAccount("fw", 3, nullptr);
    AddAccount("u", 1, nullptr);
    struct Case {
        const char* account;
        const char* property;
        const char* value;
        int code;
        const char* text;
    };
    // A code of 0 marks a row that must succeed. "forwardto" and "DESCRIPTION" show that property
    // names ignore case, while the messages use the fixed spelling.
    const Case cases[] = {
        {"fw", "ForwardTo", "bare", 19, "ForwardTo property cannot be set to a local address."},
        {"fw", "forwardto", "a(b)@x.org", 19, "Error extracting local part of address: a(b)@x.org"},
        {"fw", "ForwardTo", "who@far.net", 0, ""},
        {"u", "Type", "2", 19, "The Type property can only be set when the user is added."},
        {"u", "DESCRIPTION", "", 18, "The Description property must not be empty."},
        {"u", "Anything", "free", 0, ""},
        {"nobody", "Anything", "free", 11, "The specified user was not found in the domain."},
    };
    for (const auto& c : cases) {
        // A successful call does not have to clear the error, so without this a good row would
        // show the code of the row before it.
        SetLastError(0);
        EXPECT_EQ(TarvexUserDb_SetUserInfo("example.org", c.account, c.property, c.value), c.code ? 0 : 1)
            << c.value;
        EXPECT_EQ(ErrorCode(), c.code) << c.value;
        if (c.code) {
            EXPECT_EQ(ErrorText(), c.text);
        }
    }
    EXPECT_EQ(UserInfo("example.org", "fw", "ForwardTo"), "who@far.net");
}

TEST_F(UserDbTest, ValidateAndVerifyPasswords) {
    AddAccount("bob", 1, "Secret");
    AddAccount("alias", 2, "bob");
    AddAccount("nopass", 1, nullptr);
    // The account name ignores case; the first row below shows that the password does not.
    EXPECT_EQ(TarvexUserDb_ValidateUser("example.org", "BOB", "Secret"), 1);
    struct Case {
        const char* account;
        const char* password;
        int code;
    };
    // Without a stored password the answer is 5, even for an empty password, so "" never logs in
    // to nopass. A wrong password gives 22 and an unknown account 11.
    const Case validate[] = {
        {"bob", "secret", 22}, {"alias", "x", 5}, {"nopass", "", 5}, {"nobody", "x", 11}};
    for (const auto& c : validate) {
        EXPECT_EQ(TarvexUserDb_ValidateUser("example.org", c.account, c.password), 0) << c.account;
        EXPECT_EQ(ErrorCode(), c.code) << c.account;
    }
    // With a matching password in place the alias gets past error 5 and is refused for its type
    // instead, with 21.
    TarvexUserDb_SetUserInfo("example.org", "alias", "Password", "x");
    EXPECT_EQ(TarvexUserDb_ValidateUser("example.org", "alias", "x"), 0);
    EXPECT_EQ(ErrorCode(), 21);

    // Starts at -1 so that the 0 checked below must have been written by the call. The second call
    // shows that the result pointer may be null.
    int result = -1;
    EXPECT_EQ(TarvexUserDb_VerifyUserPassword("example.org", "bob", 1, &result, "Secret", nullptr, nullptr,
                                              nullptr),
              1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TarvexUserDb_VerifyUserPassword("example.org", "bob", 1, nullptr, "Secret", nullptr, nullptr,
                                              nullptr),
              1);
    struct VerifyCase {
        const char* domain;
        const char* account;
        int kind;
        const char* password;
        int code;
    };
    // An unknown domain, an unknown account and an alias all give 25, so the answer does not tell
    // them apart; the alias even has the matching password "x" by now only in the other test, here
    // it has none. The first row has the right password, so its 24 comes from the kind alone.
    const VerifyCase verify[] = {
        {"example.org", "bob", 2, "Secret", 24}, {"example.org", "bob", 1, "secret", 27},
        {"example.org", "alias", 1, "x", 25},    {"example.org", "nobody", 1, "x", 25},
        {"nowhere.org", "bob", 1, "x", 25},      {"example.org", "nopass", 1, "", 26},
    };
    for (const auto& c : verify) {
        EXPECT_EQ(TarvexUserDb_VerifyUserPassword(c.domain, c.account, c.kind, &result, c.password, nullptr,
                                                  nullptr, nullptr),
                  0)
            << c.account << " " << c.kind;
        EXPECT_EQ(ErrorCode(), c.code) << c.account << " " << c.kind;
    }
}

TEST_F(UserDbTest, EnumerationOfAccounts) {
    AddAccount("b", 1, nullptr);
    AddAccount("A", 1, nullptr);
    // Added as b, A but listed as A, b: the list is sorted and not in the order of adding.
    EXPECT_EQ(testing::Users("EXAMPLE.org"), (std::vector<std::string>{"A", "b"}));
    SetLastError(0);
    EXPECT_EQ(testing::Users("nowhere.org"), std::nullopt);
    EXPECT_EQ(ErrorCode(), 0);  // fails without an error of its own
}

TEST_F(UserDbTest, NoNameLeadsOutOfTheBaseDirectory) {
    // The base directory two levels down, so that a way out would show.
    StoreState::ResetForTests(install_.RegistryPath(), install_.Path("mail/box"));
    // Of these only "-" is accepted as a domain, and it accounts for everything below mail/box in
    // the expected list. "../x" would show as mail/x, and "a/../.." would reach mail itself.
    const char* const domains[] = {"..", ".", "../x", "a/../..", "/etc", "..\\x", "x/", ".x", "-"};
    const char* const accounts[] = {"..", ".", "../x", "a/b", "/etc", ".hidden", "x\\..\\..", "-x", "x/"};
    for (const char* domain : domains) {
        // Return values are ignored on purpose, as only what reaches the disk counts. Later calls
        // run even when the add failed, so each export has to refuse the name by itself.
        TarvexUserDb_AddDomain(domain, "d", 0);
        TarvexUserDb_AddUserToDomain(domain, "bob", 1, "d", 0);
        TarvexUserDb_SetUserInfo(domain, "bob", "Password", "p");
    }
    for (const char* account : accounts) {
        TarvexUserDb_AddUserToDomain("example.org", account, 1, "d", 0);
        TarvexUserDb_SetUserInfo("example.org", account, "Password", "p");
        // Removal rewrites the password file, so it builds a path as well.
        TarvexUserDb_RemoveUserFromDomain("example.org", account);
    }
    const fs::path root = install_.Root();
    std::vector<std::string> found;
    // Walks from the install root, two levels above the base directory, so that files outside the
    // base are found too.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        // var holds the registry file, which belongs outside the base directory.
        if (!relative.starts_with("var")) found.push_back(relative);
    }
    // The iterator gives entries in no set order.
    std::sort(found.begin(), found.end());
    const std::vector<std::string> expected{
        "mail", "mail/box", "mail/box/-", "mail/box/-/bob", "mail/box/-/cram-md5.pwd",
    };
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace tarvex
