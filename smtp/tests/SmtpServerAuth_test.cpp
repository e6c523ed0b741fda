// STARTTLS and AUTH of the server session without a socket: what is
// offered when, the SASL exchanges of PLAIN, LOGIN and CRAM-MD5 (RFC 2195's
// own example for the digest), failures with their delays and the end after
// three, and the sender rule of a login.
#include <gtest/gtest.h>

#include "smtp/SmtpServerAuth.h"

namespace tarvex {
namespace {

// Knows one account, ann at example.org, with one password, and hands out delays that grow with
// each failure, so that a test can tell how often the session reported one.
class FakeLogins : public SmtpAuthPolicy {
  public:
    bool ResolveLogin(const std::string& user, std::string& domain, std::string& account) override {
        const size_t at = user.find('@');
        account = user.substr(0, at);
        domain = at == std::string::npos ? "example.org" : user.substr(at + 1);
        return !account.empty();
    }
    SmtpLoginCheck VerifyPassword(const std::string& domain, const std::string& account,
                                  const std::string& password) override {
        // Asked before the credentials are looked at, so even a correct password gets no verdict
        // while the store is down.
        if (storeDown) return SmtpLoginCheck::kUnavailable;
        return domain == "example.org" && account == "ann" && password == "s3cret" ? SmtpLoginCheck::kValid
                                                                                   : SmtpLoginCheck::kInvalid;
    }
    // CRAM-MD5 never sends the password, so the session needs the secret itself to compute the
    // digest and compare.
    SmtpLoginCheck GetCramSecret(const std::string& domain, const std::string& account,
                                 std::string& secret) override {
        if (storeDown) return SmtpLoginCheck::kUnavailable;
        if (domain != "example.org" || account != "ann") return SmtpLoginCheck::kInvalid;
        secret = "s3cret";
        return SmtpLoginCheck::kValid;
    }
    // Ignores the login and owns two addresses, so a test can use a sender that is not the login's
    // own name.
    bool OwnsAddress(const std::string&, const std::string&, const std::string& address) override {
        return address == "ann@example.org" || address == "info@example.org";
    }
    // The result is the delay in milliseconds: 1000 for the first failure, 2000 for the second,
    // and so on until a success sets the count back to 0.
    uint32_t NoteLoginFailure(const std::string&) override { return ++failures * 1000; }
    void NoteLoginSuccess(const std::string&) override { failures = 0; }
    uint32_t failures = 0;
    bool storeDown = false;  // every check: the store cannot answer now
};

// Builds the command as if already parsed; the argument is what follows "AUTH " on the line.
SmtpCommand Auth(std::string argument) {
    return {kSmtpAuth, std::move(argument)};
}

class ServerAuthTest : public ::testing::Test {
  protected:
    // Going by the results below, the four settings in order permit STARTTLS, demand a login
    // before MAIL, permit CRAM-MD5 without TLS, and bind the sender to the addresses of the login.
    SmtpServerAuth Make(SmtpAuthSettings settings = {true, false, false, true}, bool tls = true) {
        SmtpServerAuth auth(logins_, settings, "mx.example.org", "192.0.2.7");
        // The text given here comes back in brackets from ReceivedProtocol.
        if (tls) auth.OnTlsStarted("TLSv1.3 TLS_AES_256_GCM_SHA384");
        return auth;
    }
    FakeLogins logins_;
};

// The password is the key and comes first; the challenge, angle brackets included, is the text.
// The result is hexadecimal in lower case.
TEST(CramMd5, DigestOfRfc2195) {
    EXPECT_EQ(CramMd5Digest("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "b913a602c7eda7a495b4e6e7334d3890");
}

TEST(Base64, StrictDecoding) {
    std::string out;
    EXPECT_TRUE(DecodeBase64("AGFubgBzM2NyZXQ=", out));
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end: 1 + 3 + 1 + 6 = 11.
    EXPECT_EQ(out, std::string("\0ann\0s3cret", 11));
    // In order: missing padding, padding in the middle, a character outside the alphabet, and
    // padding at the start.
    for (const char* bad : {"AGFubgBzM2NyZXQ", "AG=ubgBz", "AGF!bgBz", "=AAA"})
        EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
}

// What EHLO lists depends on the settings and on whether TLS is running. Once it is, STARTTLS
// disappears and the password mechanisms appear.
TEST_F(ServerAuthTest, WhatIsOfferedWhen) {
    struct Case {
        SmtpAuthSettings settings;
        bool tls;
        std::vector<std::string> keywords;
    };
    const Case cases[] = {
        {{true, false, false, true}, false, {"STARTTLS"}},
        {{true, false, false, true}, true, {"AUTH PLAIN LOGIN CRAM-MD5"}},
        {{true, false, true, true}, false, {"STARTTLS", "AUTH CRAM-MD5"}},
        {{false, false, false, true}, false, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Make(c.settings, c.tls).EhloKeywords(), c.keywords);
    // Before TLS a password mechanism is refused as needing encryption.
    SmtpServerAuth plain = Make({true, false, false, true}, false);
    EXPECT_EQ(plain.OnAuth(Auth("PLAIN AGFubgBzM2NyZXQ="), false).reply.substr(0, 10), "538 5.7.11");
    // STARTTLS takes no argument, so any text after it is a syntax error.
    EXPECT_EQ(plain.OnStartTls({kSmtpStartTls, "now"}, false).reply.substr(0, 3), "501");
    // The session does not start TLS itself; the flag asks its caller to do so.
    EXPECT_TRUE(plain.OnStartTls({kSmtpStartTls, ""}, false).startTls);
    // With TLS already running, a second STARTTLS is out of sequence.
    EXPECT_EQ(Make().OnStartTls({kSmtpStartTls, ""}, false).reply.substr(0, 3), "503");
}

// Each case is a whole exchange with a new session. Only the beginning of each reply is compared,
// so the wording after the codes is free to change.
TEST_F(ServerAuthTest, SaslExchanges) {
    struct Step {
        const char* send;  // the AUTH argument first, then the lines
        const char* reply;
    };
    // A first response sent along with AUTH saves one round: PLAIN then needs no further line and
    // LOGIN asks only for the password. Mechanism names are accepted in lower case, and "*"
    // cancels the exchange.
    const std::vector<std::vector<Step>> cases = {
        {{"PLAIN AGFubgBzM2NyZXQ=", "235 2.7.0"}},
        {{"plain", "334 "}, {"AGFubgBzM2NyZXQ=", "235 2.7.0"}},
        {{"LOGIN", "334 VXNlcm5hbWU6"},
         {"YW5uQGV4YW1wbGUub3Jn", "334 UGFzc3dvcmQ6"},
         {"czNjcmV0", "235 2.7.0"}},
        {{"LOGIN YW5u", "334 UGFzc3dvcmQ6"}, {"czNjcmV0", "235 2.7.0"}},
        {{"PLAIN Ym9iAGFubgBzM2NyZXQ=", "535 5.7.8"}},  // acting for another user
        {{"PLAIN AGFubgB3cm9uZw==", "535 5.7.8"}},      // a wrong password
        {{"PLAIN not-base64", "501 5.5.2"}},
        {{"LOGIN", "334 VXNlcm5hbWU6"}, {"*", "501 5.0.0"}},
        {{"GSSAPI", "504 5.5.4"}},
    };
    for (const auto& steps : cases) {
        SmtpServerAuth auth = Make();
        std::string reply = auth.OnAuth(Auth(steps[0].send), false).reply;
        EXPECT_EQ(reply.substr(0, std::string(steps[0].reply).size()), steps[0].reply) << steps[0].send;
        for (size_t i = 1; i < steps.size(); ++i) {
            // Each further line is valid only while the exchange is open, so this stops the case
            // as soon as the session has ended it early.
            ASSERT_TRUE(auth.InExchange()) << steps[0].send;
            reply = auth.OnExchangeLine(steps[i].send).reply;
            EXPECT_EQ(reply.substr(0, std::string(steps[i].reply).size()), steps[i].reply) << steps[i].send;
        }
        EXPECT_FALSE(auth.InExchange());
        // After the loop reply holds the last answer, and the session may count as logged in only
        // if that was a 235.
        EXPECT_EQ(auth.IsAuthenticated(), reply.starts_with("235")) << steps[0].send;
    }
}

TEST_F(ServerAuthTest, CramMd5AnswersTheChallengeSent) {
    SmtpServerAuth auth = Make();
    const std::string reply = auth.OnAuth(Auth("CRAM-MD5"), false).reply;
    ASSERT_EQ(reply.substr(0, 4), "334 ");
    std::string challenge;
    // The challenge is the base64 text after "334 ", so decoding starts at index 4.
    ASSERT_TRUE(DecodeBase64(reply.substr(4), challenge));
    EXPECT_TRUE(challenge.starts_with("<") && challenge.ends_with("@mx.example.org>")) << challenge;
    // The answer is the user name, a space and the digest, encoded together. The digest is taken
    // over the decoded challenge, not over its base64 form.
    const std::string answer = EncodeBase64("ann " + CramMd5Digest("s3cret", challenge));
    EXPECT_EQ(auth.OnExchangeLine(answer).reply.substr(0, 3), "235");
    // The user gave only "ann"; the login is reported with the domain that ResolveLogin supplied.
    EXPECT_EQ(auth.GetLogin(), "ann@example.org");
    // A second login in the session is out of sequence.
    EXPECT_EQ(auth.OnAuth(Auth("PLAIN AGFubgBzM2NyZXQ="), false).reply.substr(0, 3), "503");
}

// The delays come from the policy, while the third failure in one session sets hangUp.
TEST_F(ServerAuthTest, FailuresAreDelayedAndTheThirdEndsTheSession) {
    SmtpServerAuth auth = Make();
    for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
        const auto outcome = auth.OnAuth(Auth("PLAIN AGFubgB3cm9uZw=="), false);
        EXPECT_EQ(outcome.delayMs, attempt * 1000);
        EXPECT_EQ(outcome.hangUp, attempt == 3);
        // One line is logged per failure, and it must not contain the credentials, neither as sent
        // nor in plain form.
        ASSERT_EQ(outcome.log.size(), 1u);
        EXPECT_EQ(outcome.log[0].find("wrong"), std::string::npos);
        EXPECT_EQ(outcome.log[0].find("AGFubgB3cm9uZw=="), std::string::npos);
    }
}

TEST_F(ServerAuthTest, AStoreThatCannotAnswerIsATemporaryFailureNotAWrongPassword) {
    logins_.storeDown = true;
    SmtpServerAuth auth = Make();
    // Four rounds of two mechanisms give eight refusals, well past the three at which wrong
    // passwords end a session.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // PLAIN with its initial response, then CRAM-MD5 answered.
        SmtpServerAuth::Outcome plain = auth.OnAuth(Auth("PLAIN AGFubgBzM2NyZXQ="), false);
        EXPECT_EQ(plain.reply.substr(0, 9), "454 4.7.0");
        EXPECT_EQ(plain.delayMs, 0u);
        EXPECT_FALSE(plain.hangUp);
        // The challenge is still sent, because the user is unknown until the answer comes and the
        // store is only needed then.
        ASSERT_EQ(auth.OnAuth(Auth("CRAM-MD5"), false).reply.substr(0, 3), "334");
        EXPECT_EQ(
            auth.OnExchangeLine(EncodeBase64("ann 00112233445566778899aabbccddeeff")).reply.substr(0, 9),
            "454 4.7.0");
    }
    // A store that cannot answer must not be held against the user, so no failure was noted.
    EXPECT_EQ(logins_.failures, 0u);
    EXPECT_FALSE(auth.IsAuthenticated());
    logins_.storeDown = false;
    // The same session can still log in once the store is back.
    EXPECT_EQ(auth.OnAuth(Auth("PLAIN AGFubgBzM2NyZXQ="), false).reply.substr(0, 3), "235");
}

// CheckMail returns the refusal to send, or nothing when the sender is allowed.
TEST_F(ServerAuthTest, MailRules) {
    SmtpServerAuth submission = Make({true, true, false, true});
    EXPECT_EQ(submission.CheckMail("ann@example.org").value_or(""), "530 5.7.0 Authentication required");
    submission.OnAuth(Auth("PLAIN AGFubgBzM2NyZXQ="), false);
    // The address differs from the login, but the policy says that ann owns it.
    EXPECT_FALSE(submission.CheckMail("info@example.org"));
    EXPECT_FALSE(submission.CheckMail(""));  // the null reverse-path
    EXPECT_EQ(submission.CheckMail("bob@example.org").value_or(""),
              "553 5.7.1 Sender address not owned by user");
    // With the last setting off, a login may use any sender, bob included.
    SmtpServerAuth anySender = Make({true, true, false, false});
    anySender.OnAuth(Auth("PLAIN AGFubgBzM2NyZXQ="), false);
    EXPECT_FALSE(anySender.CheckMail("bob@example.org"));
    EXPECT_EQ(anySender.ReceivedProtocol(), "ESMTPSA (TLSv1.3 TLS_AES_256_GCM_SHA384)");
    // The trailing A appears only after a login and the S only under TLS; without either the name
    // is plain "SMTP".
    EXPECT_EQ(Make().ReceivedProtocol(), "ESMTPS (TLSv1.3 TLS_AES_256_GCM_SHA384)");
    EXPECT_EQ(Make({}, false).ReceivedProtocol(), "SMTP");
}

}  // namespace
}  // namespace tarvex
