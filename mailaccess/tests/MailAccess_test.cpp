// The siblings' pure parts: user name forms, the password file's lines,
// the login dictionary's protocol (against a stand-in for the store), how
// Dovecot's lines are classed, and the TLS listeners of the configuration.  Logins against a real store and
// Dovecot itself are in the end-to-end tests (tests/e2e/mailaccess).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mailaccess/DovecotConfig.h"
#include "mailaccess/DovecotLog.h"
#include "mailaccess/LoginAccounts.h"
#include "mailaccess/LoginDict.h"
#include "mailaccess/StoreLoginBackend.h"
#include "userdb/StoreState.h"
#include "userdb/TarvexDb.h"

namespace tarvex {
namespace {

// The second argument of SplitLoginName is the primary domain, which a name without '@' takes. An
// empty account or an empty domain after the split gives nullopt, so "@example.org" does not fall
// back to the primary domain.
TEST(LoginNameTest, AccountAtDomainOrAloneForThePrimaryDomain) {
    using Split = std::optional<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        Split expected;
    } cases[] = {
        {"ann@example.org", std::pair{"ann", "example.org"}},
        {"ann", std::pair{"ann", "primary.test"}},
        // The last '@' separates: an account name holds no '@' of its own.
        {"a@b@example.org", std::pair{"a@b", "example.org"}},
        {"", std::nullopt},
        {"@example.org", std::nullopt},
        {"ann@", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitLoginName(c.name, "primary.test"), c.expected) << c.name;
    // With no primary domain set, a bare name has nothing to complete it and is refused like a
    // malformed one.
    EXPECT_EQ(SplitLoginName("ann", ""), std::nullopt);
}

TEST(PasswordFileTest, FindsTheAccountsLineOnlyAndTellsAFileThatCannotBeRead) {
    // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tarvex-mailaccess-test-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string path = dir + "/cram-md5.pwd";
    // A line is account, tab, password, CR LF. In "Ann\tp\tw" just the first tab separates, so the
    // password is "p\tw"; "bob\t" is an entry with an empty password, while "broken line" has no
    // tab and is no entry at all. Binary mode keeps the line ends exactly as written here.
    std::ofstream(path, std::ios::binary) << "root\tpw one\r\nAnn\tp\tw\r\nbob\t\r\nbroken line\r\nlast\tx";
    // The results keep three situations apart: an entry that exists, even with an empty password,
    // is kFound; no entry or no file is kUnknown; and a path that exists but cannot be read is
    // kStoreFailure. The "/below" row runs through a regular file as if it were a directory, which
    // the system reports differently from a missing file.
    const struct {
        std::string path;
        const char* account;
        LoginLookup expected;
        const char* password;
    } cases[] = {
        {path, "root", LoginLookup::kFound, "pw one"},
        {path, "ann", LoginLookup::kFound, "p\tw"},  // names without regard to case
        {path, "bob", LoginLookup::kFound, ""},
        {path, "last", LoginLookup::kFound, "x"},  // no line end after the last line
        {path, "ro", LoginLookup::kUnknown, ""},
        {path, "broken line", LoginLookup::kUnknown, ""},
        // A domain whose accounts have no password has no file.
        {dir + "/missing", "root", LoginLookup::kUnknown, ""},
        // A file that is there but cannot be read (EISDIR here; EACCES,
        // EMFILE, EIO alike) says nothing of the password.
        {dir, "root", LoginLookup::kStoreFailure, ""},
        {path + "/below", "root", LoginLookup::kStoreFailure, ""},
    };
    for (const auto& c : cases) {
        // A fresh string for each row, so the rows that find nothing also show that no password
        // was left in it.
        std::string password;
        EXPECT_EQ(ReadPasswordFileEntry(c.path, c.account, password), c.expected)
            << c.path << " " << c.account;
        EXPECT_EQ(password, c.password) << c.account;
    }
    std::filesystem::remove_all(dir);
}

// The store's side of the logins, against a scratch store with the primary
// domain example.org and its user ann.
class StoreLoginTest : public ::testing::Test {
  protected:
    // The scratch store has to be in place before the first property or user call, and the domain
    // before its user, the user before the password. A failed ASSERT here makes GoogleTest skip
    // the test body but still run TearDown.
    void SetUp() override {
        char pattern[] = "/tmp/tarvex-mailaccess-store-XXXXXX";
        // The closing slash belongs to dir_, since file names such as "registry.db" and
        // "example.org/cram-md5.pwd" are appended to it directly.
        dir_ = std::string(::mkdtemp(pattern)) + "/";
        StoreState::ResetForTests(dir_ + "registry.db", dir_);
        TarvexDb_SetStringProperty("SmtpReceiver", "SmtpHostName", "example.org");
        ASSERT_TRUE(TarvexUserDb_AddDomain("example.org", "Primary", 0));
        ASSERT_TRUE(TarvexUserDb_AddUserToDomain("example.org", "ann", TarvexUserType_User, "Ann", 0));
        ASSERT_TRUE(TarvexUserDb_SetUserInfo("example.org", "ann", "Password", "Ann-Secret-1"));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Builds a new backend for each lookup, so a result depends on the store and the files as they
    // are at that moment, not on an earlier call. The answer stays in answer_ for tests that look
    // at the failure text.
    LoginLookup Lookup(const char* mechanism, const char* user) {
        StoreLoginBackend backend(1000, 1000, dir_);
        answer_.clear();
        const LoginLookup found = backend.Lookup(mechanism, user, answer_);
        // A found user must come with the password set in SetUp, whichever mechanism asked. EXPECT
        // is used because the ASSERT macros return without a value and cannot stand in a function
        // that returns one.
        if (found == LoginLookup::kFound)
            EXPECT_NE(answer_.find("{PLAIN}Ann-Secret-1"), std::string::npos) << answer_;
        return found;
    }

    std::string dir_;
    std::string answer_;
};

TEST_F(StoreLoginTest, AStoreOrPasswordFileThatCannotAnswerIsAFailureNotAnUnknownUser) {
    for (const char* mechanism : {"PLAIN", "CRAM-MD5"}) {
        EXPECT_EQ(Lookup(mechanism, "ann"), LoginLookup::kFound) << mechanism;
        // The full address in other letter case has to reach the same account as the bare name.
        EXPECT_EQ(Lookup(mechanism, "Ann@Example.org"), LoginLookup::kFound) << mechanism;
        EXPECT_EQ(Lookup(mechanism, "bob"), LoginLookup::kUnknown) << mechanism;
    }
    // The password file in the way of reading: a passing fault for the
    // mechanisms that read it, none for those that ask the store.
    const std::string file = dir_ + "example.org/cram-md5.pwd";
    // Without the file the account counts as one that has no password for these mechanisms:
    // unknown, not a failure.
    std::filesystem::remove(file);
    EXPECT_EQ(Lookup("APOP", "ann"), LoginLookup::kUnknown);
    // A directory under the file's name makes reading fail with EISDIR even when the tests run as
    // root, where removed permission bits would not stop the read.
    std::filesystem::create_directory(file);
    EXPECT_EQ(Lookup("CRAM-MD5", "ann"), LoginLookup::kStoreFailure);
    // The answer carries the path and the system's error text, which the login dictionary can pass
    // on as its failure reply.
    EXPECT_EQ(answer_, "Cannot read " + file + ": Is a directory.");
    EXPECT_EQ(Lookup("APOP", "ann@example.org"), LoginLookup::kStoreFailure);
    EXPECT_EQ(Lookup("PLAIN", "ann"), LoginLookup::kFound);
    // A store that cannot be opened: the primary domain of a bare name is
    // not known either.
    StoreState::ResetForTests("/proc/self/no-such-registry.db", dir_);
    // Even "bob", unknown while the store worked, must now be a failure: a store that cannot be
    // opened cannot say that a user does not exist.
    for (const char* mechanism : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        for (const char* user : {"ann", "ann@example.org", "bob"})
            EXPECT_EQ(Lookup(mechanism, user), LoginLookup::kStoreFailure) << mechanism << " " << user;
    }
}

// Answers "root" (any mechanism), fails for "busy", knows nobody else;
// registrations of 10.0.0.99 fail.
class FakeBackend : public LoginBackend {
  public:
    LoginLookup Lookup(std::string_view mechanism, std::string_view user, std::string& json) override {
        // Recorded before any answer is chosen, so a test can tell a key refused by the connection
        // from one the backend did not know.
        lookups.push_back(std::string(mechanism) + " " + std::string(user));
        // Leaves json empty, which makes the connection reply with its general text "The store
        // cannot be read."
        if (user == "busy") return LoginLookup::kStoreFailure;
        // Puts its own reason into json. The tab in it shows that the connection escapes failure
        // texts before sending them.
        if (user == "unreadable") {
            json = "Cannot read /r/cram-md5.pwd:\tI/O error.";
            return LoginLookup::kStoreFailure;
        }
        // The second name is the unescaped form of "r\001too\001n", so it is found only if the
        // connection undid the escapes before asking.
        if (user != "root" && user != "r\too\n") return LoginLookup::kUnknown;
        json = "{\"password\":\"{PLAIN}pw\"}";
        return LoginLookup::kFound;
    }
    bool Register(const std::string& address) override {
        // The address is noted even when the registration then fails, so the tests see attempts as
        // well as successes.
        registered.push_back(address);
        return address != "10.0.0.99";
    }
    std::vector<std::string> lookups;
    std::vector<std::string> registered;
};

// The handshake every accepted connection opens with. The malformed cases below vary it: H2 in
// place of H3, 1 as the third field, or a line cut after the second field are each refused.
constexpr std::string_view kHello = "H3\t2\t0\t\tlogins";

TEST(LoginDictTest, LookupsAndRegistrationsOfOneConnection) {
    FakeBackend backend;
    LoginDictConnection connection(backend);
    const struct {
        std::string_view line;
        std::string_view reply;
    } steps[] = {
        {kHello, ""},
        {"Lshared/passdb/PLAIN/root\troot", "O{\"password\":\"{PLAIN}pw\"}\n"},
        {"Lshared/passdb/CRAM-MD5/ann@example.org\tann@example.org", "N\n"},
        {"Lshared/passdb/PLAIN/busy", "FThe store cannot be read.\n"},
        {"Lshared/passdb/APOP/unreadable", "FCannot read /r/cram-md5.pwd:\001tI/O error.\n"},
        // Escaped by Dovecot: the user name holds a tab and a line break.
        {"Lshared/passdb/APOP/r\001too\001n", "O{\"password\":\"{PLAIN}pw\"}\n"},
        {"Lshared/passdb/PLAIN", "N\n"},
        {"Lshared/passdb//root", "N\n"},
        {"Lpriv/passdb/PLAIN/root", "N\n"},
        // A login's registration; an IPv4 client on an IPv6 socket too.
        {"B1\troot", ""},
        {"S1\tshared/last-login/::ffff:10.0.0.1\t1799102458", ""},
        {"S1\tshared/last-login/2001:db8::1\t1799102458", ""},
        {"S1\tshared/last-login/10.0.0.2 x\t1799102458", ""},
        {"S1\tshared/other/10.0.0.3\t1", ""},
        {"C1", "O1\n"},
        {"B2", ""},
        {"S2\tshared/last-login/10.0.0.4\t1", ""},
        {"R2", ""},
        {"B3", ""},
        {"S3\tshared/last-login/10.0.0.99\t1", ""},
        {"C3", "F3\tCannot register the address 10.0.0.99 for relaying in the store.\n"},
    };
    for (const auto& step : steps) {
        std::string reply;
        // True means the connection goes on. A failed lookup or a failed commit is an ordinary
        // reply and does not end it.
        EXPECT_TRUE(connection.HandleLine(step.line, reply)) << step.line;
        EXPECT_EQ(reply, step.reply) << step.line;
    }
    // Eight L lines were sent but five lookups arrived: the keys without a user, with an empty
    // mechanism or outside "shared/" were answered N without asking the backend.
    EXPECT_EQ(backend.lookups, (std::vector<std::string>{"PLAIN root", "CRAM-MD5 ann@example.org",
                                                         "PLAIN busy", "APOP unreadable", "APOP r\too\n"}));
    EXPECT_EQ(backend.registered, (std::vector<std::string>{"10.0.0.1", "10.0.0.99"}));
}

TEST(LoginDictTest, MalformedOrOutOfOrderLinesEndTheConnection) {
    // Covers a missing or wrong handshake, unknown commands, broken escapes, and transactions that
    // are not open, opened twice or already committed. The row with length 27 counts the 25
    // characters up to "root", the NUL and the x, because a plain literal would end at the NUL. In
    // the last row \001 followed by 0 is the escaped form of NUL, refused as well.
    const struct {
        std::vector<std::string_view> before;  // accepted first
        std::string_view line;
    } cases[] = {
        {{}, "Lshared/passdb/PLAIN/root"},
        {{}, "H2\t2\t0\t\tlogins"},
        {{}, "H3\t2\t1\t\tlogins"},  // values other than strings
        {{}, "H3\t2"},
        {{}, ""},
        {{kHello}, "Ishared/passdb/"},
        {{kHello}, "D1"},
        {{kHello}, "Lshared/passdb/PLAIN/ro\001x"},
        {{kHello}, "Lshared/passdb/PLAIN/root\001"},
        {{kHello}, "S1\tshared/last-login/10.0.0.1\t1"},
        {{kHello}, "C1"},
        {{kHello}, "R1"},
        {{kHello}, "B"},
        {{kHello, "B1"}, "B1"},
        {{kHello, "B1"}, "S1\tshared/last-login/10.0.0.1"},
        {{kHello, "B1", "C1"}, "C1"},
        {{kHello}, std::string_view("Lshared/passdb/PLAIN/root\0x", 27)},
        {{kHello}, "Lshared/passdb/PLAIN/root\0010x"},
    };
    for (const auto& c : cases) {
        // Each row needs its own connection, since the handshake and open transactions are state
        // that would carry over.
        FakeBackend backend;
        LoginDictConnection connection(backend);
        std::string reply;
        for (const auto line : c.before) ASSERT_TRUE(connection.HandleLine(line, reply)) << line;
        EXPECT_FALSE(connection.HandleLine(c.line, reply)) << c.line;
        EXPECT_TRUE(backend.registered.empty()) << c.line;
    }
    FakeBackend backend;
    LoginDictConnection connection(backend);
    std::string reply;
    ASSERT_TRUE(connection.HandleLine(kHello, reply));
    // 21 is the length of "Lshared/passdb/PLAIN/", so this line is exactly kMaxLine characters and
    // must pass; one more ends the connection.
    const std::string longest =
        "Lshared/passdb/PLAIN/" + std::string(LoginDictConnection::kMaxLine - 21, 'a');
    EXPECT_TRUE(connection.HandleLine(longest, reply));
    EXPECT_FALSE(connection.HandleLine(longest + "a", reply));
}

TEST(LoginDictTest, JsonStringsEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(JsonString("pw"), "\"pw\"");
    EXPECT_EQ(JsonString("a\"b\\c\td\001\xc3\xa9"), "\"a\\\"b\\\\c\\u0009d\\u0001\xc3\xa9\"");
}

TEST(DovecotLogTest, LinesAreClassedByDovecotsLevel) {
    // The level word may follow a program prefix or open the line. Error and Fatal share a class
    // but differ in level, 1 against 0. A line without a known level word falls back to Trace and
    // 2; "Errors:" is not taken for "Error:".
    const struct {
        const char* line;
        MxLogClass logClass;
        int level;
    } cases[] = {
        {"imap-login: Info: Login: user=<root@localhost>, method=PLAIN", MxLogClass::Trace, 2},
        {"imap(root@localhost)<7><abc>: Error: open(x) failed: Permission denied", MxLogClass::Error, 1},
        {"master: Warning: Killed with signal 15", MxLogClass::Warning, 1},
        {"Fatal: Failed to start listeners", MxLogClass::Error, 0},
        {"doveconf: Fatal: Error in configuration file", MxLogClass::Error, 0},
        {"something else: Errors: none", MxLogClass::Trace, 2},
    };
    for (const auto& c : cases) {
        MxLogClass logClass;
        // No row expects -1, so a level that was not set shows up as a mismatch.
        int level = -1;
        ClassifyDovecotLine(c.line, logClass, level);
        EXPECT_EQ(logClass, c.logClass) << c.line;
        EXPECT_EQ(level, c.level) << c.line;
    }
}

TEST(DovecotConfigTest, ImplicitTlsListensOnlyWithACertificate) {
    // The TLS port is set from the start but no certificate is, so the first rendering shows that
    // the port alone does not open the listener.
    DovecotSettings settings;
    settings.protocol = MailProtocol::kPop3;
    settings.plainPort = 2110;
    settings.tlsPort = 2995;
    std::string text = RenderDovecotConfig(settings);
    EXPECT_NE(text.find("ssl = no\n"), std::string::npos);
    // Port 0 is how Dovecot turns a listener off; leaving the block out would keep Dovecot's
    // default pop3s port.
    EXPECT_NE(text.find("inet_listener pop3s {\n    port = 0\n"), std::string::npos);
    EXPECT_NE(text.find("inet_listener pop3 {\n    port = 2110\n"), std::string::npos);
    EXPECT_NE(text.find("auth_mechanisms = plain login cram-md5 apop\n"), std::string::npos);

    settings.certificateFile = "/r/var/tls/cert.pem";
    settings.keyFile = "/r/var/tls/key.pem";
    text = RenderDovecotConfig(settings);
    // The "<" makes Dovecot read the value from the named file instead of taking the path itself
    // as the value.
    EXPECT_NE(text.find("ssl = yes\nssl_cert = </r/var/tls/cert.pem\nssl_key = </r/var/tls/key.pem\n"),
              std::string::npos);
    EXPECT_NE(text.find("inet_listener pop3s {\n    port = 2995\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
