// Tests of the name and address checks and of their two C exports: the
// messages as the console and the SMTP replies show them, the list and
// buffer conventions, and that no accepted account name can leave its
// mailbox directory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/TarvexValidation.h"

namespace tarvex {
namespace {

// Runs tables of inputs through the two checks and compares the verdict, the exact message and the
// extracted parts. Each row is one parameterised test, so a new rule usually needs only a new row
// with its type number, input and expected text. One further test generates names instead of
// listing them, to cover combinations nobody wrote down. The last tests call the C exports, which
// pass the same results through caller-owned buffers and add rules for sizes, truncation and
// refused arguments.
struct CheckCase {
    int type;
    std::string value;
    bool ok;
    std::string message;               // expected message (empty on success)
    std::vector<std::string> items{};  // expected list on success
};

// Google Test finds this by argument-dependent lookup and prints the row's type and value in a
// failure instead of its raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.type << " '" << c.value << "'";
}

class VerifyValueTest : public testing::TestWithParam<CheckCase> {};

TEST_P(VerifyValueTest, GivesResultMessageAndItems) {
    const CheckCase& c = GetParam();
    const VerifyResult r = VerifyValue(c.type, c.value);
    EXPECT_EQ(r.ok, c.ok);
    // Compared for accepted values too, so a success must come with an empty message.
    EXPECT_EQ(r.message, c.message);
    // The item list is only specified for accepted values. A row that leaves it out expects an
    // empty list, which holds for the single-value types 1, 2 and 4.
    if (c.ok) {
        EXPECT_EQ(r.items, c.items);
    }
}

// Positions count bytes from 1: in "a..b" the second dot is at 3, and a two-byte UTF-8 letter is
// reported at its first byte. A label is judged when its dot is reached, so "123.b" is refused but
// "a.123" passes. A single trailing dot is accepted. Types 0 and 7 lie just outside the defined
// range of 1 to 6.
INSTANTIATE_TEST_SUITE_P(
    DomainNames, VerifyValueTest,
    testing::Values(CheckCase{1, "a.b.c", true, ""}, CheckCase{1, "a-b.c", true, ""},
                    CheckCase{1, "", true, ""}, CheckCase{1, "example.com.", true, ""},
                    // Only the labels before a '.' are tested for '-' and digits.
                    CheckCase{1, "a.123", true, ""},
                    CheckCase{1, ".a.b", false,
                              "Domain name cannot start with a leading '.' character, as in '.a.b'."},
                    CheckCase{1, "a..b", false, "Extra '.' encountered at position 3 in domain name 'a..b'."},
                    CheckCase{1, "-a.b", false,
                              "Domain name parts cannot start or end with a '-' character as in '-a.b'."},
                    CheckCase{1, "a-.b", false,
                              "Domain name parts cannot start or end with a '-' character as in 'a-.b'."},
                    CheckCase{1, "123.b", false,
                              "Domain name parts cannot be entirely numeric as in the domain part '123'."},
                    CheckCase{1, "a.123.b", false,
                              "Domain name parts cannot be entirely numeric as in the domain part '123'."},
                    CheckCase{1, "a b.c", false, "Illegal character at position 2 in domain name 'a b.c'."},
                    CheckCase{1, "a/b", false, "Illegal character at position 2 in domain name 'a/b'."},
                    CheckCase{1, "ex\xc3\xa4.com", false,
                              "Illegal character at position 3 in domain name 'ex\xc3\xa4.com'."},
                    CheckCase{0, "a", false, "Undefined verification type."},
                    CheckCase{7, "a", false, "Undefined verification type."}));

// Stricter than domain names at the end: the last part is tested for '-' as well, so "a.b-" is
// refused. Spaces and apostrophes are allowed, while control characters, quotes, '@' and '/' are
// not. The leading dot is tested first, so "../etc" gets that message and not one about its slash.
INSTANTIATE_TEST_SUITE_P(
    AccountNames, VerifyValueTest,
    testing::Values(
        CheckCase{2, "j.smith", true, ""}, CheckCase{2, "o'hara", true, ""},
        CheckCase{2, "john smith", true, ""}, CheckCase{2, "a-b.c-d", true, ""}, CheckCase{2, "", true, ""},
        CheckCase{2, "j@ne", false, "Illegal character at position 2 in account name 'j@ne'."},
        CheckCase{2, "a\tb", false, "Illegal character at position 2 in account name 'a\tb'."},
        CheckCase{2, "ab\x7f", false, "Illegal character at position 3 in account name 'ab\x7f'."},
        CheckCase{2, "\"x\"", false, "Illegal character at position 1 in account name '\"x\"'."},
        // Account names are directory names under the mailbox root.
        CheckCase{2, "a/b", false, "Illegal character at position 2 in account name 'a/b'."},
        CheckCase{2, ".", false, "Account names cannot start with a leading '.' character."},
        CheckCase{2, "..", false, "Account names cannot start with a leading '.' character."},
        CheckCase{2, "../etc", false, "Account names cannot start with a leading '.' character."},
        CheckCase{2, "a..b", false, "Extra '.' encountered at position 3 in account name 'a..b'."},
        CheckCase{2, "-a", false, "Account name parts cannot start or end with a '-' character."},
        CheckCase{2, "a-.b", false, "Account name parts cannot start or end with a '-' character."},
        CheckCase{2, "a.b-", false, "Account name parts cannot start or end with a '-' character."}));

// The first '@' that is not escaped ends the local part, and the backslash stays in the result. In
// "a@b@c" the domain is therefore "b@c", and the position 2 counts within that part, not within
// the whole address. A backslash at the very end has nothing to escape and is an error.
INSTANTIATE_TEST_SUITE_P(
    MailAddresses, VerifyValueTest,
    testing::Values(CheckCase{3, "john@example.com", true, "", {"john", "example.com"}},
                    CheckCase{3, "john", true, "", {"john", ""}},
                    CheckCase{3, "o'hara+tag@x.y", true, "", {"o'hara+tag", "x.y"}},
                    // A backslash keeps the next character from ending the local part.
                    CheckCase{3, "a\\@b@c.d", true, "", {"a\\@b", "c.d"}},
                    CheckCase{3, "jo<hn@x.y", false, "Error extracting local part of address: jo<hn@x.y"},
                    CheckCase{3, "a\\", false, "Error extracting local part of address: a\\"},
                    // Escaped control characters would break the line-based envelope.
                    CheckCase{3, "a\\\r\nTo: b@c.d", false,
                              "Error extracting local part of address: a\\\r\nTo: b@c.d"},
                    CheckCase{3, "a@b@c", false, "Illegal character at position 2 in domain name 'b@c'."},
                    CheckCase{3, "john@exa mple.com", false,
                              "Illegal character at position 4 in domain name 'exa mple.com'."}));

// 4294967297 is 2^32 + 1 and would become 1 in 32 bits. The parser stops at 2147483647 instead, so
// the part stays out of range. Wrong structure, whether too few parts, too many, an empty part or
// a trailing space, gives one common message.
INSTANTIATE_TEST_SUITE_P(
    IpAddresses, VerifyValueTest,
    testing::Values(CheckCase{4, "10.0.0.1", true, ""}, CheckCase{4, "255.255.255.255", true, ""},
                    CheckCase{4, "0.0.0.0", true, ""},
                    CheckCase{4, "10.0.0.256", false, "Ip Address part 4 is 256, not between 0 and 255."},
                    CheckCase{4, "300.1.1.1", false, "Ip Address part 1 is 300, not between 0 and 255."},
                    // Must not wrap around into a valid part.
                    CheckCase{4, "1.4294967297.0.1", false,
                              "Ip Address part 2 is 2147483647, not between 0 and 255."},
                    CheckCase{4, "10.0.0", false, "Extra information after ip address."},
                    CheckCase{4, "10.0.0.1 ", false, "Extra information after ip address."},
                    CheckCase{4, "10.0.0.1.5", false, "Extra information after ip address."},
                    CheckCase{4, "1..2.3", false, "Extra information after ip address."},
                    CheckCase{4, "a.b.c.d", false, "Extra information after ip address."},
                    CheckCase{4, "", false, "Extra information after ip address."}));

// Types 5 and 6 differ only in the leading "*.", which 6 accepts for each entry. The rest of the
// entry is then checked as a domain name, so for "*.x..y" the message quotes "x..y" and counts
// from there. One bad entry refuses the whole list, and an empty entry between two semicolons is
// kept as an item.
INSTANTIATE_TEST_SUITE_P(
    DomainLists, VerifyValueTest,
    testing::Values(
        CheckCase{5, "a.com;b.org", true, "", {"a.com", "b.org"}},
        CheckCase{5, "a.com;;b.org", true, "", {"a.com", "", "b.org"}}, CheckCase{5, "", true, "", {""}},
        CheckCase{6, "*.a.b;c.d", true, "", {"*.a.b", "c.d"}},
        CheckCase{
            5, "*.a.b", false,
            "Part of the domain list not valid: Illegal character at position 1 in domain name '*.a.b'."},
        CheckCase{6, "*.", false,
                  "Part of the domain list not valid: Illegal character at position 1 in domain name '*.'."},
        CheckCase{6, "a.b;*.x..y", false,
                  "Part of the domain list not valid: Extra '.' encountered at position 3 in domain name "
                  "'x..y'."},
        CheckCase{
            6, "a.*.b", false,
            "Part of the domain list not valid: Illegal character at position 3 in domain name 'a.*.b'."}));

// Every name over a small alphabet up to four characters: whatever passes
// is a single, real directory name.
TEST(AccountNameTest, NoAcceptedNameLeavesItsDirectory) {
    // Holds the characters that matter in a path, dot, slash, backslash and hyphen, plus one
    // ordinary letter.
    const std::string alphabet = "./a-\\";
    std::vector<std::string> names{""};
    // The vector grows while it is walked, hence the index: a push may move the elements and would
    // invalidate an iterator. Each name spawns five longer ones, giving 1 + 5 + 25 + 125 + 625 =
    // 781 names.
    for (size_t i = 0; i < names.size(); ++i) {
        // Names of four characters are not extended, which is what ends the loop.
        if (names[i].size() == 4) continue;
        for (char c : alphabet) names.push_back(names[i] + c);
    }
    int accepted = 0;
    for (const auto& name : names) {
        if (!VerifyValue(TarvexVerify_AccountName, name).ok) continue;
        ++accepted;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find('\\'), std::string::npos) << name;
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
    }
    // Without this, a check that refused every name would pass the test without testing anything.
    EXPECT_GT(accepted, 10);
}

struct ExtractCase {
    std::string input;
    bool ok;
    // The message can be empty for a refused input too: errors in the local part and a missing
    // domain are reported by the result alone.
    std::string address, rest, message;
};

void PrintTo(const ExtractCase& c, std::ostream* os) {
    *os << "'" << c.input << "'";
}

class ExtractAddressTest : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractAddressTest, SplitsAddressAndRest) {
    const ExtractCase& c = GetParam();
    const ExtractResult r = ExtractAddress(c.input);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
    // Address and rest are only compared on success; a failed extraction promises nothing about
    // them.
    if (c.ok) {
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.rest, c.rest);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractAddressTest,
    testing::Values(ExtractCase{"<john@example.com> SIZE=100", true, "john@example.com", " SIZE=100", ""},
                    ExtractCase{"<john@example.com>", true, "john@example.com", "", ""},
                    ExtractCase{"john@example.com trailing", true, "john@example.com", "", ""},
                    // RFC 5321 4.5.1: "<Postmaster>" without a domain must be accepted.
                    ExtractCase{"<Postmaster> x", true, "Postmaster@", " x", ""},
                    ExtractCase{"<abuse>", false, "", "", ""},
                    ExtractCase{"<a@b.c", false, "", "", "Missing end of address marker at position 7."},
                    ExtractCase{"<john@[1.2.3.4]>", false, "", "",
                                "Missing end of address marker at position 7."},
                    ExtractCase{"<jo(hn@x.y>", false, "", "", ""},
                    ExtractCase{"<a\\\r@b.c>", false, "", "", ""},
                    ExtractCase{"<john@exa..mple>", false, "", "",
                                "Extra '.' encountered at position 5 in domain name 'exa..mple'."},
                    ExtractCase{"<john@1.2.3.4>", false, "", "",
                                "Domain name parts cannot be entirely numeric as in the domain part '1'."}));

// The C exports: buffers, the list's two-call convention, bad arguments.
TEST(VerifyValueExportTest, ListUsesTheTwoCallConvention) {
    // Prefilled so that the empty string expected after a success must come from the call.
    char message[64] = "untouched";
    int size = 0;
    ASSERT_EQ(TarvexUserDb_VerifyValue(TarvexVerify_DomainList, "a.com;;b.org", message, sizeof message,
                                       nullptr, &size),
              1);
    EXPECT_STREQ(message, "");
    // "a.com" and "b.org" take 6 bytes each with their zeros, and the empty item between them
    // takes 1: 13 in all. No extra zero closes the list, so a reader must go by the size; stopping
    // at the first empty string would lose "b.org".
    const int total = 6 + 1 + 6;
    EXPECT_EQ(size, total);

    std::vector<char> list(total, 'x');
    size = total - 1;  // one byte short: nothing copied, the total reported
    // A list buffer that is too small is not a failure: the call returns 1, and the caller must
    // compare the sizes.
    ASSERT_EQ(TarvexUserDb_VerifyValue(5, "a.com;;b.org", message, sizeof message, list.data(), &size), 1);
    EXPECT_EQ(size, total);
    EXPECT_EQ(std::string(list.data(), list.size()), std::string(total, 'x'));

    // The size now holds the 13 reported by the short call, exactly enough.
    ASSERT_EQ(TarvexUserDb_VerifyValue(5, "a.com;;b.org", message, sizeof message, list.data(), &size), 1);
    EXPECT_EQ(std::string(list.data(), list.size()), std::string("a.com\0\0b.org\0", total));
}

TEST(VerifyValueExportTest, FailureTruncatesMessageAndLeavesList) {
    char message[12];
    std::memset(message, 'x', sizeof message);
    int size = 100;
    char list[100] = "keep";
    // A capacity of 10 leaves room for 9 characters and the zero, giving "Extra inf". Unlike the
    // property getter, this export terminates a truncated text.
    EXPECT_EQ(TarvexUserDb_VerifyValue(TarvexVerify_IpAddress, "10.0.0", message, 10, list, &size), 0);
    EXPECT_STREQ(message, "Extra inf");
    // The first byte past the stated capacity keeps its filler.
    EXPECT_EQ(message[10], 'x');
    // A rejected value changes neither the size nor the list, so a caller must not read them after
    // a 0.
    EXPECT_EQ(size, 100);
    EXPECT_STREQ(list, "keep");
}

TEST(VerifyValueExportTest, BadArgumentsAreRefusedWithError3) {
    char message[128];
    int size = -1;
    EXPECT_EQ(TarvexUserDb_VerifyValue(1, nullptr, message, sizeof message, nullptr, nullptr), 0);
    EXPECT_EQ(LastErrorCode(), TarvexUserDbError_InvalidParameter);
    // For a refused argument the message buffer receives the same text as the last error, so a
    // caller that only shows the message still sees the reason.
    EXPECT_STREQ(message, LastErrorText().c_str());
    // The negative size is refused even though no list buffer was passed and nothing would be
    // copied.
    EXPECT_EQ(TarvexUserDb_VerifyValue(1, "a.b", message, sizeof message, nullptr, &size), 0);
    EXPECT_EQ(TarvexUserDb_VerifyValue(1, "a.b", message, -5, nullptr, nullptr), 0);
    // A null message buffer is allowed: the caller wants only the answer.
    EXPECT_EQ(TarvexUserDb_VerifyValue(1, "a.b", nullptr, 512, nullptr, nullptr), 1);
}

TEST(ExtractAddressExportTest, CopiesTruncatedZeroTerminatedParts) {
    char address[8], rest[64], message[64] = "old";
    ASSERT_EQ(TarvexUserDb_ExtractAddress("<john@example.com> SIZE=1", address, sizeof address, rest,
                                          sizeof rest, message, sizeof message),
              1);
    // Seven characters and the zero fill the 8 bytes. The call still returns 1 and has no size to
    // report back, so a caller cannot tell from the result that the address was cut.
    EXPECT_STREQ(address, "john@ex");
    EXPECT_STREQ(rest, " SIZE=1");
    EXPECT_STREQ(message, "");

    // Marks the address so that the failing call below can be seen to leave it alone while it
    // still fills in the message.
    std::strcpy(address, "keep");
    EXPECT_EQ(TarvexUserDb_ExtractAddress("<a@b.c", address, sizeof address, rest, sizeof rest, message,
                                          sizeof message),
              0);
    EXPECT_STREQ(address, "keep");
    EXPECT_STREQ(message, "Missing end of address marker at position 7.");

    EXPECT_EQ(TarvexUserDb_ExtractAddress(nullptr, address, 8, rest, 64, message, sizeof message), 0);
    EXPECT_EQ(LastErrorCode(), TarvexUserDbError_InvalidParameter);
    // The address itself is valid here; the negative capacity alone causes the refusal.
    EXPECT_EQ(TarvexUserDb_ExtractAddress("<a@b.c>", address, -1, rest, 64, message, sizeof message), 0);
}

}  // namespace
}  // namespace tarvex
