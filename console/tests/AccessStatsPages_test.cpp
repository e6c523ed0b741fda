// The Access page with its "Ip Address Ranges" dialog, and the Statistics
// page: the default trusted ranges, the dialog's refusals, the sorted
// filtered list, the block-list names, and statistics categories and dates.
#include "console/AccessPageLogic.h"
#include "console/StatsPageLogic.h"
#include "console/tests/ConsoleFixture.h"

namespace tarvex::testing {
namespace {

using List = AccessPageLogic::List;

// The Access page cases build their own AccessPageLogic from the fixture's ui_ and core_, so a
// case can open a second page on the same store.
class AccessPageTest : public ConsoleTest {};

TEST_F(AccessPageTest, DefaultTrustedRangesAndTheirStoredForm) {
    AccessPageLogic page(ui_, core_.get());
    page.Initialise();
    // No range has been stored yet, so these four entries are the page's own defaults.
    EXPECT_EQ(page.Ranges(List::Trusted),
              (std::vector<std::string>{"10.*.*.*", "172.16-31.*.*", "192.168.*.*", "127.0.0.1"}));
    EXPECT_TRUE(page.Ranges(List::Filtered).empty());
    EXPECT_FALSE(page.CanRemove(List::Filtered));
    ASSERT_TRUE(page.Apply());
    // Apply joins the list with semicolons in display order. Defaults that were merely shown are
    // written out too, so after the first Apply they are stored values.
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "LocalIpAddresses"),
              "10.*.*.*;172.16-31.*.*;192.168.*.*;127.0.0.1");
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "DenyIpAddresses"), "");
    EXPECT_EQ(GetIntegerProperty("SmtpReceiver", "UseRealtimeBlackholeList"), 0);

    // Emptied: stored as nothing, shown as the defaults again.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(page.RemoveRange(List::Trusted, 3 - i), 2 - i);
    // The loop above removed indexes 3, 2, 1 and 0 and got back 2, 1, 0 and -1. The result is the
    // row to select next, and -1 means the list is empty.
    EXPECT_FALSE(page.CanRemove(List::Trusted));
    EXPECT_EQ(page.AddRange(List::Trusted, "10.0.0.1"), 0);
    EXPECT_TRUE(page.CanRemove(List::Trusted));  // adding re-enables "Remove Range"
    EXPECT_EQ(page.RemoveRange(List::Trusted, 0), -1);
    ASSERT_TRUE(page.Apply());
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "LocalIpAddresses"), "");
    // A second page reads the store afresh. An empty stored string counts as no setting, so a
    // trusted list without entries does not survive reopening.
    AccessPageLogic reopened(ui_, core_.get());
    reopened.Initialise();
    EXPECT_EQ(reopened.Ranges(List::Trusted).size(), 4u);
}

TEST_F(AccessPageTest, RangeDialogChecksEachPart) {
    EXPECT_EQ(RangeFromParts({"192", "168", "1", "1-50"}).range, "192.168.1.1-50");
    EXPECT_EQ(RangeFromParts({"*", "*", "*", "*"}).range, "*.*.*.*");
    // failedPart is the zero-based index of the refused part, which tells a dialog where to put
    // the focus. It differs from the number in the text: 300 stands in part 2, yet the message
    // says component #1. The shared prefix is left out here and added in the loop.
    struct Case {
        std::array<std::string, 4> parts;
        int failedPart;
        std::string message;
    } cases[] = {
        {{"10", "", "0", "1"}, 1, "Null IpV4 address not not valid."},
        {{"10", "0", "300", "1"}, 2, "Invalid component #1: 300"},
        {{"10", "0", "0", "50-1"},
         3,
         "Second component (1) must be greater than first component (50) in item #1."},
        {{"10x", "0", "0", "1"}, 0, "Invalid character after ip address range part."},
        {{"10", "0.1", "0", "1"}, 1, "Invalid character after ip address range part."},
    };
    for (const Case& c : cases) {
        RangeCheck check = RangeFromParts(c.parts);
        // A refusal leaves range empty, so callers can tell success from failure by that field
        // alone.
        EXPECT_EQ(check.range, "");
        EXPECT_EQ(check.failedPart, c.failedPart) << c.message;
        EXPECT_EQ(check.message, "Error validating IpV4 address: " + c.message);
    }
    // A whole text, as tarvexctl takes it.
    EXPECT_EQ(RangeFromText("172.16-31.*.*").range, "172.16-31.*.*");
    // Both entry points must word the same mistake alike, so the text form is compared with the
    // four-part form instead of a literal.
    EXPECT_EQ(RangeFromText("10.0.0.50-1").message, RangeFromParts({"10", "0", "0", "50-1"}).message);
    // Three parts, five parts and no text at all are refused before there are four parts to check.
    for (const char* text : {"10.0.0", "10.0.0.1.2", ""}) {
        RangeCheck check = RangeFromText(text);
        EXPECT_EQ(check.range, "") << text;
        EXPECT_TRUE(check.message.starts_with("Error validating IpV4 address: ")) << text;
        // The prefix is 31 characters long, so a longer message proves that a reason follows it.
        EXPECT_GT(check.message.size(), 31u) << text;
    }
}

TEST_F(AccessPageTest, FilteredListIsSortedAndFiltersNeedAValidName) {
    SetStringProperty("SmtpReceiver", "DenyIpAddresses", "198.51.100.*;192.0.2.1");
    AccessPageLogic page(ui_, core_.get());
    page.Initialise();
    EXPECT_EQ(page.Ranges(List::Filtered), (std::vector<std::string>{"198.51.100.*", "192.0.2.1"}));
    EXPECT_EQ(page.AddRange(List::Filtered, "10.1.1.1"), 0);
    EXPECT_EQ(page.AddRange(List::Filtered, "203.0.113.*"), 3);
    // The trusted list is not sorted. The new range goes behind the four defaults, at index 4.
    EXPECT_EQ(page.AddRange(List::Trusted, "10.0.0.1-20"), 4);

    // An unchecked filter keeps any name; checked, the name must pass.
    page.SetFilterName(0, "bad!zone");
    EXPECT_TRUE(page.Save());
    page.SetFilterOn(0, true);
    // Starting from -1 shows that Save itself wrote the 0, the index of the refused filter.
    int failed = -1;
    EXPECT_FALSE(page.Save(&failed));
    EXPECT_EQ(failed, 0);
    // The position in the message counts from one: in bad!zone the exclamation mark is character
    // 4.
    EXPECT_EQ(
        ui_.warnings.back(),
        "Blackhole List Name is not a valid domain name: Illegal character at position 4 in domain name "
        "'bad!zone'.");
    page.SetFilterName(0, "bl.example.org");
    // Filter 0 now has a valid name, so the next refusal can come only from filter 1, which is
    // switched on without a name.
    page.SetFilterOn(1, true);
    EXPECT_FALSE(page.Apply());
    EXPECT_EQ(ui_.warnings.back(), "Open Relay List Name cannot be empty.");
    page.SetFilterName(1, "relays.example.org");
    ASSERT_TRUE(page.Apply());
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "DenyIpAddresses"),
              "10.1.1.1;198.51.100.*;192.0.2.1;203.0.113.*");
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "LocalIpAddresses"),
              "10.*.*.*;172.16-31.*.*;192.168.*.*;127.0.0.1;10.0.0.1-20");
    EXPECT_EQ(GetIntegerProperty("SmtpReceiver", "UseRealtimeBlackholeList"), 1);
    EXPECT_EQ(GetIntegerProperty("SmtpReceiver", "UseRelaySpamStopper"), 1);
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "BlackholeList"), "bl.example.org");
    EXPECT_EQ(GetStringProperty("SmtpReceiver", "RelaySpamStopper"), "relays.example.org");
    EXPECT_FALSE(page.IsModified());
}

TEST(StatsPage, EntriesAndDates) {
    // An entry reads category:key;type:value, and the type with its semicolon may be missing.
    auto entry = ParseStatsEntry("Main:LastStart;date:86400");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->category, "Main");
    EXPECT_EQ(entry->key, "LastStart");
    EXPECT_EQ(entry->type, "date");
    // The expected text is built in the local time zone, as the page shows it. A fixed string
    // would fail wherever the zone differs.
    std::time_t time = 86400;
    std::tm local{};
    ::localtime_r(&time, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%a %b %e %H:%M:%S %Y", &local);
    EXPECT_EQ(DisplayValue(*entry), expected);
    // The day is padded with a blank by %e, so the width stays at 24 for one-digit days as well.
    EXPECT_EQ(std::string(expected).size(), 24u);
    // A value that is not a number is shown unchanged under a date type, and without a type even
    // 86400 stays plain digits.
    EXPECT_EQ(DisplayValue({"Main", "Started", "DATE", "x"}), "x");
    EXPECT_EQ(DisplayValue({"Main", "Starts", "", "86400"}), "86400");
    EXPECT_FALSE(ParseStatsEntry("no colon"));
    // Only the first two colons separate fields. The rest belongs to the value, so values may
    // contain colons.
    EXPECT_EQ(ParseStatsEntry("a:b:c:d")->value, "c:d");

    StatsPageLogic page;
    page.Refresh(std::vector<std::string>{"Main:Starts:3", "Main:LastStart;date:86400",
                                          "SmtpReceiver:Messages:12", "AccountHandler:Delivered:9"});
    EXPECT_EQ(page.Categories(), (std::vector<std::string>{"AccountHandler", "Main", "SmtpReceiver"}));
    // Without an earlier choice, Refresh selects the first category in sorted order, not the first
    // in the file.
    EXPECT_EQ(page.Category(), "AccountHandler");
    page.ChooseCategory("Main");
    ASSERT_EQ(page.Rows().size(), 2u);
    EXPECT_EQ(page.Rows()[0].title, "LastStart");  // the file's last key first
    EXPECT_EQ(page.Rows()[0].value, expected);
    EXPECT_EQ(page.Rows()[1].title, "Starts");

    // Refresh keeps the category while it exists; an unreadable file
    // empties both lists.
    page.Refresh(std::vector<std::string>{"Main:Starts:4", "Other:X:1"});
    EXPECT_EQ(page.Category(), "Main");
    EXPECT_EQ(page.Rows()[0].value, "4");
    // Main has disappeared, so the choice falls back to the first category that is left.
    page.Refresh(std::vector<std::string>{"Other:X:1"});
    EXPECT_EQ(page.Category(), "Other");
    page.Refresh(std::nullopt);
    EXPECT_TRUE(page.Categories().empty());
    EXPECT_TRUE(page.Rows().empty());
}

// Unlike the case above, this one needs the fixture, because the core supplies the path and reads
// the file.
class StatsFileTest : public ConsoleTest {};

TEST_F(StatsFileTest, ReadsTheServersFile) {
    // Sections become categories, and a type follows the key after a semicolon, so the core has to
    // turn this form into the entries Refresh takes.
    WriteFile(core_->StatisticsFile(),
              "[Main]\nStarts=3\nLastStart;date=86400\n[SmtpReceiver]\nReceived=12\n");
    StatsPageLogic page;
    page.Refresh(core_->GetStatisticsEntries());
    EXPECT_EQ(page.Categories(), (std::vector<std::string>{"Main", "SmtpReceiver"}));
    // Main is selected by default and has two keys. SmtpReceiver would give one row.
    EXPECT_EQ(page.Rows().size(), 2u);
}

}  // namespace
}  // namespace tarvex::testing
