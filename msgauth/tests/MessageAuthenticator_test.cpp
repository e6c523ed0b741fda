// The header pass-through of a message's authentication: what the session
// writes is the message as received, less the Authentication-Results fields
// that claim this server's name, however they are folded.
#include <gtest/gtest.h>

#include "msgauth/DkimKeyFiles.h"
#include "msgauth/MessageAuthenticator.h"

namespace tarvex {
namespace {

// Plays the session's part with neither check nor sign set, so that only the header pass-through
// shapes the result.
std::vector<std::string> Through(const std::vector<std::string>& lines) {
    MessageAuthOptions options;
    options.serverName = "mx.example.org";
    MessageAuthenticator auth(options);
    std::vector<std::string> written;
    for (const std::string& line : lines) {
        std::vector<std::string> release;
        if (auth.OnLine(line, release))
            written.push_back(line);
        else
            written.insert(written.end(), release.begin(), release.end());
    }
    // Without an empty line the last field is still held here, and only Finish hands it over.
    std::vector<std::string> release;
    MessageAuthVerdict verdict = auth.Finish(release);
    written.insert(written.end(), release.begin(), release.end());
    EXPECT_TRUE(verdict.refusal.empty());
    return written;
}

// The folded claim loses both its lines, the claim of another server stays, and after the empty
// line the same text is body and goes through untouched.
TEST(MessageAuthenticator, DropsOnlyFieldsClaimingOurNameAndKeepsTheRestInOrder) {
    const std::vector<std::string> in = {
        "Authentication-Results: mx.example.org; dkim=pass",
        "From: a@example.com",
        "Authentication-Results:",
        "\tmx.example.org; spf=pass",
        "Authentication-Results: other.example; spf=fail",
        "Subject: folded",
        " subject",
        "",
        "Authentication-Results: mx.example.org; in the body",
        "body",
    };
    const std::vector<std::string> out = {
        "From: a@example.com",
        "Authentication-Results: other.example; spf=fail",
        "Subject: folded",
        " subject",
        "",
        "Authentication-Results: mx.example.org; in the body",
        "body",
    };
    EXPECT_EQ(Through(in), out);
}

// No further field and no empty line ends the To: field, so both of its lines have to come out of
// Finish.
TEST(MessageAuthenticator, AMessageWithoutABodyKeepsItsLastField) {
    EXPECT_EQ(Through({"Subject: x", "To: b@example.com", " c@example.com"}),
              (std::vector<std::string>{"Subject: x", "To: b@example.com", " c@example.com"}));
}

TEST(MessageAuthenticator, AnEndlessHeaderIsNotHeld) {
    MessageAuthOptions options;
    options.serverName = "mx.example.org";
    MessageAuthenticator auth(options);
    // One field folded over 10,000 lines, its end never reached.
    const std::string line = " " + std::string(80, 'x');
    // held is the number of lines taken in but not yet given back, most its highest value in
    // bytes.
    size_t held = 0, written = 0, most = 0;
    for (size_t n = 0; n < 10000; ++n) {
        std::vector<std::string> release;
        if (auth.OnLine(n == 0 ? "X-Filler:" + line : line, release)) {
            ++written;
        } else {
            written += release.size();
            // Every line so far was either written or is held: after 5 lines with none released, 5
            // are held.
            held = n + 1 - written;
        }
        // A line counts 81 bytes and 2 for its CR LF, 83 in all; the 10,000 lines make 830,000
        // bytes, well over the limit of 262,144.
        most = std::max(most, held * (line.size() + 2));
    }
    std::vector<std::string> release;
    auth.Finish(release);
    // Giving up the hold must neither lose nor repeat a line.
    EXPECT_EQ(written + release.size(), 10000u);
    // The bound is 262,144 + 81 + 12 = 262,237 bytes, which leaves room for the line that crosses
    // the limit: 3,159 held lines make 262,197 bytes, one more would be too many.
    EXPECT_LE(most, MessageAuthenticator::kMaxHeldHeader + line.size() + 12);
}

// The key that signs a relayed message: found, none, unusable (the message
// goes unsigned and is taken), or unreadable for a passing fault (the
// client is asked to try again: it must not leave unsigned for it).
TEST(MessageAuthenticator, AnUnreadableKeyDefersTheMessageAndAnUnusableOneLetsItGoUnsigned) {
    std::string error;
    const DkimKey key{"example.org", "sel", DkimKey::Type::kEd25519,
                      DkimKeyFiles::Generate(DkimKey::Type::kEd25519, error)};
    struct Case {
        const char* what;
        DkimKeyAnswer answer;
        bool signedField;
        std::string refusal;
    };
    // The last two cases both have an error and no key; the temporary flag decides between
    // accepting the message unsigned and refusing it for now.
    const Case cases[] = {
        {"a key", {key, "", false}, true, ""},
        {"none", {}, false, ""},
        {"unusable", {std::nullopt, "unknown key type 'dsa'", false}, false, ""},
        {"unreadable",
         {std::nullopt, "key: Input/output error", true},
         false,
         std::string(MessageAuthenticator::kKeyUnreadableReply)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MessageAuthOptions options;
        options.sign = true;
        options.serverName = "mx.example.org";
        options.mailFrom = "ann@example.org";
        std::vector<std::string> asked;
        // Records each domain asked for, so that the number of calls can be checked as well as the
        // answer's effect.
        options.findKey = [&](const std::string& domain) {
            asked.push_back(domain);
            return c.answer;
        };
        MessageAuthenticator auth(options);
        std::vector<std::string> release;
        // What is released does not matter here; only the verdict is examined.
        for (const char* line : {"From: Ann <ann@example.org>", "Subject: x", "", "body"})
            auth.OnLine(line, release);
        const MessageAuthVerdict verdict = auth.Finish(release);
        EXPECT_EQ(verdict.refusal, c.refusal);
        EXPECT_EQ(!verdict.topLines.empty() && verdict.topLines.front().rfind("DKIM-Signature:", 0) == 0,
                  c.signedField);
        // One message asks for the key exactly once, whatever the answer, a passing fault
        // included.
        EXPECT_EQ(asked, std::vector<std::string>{"example.org"});
    }
    // The first ten characters are the reply code, the enhanced code and their spaces; a 4xx code
    // makes the client keep the message and try again.
    EXPECT_EQ(MessageAuthenticator::kKeyUnreadableReply.substr(0, 10), "451 4.3.0 ");
}

}  // namespace
}  // namespace tarvex
