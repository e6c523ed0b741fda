// The header pass-through of a message's authentication: what the session
// writes is the message as received, less the Authentication-Results fields
// that claim this server's name, however they are folded.
#include <gtest/gtest.h>

#include "msgauth/MessageAuthenticator.h"

namespace tarvex {
namespace {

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
    std::vector<std::string> release;
    MessageAuthVerdict verdict = auth.Finish(release);
    written.insert(written.end(), release.begin(), release.end());
    EXPECT_TRUE(verdict.refusal.empty());
    return written;
}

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
    size_t held = 0, written = 0, most = 0;
    for (size_t n = 0; n < 10000; ++n) {
        std::vector<std::string> release;
        if (auth.OnLine(n == 0 ? "X-Filler:" + line : line, release)) {
            ++written;
        } else {
            written += release.size();
            held = n + 1 - written;
        }
        most = std::max(most, held * (line.size() + 2));
    }
    std::vector<std::string> release;
    auth.Finish(release);
    EXPECT_EQ(written + release.size(), 10000u);
    EXPECT_LE(most, MessageAuthenticator::kMaxHeldHeader + line.size() + 12);
}

}  // namespace
}  // namespace tarvex
