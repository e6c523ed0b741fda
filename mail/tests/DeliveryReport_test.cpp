// The retry schedule's stages and the report builder's texts: status
// strings, the status of each recipient block and the RFC 3464 layout.
#include "mail/DeliveryReport.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "mail/RetrySchedule.h"

namespace tarvex {
namespace {

// The pair 1800 and 1801 pins the inclusive bound of stage 1; 25 hours (90000 s) is just past the
// 86400 s of stage 3. At 8 days the schedule is over, yet the interval is still that of stage 4.
TEST(RetrySchedule, StartsAtTheStageTheAgeHasReached) {
    struct Case {
        int64_t age;
        uint32_t stage, intervalMs;
        bool alive;
    } cases[] = {
        {0, 1, 300000, true},           {600, 1, 300000, true},        {1800, 1, 300000, true},
        {1801, 2, 900000, true},        {25 * 3600, 4, 3600000, true}, {6 * 86400, 4, 3600000, true},
        {8 * 86400, 5, 3600000, false},
    };
    for (const Case& c : cases) {
        RetrySchedule schedule;
        EXPECT_EQ(schedule.startSchedule(c.age, 1000), c.alive) << c.age;
        EXPECT_EQ(schedule.retryStage, c.stage) << c.age;
        EXPECT_EQ(schedule.retryIntervalMs, c.intervalMs) << c.age;
    }
}

TEST(RetrySchedule, CoversSevenDaysThenExpires) {
    RetrySchedule schedule;
    uint32_t now = 5000;
    schedule.startSchedule(0, now);
    // Starts at 1 because startSchedule has already counted the first failure.
    int attempts = 1;
    do {
        now += schedule.retryIntervalMs;
        ++attempts;
    } while (schedule.nextRetry(now));
    // The first attempt past seven days ends it, one interval after the last.
    EXPECT_GT(schedule.AgeAt(now), 604800);
    EXPECT_LE(schedule.AgeAt(now), 604800 + 3600);
    // Attempts per stage, by age in seconds: 0 to 1800 in steps of 300 gives 7, 2100 to 13800 in
    // steps of 900 gives 14, 14700 to 84900 in steps of 1800 gives 40, and 86700 to 601500 in
    // steps of 3600 gives 144. The last one falls at 605100, which is past 604800. A change to
    // kRetryStages changes this sum.
    EXPECT_EQ(attempts, 7 + 14 + 40 + 144 + 1);
    EXPECT_TRUE(schedule.IsExpired());
}

// Attempts made early (flushes, deliveries to the same host) never move the
// stage on; only the age does, whatever the count of attempts.
TEST(RetrySchedule, EarlyAttemptsKeepTheStageAndAgeAloneExpires) {
    RetrySchedule schedule;
    schedule.startSchedule(5, 1000);
    // The 200 attempts span only 2 seconds of ticks, so the age ends at 5 + 2 = 7 seconds, well
    // inside stage 1.
    for (uint32_t i = 1; i <= 200; ++i) ASSERT_TRUE(schedule.nextRetry(1000 + i * 10)) << i;
    EXPECT_EQ(schedule.retryStage, 1u);
    EXPECT_EQ(schedule.retryIntervalMs, 300000u);

    RetrySchedule waited;
    waited.startSchedule(3600, 0);
    EXPECT_EQ(waited.retryStage, 2u);
    // One second past the end: 3600 + 601201 = 604801. The product, 601201000 ms, fits in 32 bits,
    // so the tick does not wrap here.
    EXPECT_FALSE(waited.nextRetry((604800 - 3600 + 1) * 1000u));
    EXPECT_TRUE(waited.IsExpired());
    // The start and one retry: two attempts are enough to expire when the age is reached.
    EXPECT_EQ(waited.attempts, 2u);
}

TEST(RetrySchedule, WrappingTickIsNotDueEarly) {
    RetrySchedule schedule;
    schedule.startSchedule(0, 0xFFFFFF00u);
    // From 0xFFFFFF00 across the wrap to 0x100 is 0x200, or 512 ms, far less than the 300000 ms
    // interval.
    EXPECT_FALSE(schedule.isDue(0x100));
    // The sum wraps to 299744, but the difference from the last attempt is exactly 300000, and
    // isDue accepts equality.
    EXPECT_TRUE(schedule.isDue(0xFFFFFF00u + 300000));
}

// Three result forms: one-digit subject and detail are packed ("511:"), longer ones keep their
// dots ("5.7.26:"), both followed by the reply code and text; without a usable enhanced status the
// reply code is dropped and a leading space is left. That last form has no status before a colon,
// which is how Build knows to fall back on another status.
TEST(DeliveryReport, statusFromReply) {
    struct Case {
        const char* reply;
        const char* status;
    } cases[] = {
        {"550 5.1.1 User unknown", "511:550 User unknown"},
        {"550 User unknown", " User unknown"},
        {"451\t4.7.1  Greylisted", "471:451  Greylisted"},
        {"550 5.1", " 5.1"},
        // Subject and detail of up to three digits are kept whole, never
        // cut into a wrong status and a garbled text.
        {"550 5.7.26 Unauthenticated email", "5.7.26:550 Unauthenticated email"},
        {"556 5.1.10 Recipient address has null MX", "5.1.10:556 Recipient address has null MX"},
        {"451 4.7.500 Server busy", "4.7.500:451 Server busy"},
        {"550 5.1.1000 Too long", " 5.1.1000 Too long"},
        {"550 5.1.1.2 Odd", " 5.1.1.2 Odd"},
        {"55", " "},
        {"", " "},
    };
    for (const Case& c : cases) EXPECT_EQ(DeliveryReport::statusFromReply(c.reply), c.status) << c.reply;
}

// The Status lines of a report on `rcpts` with `statuses`.
std::vector<std::string> StatusLines(std::vector<std::string> statuses, bool fatal = true, int code = 500,
                                     std::string codeText = {}) {
    DeliveryReport report;
    // The size has to be read before the next line moves the vector away. The recipients share one
    // address, since only the Status lines are looked at.
    report.rcpts.assign(statuses.size(), "r@x.net");
    report.statuses = std::move(statuses);
    report.fatal = fatal;
    report.statusCode = code;
    report.codeText = std::move(codeText);
    std::string text = report.Build();
    std::vector<std::string> lines;
    // Each line is cut at its CR LF; searching on from at + 1 finds the next block's field.
    for (size_t at = text.find("Status: "); at != std::string::npos; at = text.find("Status: ", at + 1))
        lines.push_back(text.substr(at, text.find("\r\n", at) - at));
    return lines;
}

TEST(DeliveryReport, RecipientStatusesAndTheirCarryOver) {
    EXPECT_EQ(StatusLines({"511:Local part specifies unknown account"}),
              std::vector<std::string>{"Status: 5.1.1 (Local part specifies unknown account)"});
    EXPECT_EQ(StatusLines({"513: Illegal destination address"}),
              std::vector<std::string>{"Status: 5.1.3 ( Illegal destination address)"});
    EXPECT_EQ(StatusLines({DeliveryReport::statusFromReply("550 5.1.1 User unknown")}),
              std::vector<std::string>{"Status: 5.1.1 (550 User unknown)"});
    // With no status of its own and no recipient before it, the block takes the report's
    // statusCode: 500 becomes 5.0.0.
    EXPECT_EQ(StatusLines({DeliveryReport::statusFromReply("550 User unknown")}),
              std::vector<std::string>{"Status: 5.0.0 ( User unknown)"});
    // The dotted form carries over to the next recipient just as the packed one does.
    EXPECT_EQ(StatusLines({DeliveryReport::statusFromReply("550 5.7.26 Unauthenticated"), " next"}),
              (std::vector<std::string>{"Status: 5.7.26 (550 Unauthenticated)", "Status: 5.7.26 ( next)"}));
    // The report is fatal, so the 4.7.26 is replaced by the 5.0.0 of statusCode while the text
    // after the colon is kept.
    EXPECT_EQ(StatusLines({"4.7.26:451 later"}), std::vector<std::string>{"Status: 5.0.0 (451 later)"});
    // A string without a code keeps the status of the recipient before.
    EXPECT_EQ(StatusLines({"511:first", " second"}),
              (std::vector<std::string>{"Status: 5.1.1 (first)", "Status: 5.1.1 ( second)"}));
    // A failure never carries a 4xx, a delay never a 5xx.
    EXPECT_EQ(StatusLines({"450:later"}), std::vector<std::string>{"Status: 5.0.0 (later)"});
    // A delay report: the empty string supplies neither status nor text, so 441 gives 4.4.1 and a
    // default text stands in.
    EXPECT_EQ(StatusLines({""}, false, 441, {}),
              std::vector<std::string>{"Status: 4.4.1 (unknown temporary failure)"});
}

TEST(DeliveryReport, LayoutOfAFailureReport) {
    DeliveryReport report;
    report.postmaster = "postmaster@example.org";
    report.sender = "s@client.net";
    report.primaryDomain = "example.org";
    report.summary = "Remote error occurred processing message";
    std::vector<std::string> statuses;
    // One call gives both halves of the report: it returns the readable text and fills statuses
    // for the recipient blocks, so statuses may be copied into the report only afterwards.
    report.detail =
        DeliveryReport::remoteReport("x.net", "192.0.2.1", {"a@x.net"}, {"550 5.1.1 User unknown"}, statuses);
    report.rcpts = {"a@x.net"};
    report.statuses = statuses;
    report.date = "Thu, 17 Dec 2026 10:42:16 +0100";
    report.messageId = "<00000001.00000002@example.org>";
    // A fixed boundary in place of MakeBoundary, whose result differs at each call, lets the whole
    // text be compared.
    report.boundary = "0000abcd/example.org";
    report.arrivalDate = "Thu, 17 Dec 2026 10:40:00 +0100";
    report.headerPart = "Subject: hello\r\nFrom: s@client.net";
    // The remote reply appears twice: unchanged in the text part, and in the Status field as 5.1.1
    // with the rest in parentheses. headerPart has no final line end, so Build supplies the one
    // before the closing boundary.
    EXPECT_EQ(report.Build(),
              "From: postmaster@example.org\r\nTo: s@client.net\r\n"
              "Subject: Returned mail: Remote error occurred processing message\r\n"
              "Date: Thu, 17 Dec 2026 10:42:16 +0100\r\nAuto-Submitted: auto-generated (failure)\r\n"
              "Message-id: <00000001.00000002@example.org>\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/report; report-type=delivery-status;\r\n"
              "   boundary=\"0000abcd/example.org\"\r\n\r\n"
              "--0000abcd/example.org\r\nContent-type: text/plain; charset=ascii\r\n\r\n-=-=-=-=-=-=-=-=-\r\n"
              "This message arrived on Thu, 17 Dec 2026 10:40:00 +0100\r\n\r\n"
              "The message has been bounced due to the following errors: \r\n\r\n"
              "Remote handling of message by x.net\r\n   at ip address 192.0.2.1 failed for the following "
              "recipients:\r\n\r\nAddress 'a@x.net':\r\n   550 5.1.1 User unknown\r\n\r\n"
              "\r\n-=-=-=-=-=-=-=-=-\r\n\r\n"
              "--0000abcd/example.org\r\nContent-type: message/delivery-status\r\n\r\n"
              "Reporting-MTA: dns; example.org\r\nArrival-Date: Thu, 17 Dec 2026 10:40:00 +0100\r\n\r\n"
              "Final-Recipient: rfc822;a@x.net\r\nStatus: 5.1.1 (550 User unknown)\r\nAction: failed\r\n\r\n"
              "--0000abcd/example.org\r\nContent-type: message/rfc822\r\n\r\n"
              "Subject: hello\r\nFrom: s@client.net\r\n\r\n--0000abcd/example.org--\r\n\r\n");
}

// A hostile exchanger's multi-line reply (joined by LF), with a lone CR and
// an escape, tries to add a recipient block of its own: it stays one line
// of the text part and one Status field.
TEST(DeliveryReport, ARemoteReplyCannotAddLinesOrFields) {
    const std::string forged =
        "550 5.1.1 no\nFinal-Recipient: rfc822;boss@x.net\nAction: delivered\rStatus: 2.0.0\x1b[0m";
    DeliveryReport report;
    report.rcpts = {"a@x.net"};
    report.detail =
        DeliveryReport::remoteReport("x.net", "192.0.2.1", report.rcpts, {forged}, report.statuses);
    // Added after remoteReport has run, so the lone CR in this log can only be folded by Build
    // itself.
    report.detail += "Log follows:\r\n\r\n<<550-5.1.1 no\r<<Action: delivered\r\n";
    report.boundary = DeliveryReport::MakeBoundary("example.org");
    const std::string text = report.Build();
    // Each LF, CR and escape byte becomes one space; the printable "[0m" after the escape stays.
    const std::string folded = "no Final-Recipient: rfc822;boss@x.net Action: delivered Status: 2.0.0 [0m";
    EXPECT_NE(text.find("Address 'a@x.net':\r\n   550 5.1.1 " + folded + "\r\n"), std::string::npos) << text;
    // The line ends on both sides show that the forged text stays inside the one Status field,
    // directly followed by the real Action.
    EXPECT_NE(text.find("\r\nStatus: 5.1.1 (550 " + folded + ")\r\nAction: failed\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<<550-5.1.1 no <<Action: delivered\r\n"), std::string::npos) << text;
    // Every line ends in CR LF, none begins with a field the reply brought,
    // and no other control byte is left.
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); ++lines) {
        const size_t end = text.find("\r\n", at);
        // Must stop the test: with end at npos, end + 2 would wrap to 1 and the scan would start
        // over without end.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("Action: delivered") ||
                     line.starts_with("Final-Recipient: rfc822;boss"))
            << line;
        at = end + 2;
    }
    // The loop checks nothing on an empty text; this makes sure that a full report went through
    // it.
    EXPECT_GT(lines, 20u);
}

TEST(DeliveryReport, BoundariesAreUnforeseeable) {
    const std::string first = DeliveryReport::MakeBoundary("example.org");
    // regex_match has to cover the whole string: 16 lowercase hex digits, a slash and the domain,
    // with nothing after it.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{16}/example\\.org"))) << first;
    std::set<std::string> seen{first};
    for (int i = 0; i < 50; ++i) seen.insert(DeliveryReport::MakeBoundary("example.org"));
    // The set drops duplicates, so 51 is reached only if the first boundary and the 50 later ones
    // all differ.
    EXPECT_EQ(seen.size(), 51u);
}

TEST(DeliveryReport, WhoGetsNoReport) {
    // Case is ignored and the domain may be empty, but the "@" must follow "root" directly:
    // neither a bare "root" nor "rooted@" counts.
    EXPECT_TRUE(DeliveryReport::IsRootSender("ROOT@client.net"));
    EXPECT_TRUE(DeliveryReport::IsRootSender("root@"));
    EXPECT_FALSE(DeliveryReport::IsRootSender("root"));
    EXPECT_FALSE(DeliveryReport::IsRootSender("rooted@x.net"));
    const std::string pm = "postmaster@example.org";
    EXPECT_TRUE(DeliveryReport::IsOwnReport("Postmaster@Example.org", pm,
                                            {"Auto-Submitted:  Auto-Generated (failure)"}));
    EXPECT_FALSE(DeliveryReport::IsOwnReport(pm, pm, {"Subject: by hand"}));
    EXPECT_FALSE(DeliveryReport::IsOwnReport(pm, pm, {"Auto-Submitted: no"}));
    EXPECT_FALSE(DeliveryReport::IsOwnReport("s@x.net", pm, {"Auto-Submitted: auto-generated"}));
}

}  // namespace
}  // namespace tarvex
