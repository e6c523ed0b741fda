// The siblings' pure parts: user name forms, the password file's lines,
// how Dovecot's lines are classed, and the TLS listeners of the
// configuration.  Logins against a real store and Dovecot itself are in
// the end-to-end tests (tests/e2e/mailaccess).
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

namespace tarvex {
namespace {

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
    EXPECT_EQ(SplitLoginName("ann", ""), std::nullopt);
}

TEST(PasswordFileTest, FindsTheAccountsLineOnly) {
    char pattern[] = "/tmp/tarvex-mailaccess-test-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string path = dir + "/cram-md5.pwd";
    std::ofstream(path, std::ios::binary) << "root\tpw one\r\nAnn\tp\tw\r\nbob\t\r\nbroken line\r\n";
    EXPECT_EQ(ReadPasswordFileEntry(path, "root"), "pw one");
    EXPECT_EQ(ReadPasswordFileEntry(path, "ann"), "p\tw");  // names without regard to case
    EXPECT_EQ(ReadPasswordFileEntry(path, "bob"), "");
    EXPECT_EQ(ReadPasswordFileEntry(path, "ro"), std::nullopt);
    EXPECT_EQ(ReadPasswordFileEntry(path, "broken line"), std::nullopt);
    EXPECT_EQ(ReadPasswordFileEntry(dir + "/missing", "root"), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(DovecotLogTest, LinesAreClassedByDovecotsLevel) {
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
        int level = -1;
        ClassifyDovecotLine(c.line, logClass, level);
        EXPECT_EQ(logClass, c.logClass) << c.line;
        EXPECT_EQ(level, c.level) << c.line;
    }
}

TEST(DovecotConfigTest, ImplicitTlsListensOnlyWithACertificate) {
    DovecotSettings settings;
    settings.protocol = MailProtocol::kPop3;
    settings.plainPort = 2110;
    settings.tlsPort = 2995;
    std::string text = RenderDovecotConfig(settings);
    EXPECT_NE(text.find("ssl = no\n"), std::string::npos);
    EXPECT_NE(text.find("inet_listener pop3s {\n    port = 0\n"), std::string::npos);
    EXPECT_NE(text.find("inet_listener pop3 {\n    port = 2110\n"), std::string::npos);
    EXPECT_NE(text.find("auth_mechanisms = plain login cram-md5 apop\n"), std::string::npos);

    settings.certificateFile = "/r/var/tls/cert.pem";
    settings.keyFile = "/r/var/tls/key.pem";
    text = RenderDovecotConfig(settings);
    EXPECT_NE(text.find("ssl = yes\nssl_cert = </r/var/tls/cert.pem\nssl_key = </r/var/tls/key.pem\n"),
              std::string::npos);
    EXPECT_NE(text.find("inet_listener pop3s {\n    port = 2995\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
