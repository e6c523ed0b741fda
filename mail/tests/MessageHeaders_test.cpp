// Header fields, the loop-check count, dates and identifiers.
#include "mail/MessageHeaders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace tarvex {
namespace {

// Sets TZ for one test and restores it afterwards.
class ZoneScope {
  public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. tzset then makes the C library take up the new zone.
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old, hadZone_ = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Scopes may be nested: the inner one ends first and puts back the zone of the outer one.
    ~ZoneScope() {
        if (hadZone_)
            ::setenv("TZ", saved_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::string saved_;
    // Tells a TZ that was set but empty from one that was not set at all; saved_ is empty in both
    // cases.
    bool hadZone_ = false;
};

TEST(MessageHeaders, FoldedFieldIsOneEntryWithItsLineBreak) {
    std::string body = "Subject: one\r\n\ttwo\r\nFrom: a@b\r\n  c\r\nTo: x\r\n\r\nSubject: not a header\r\n";
    // The block is cut at the empty line first, so the Subject in the body is never split into
    // fields.
    auto fields = SplitHeaderFields(std::string_view(body).substr(0, HeaderBlockLength(body)));
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0], "Subject: one\r\n\ttwo");
    EXPECT_EQ(fields[1], "From: a@b\r\n  c");
    EXPECT_EQ(fields[2], "To: x");
}

TEST(MessageHeaders, BlockWithoutEmptyLineIsTheWholeText) {
    std::string body = "A: 1\r\nB: 2\r\nno colon line";
    EXPECT_EQ(HeaderBlockLength(body), body.size());
    EXPECT_EQ(SplitHeaderFields(body), (std::vector<std::string>{"A: 1", "B: 2", "no colon line"}));
    // A text that opens with an empty line has no header, however many empty lines follow.
    EXPECT_EQ(HeaderBlockLength("\r\nBody starts at once\r\n\r\n"), 0u);
}

TEST(MessageHeaders, OwnTraceFields) {
    struct Case {
        const char* field;
        bool own;
    } cases[] = {
        {"Received: by example.org from client(1.2.3.4)\r\n  with SMTP; date", true},
        {"RECEIVED:   \tBY   EXAMPLE.ORG from x", true},
        {"Received: by example.org\r\n  with SMTP; date", true},  // no client name: the host ends the line
        {"Received: from client by example.org", false},          // by must be the first word
        {"Received: by example.org.other from x", false},
        {"Received: by other.org from x", false},
        {"Received:", false},
        {"X-Received: by example.org", false},
    };
    // Letter case and the blanks after the colon do not matter, but the host must match as a whole
    // word.
    for (const Case& c : cases) EXPECT_EQ(IsOwnTraceField(c.field, "example.org"), c.own) << c.field;
}

TEST(MessageHeaders, DateJustAfterNewYearMidnightOneHourAheadOfUtc) {
    ZoneScope zone("CET-1");
    // 2027-01-01 00:05:00 +0100 is 2026-12-31 23:05:00 UTC.
    time_t when = 1798758300;
    // 23:05 plus one hour crosses midnight, so day, month, year and weekday all have to come from
    // local time.
    EXPECT_EQ(FormatHeaderDate(when, when), "Fri, 01 Jan 2027 00:05:00 +0100");
    // In a POSIX zone string a positive number means west of UTC: 23:05 less five hours is 18:05.
    ZoneScope west("XST5");
    EXPECT_EQ(FormatHeaderDate(when, when), "Thu, 31 Dec 2026 18:05:00 -0500");
}

TEST(MessageHeaders, SeparatorDateIsTwentyFourCharacters) {
    ZoneScope zone("UTC0");
    EXPECT_EQ(FormatSeparatorDate(1796898136), "Thu Dec 10 10:22:16 2026");
    // A one-digit day is padded with a blank, which keeps the length at 24.
    EXPECT_EQ(FormatSeparatorDate(1796120536), "Tue Dec  1 10:22:16 2026");
}

TEST(MessageHeaders, MessageIdAndTraceLine) {
    EXPECT_EQ(FormatMessageId(0x1a2b, 0x5f000000, "example.org"), "<00001a2b.5f000000@example.org>");
    EXPECT_EQ(BuildReceivedLine("client.net", "10.0.0.1", "mx.example.org", "DATE"),
              "Received: by mx.example.org from client.net(10.0.0.1)\r\n  with SMTP; DATE");
    // Empty names drop their words and the brackets, but the folded second line stays.
    EXPECT_EQ(BuildReceivedLine("", "", "", "DATE"), "Received:\r\n  with SMTP; DATE");
    EXPECT_TRUE(std::regex_match(
        FormatHeaderDate(std::time(nullptr), std::time(nullptr)),
        std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}")));
}

}  // namespace
}  // namespace tarvex
