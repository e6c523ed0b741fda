// The wire format: queries, names with compression, and responses that
// break the bounds in every way a hand-made datagram can.
#include <gtest/gtest.h>

#include "dns/DnsMessage.h"
#include "dns/tests/CaseName.h"
#include "dns/tests/DnsTestSupport.h"

namespace tarvex::test {
namespace {

using tarvex::test::PrintTo;  // table cases print as their descriptions

// The expected 32 bytes are 12 of header, 16 of name and 4 of type and class. Flags 0x01 0x00 set
// just the recursion-desired bit. The capital E goes out as given: building a query keeps the
// case, while ReadName lower-cases.
TEST(DnsQuery, BuildsOneQuestionWithRecursionDesired) {
    uint8_t buffer[kDnsQueryBufferSize];
    const std::size_t length = BuildDnsQuery(0xBEEF, "mx.Example.org", kDnsTypeMx, buffer);
    const Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0,   1,   0,   0, 0,   0,   0,   0, 2, 'm', 'x', 7,
                            'E',  'x',  'a',  'm',  'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 15,  0,   1};
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(Bytes(buffer, buffer + length), expected);
}

// A length of 0 means that the query was refused.
TEST(DnsQuery, SkipsEmptyLabelsAndRefusesWhatCannotBeSent) {
    uint8_t buffer[kDnsQueryBufferSize];
    // One doubled dot and a leading one: still three labels.
    ASSERT_EQ(BuildDnsQuery(1, ".a..b.c", kDnsTypeA, buffer), 12u + 7 + 4);
    // An empty label must leave no byte behind, as a zero length byte in the middle would end the
    // name early on the wire.
    EXPECT_EQ(Bytes(buffer + 12, buffer + 19), (Bytes{1, 'a', 1, 'b', 1, 'c', 0}));

    // 63 is the longest label, since the top two bits of a length byte mark pointers and reserved
    // types; 64 would set one of them. The name takes 1 + 63 + 1 + 3 + 1 = 69 bytes.
    EXPECT_EQ(BuildDnsQuery(1, std::string(63, 'a') + ".org", kDnsTypeA, buffer), 12u + 69 + 4);
    EXPECT_EQ(BuildDnsQuery(1, std::string(64, 'a') + ".org", kDnsTypeA, buffer), 0u);
    // 184 bytes of question name is the most that fits 200.
    const std::string fits = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c');
    EXPECT_EQ(BuildDnsQuery(1, fits, kDnsTypeA, buffer), 12u + 184 + 4);
    // The third label is now 61 letters, still a legal length, so it is the total of 201 bytes
    // that is refused.
    EXPECT_EQ(BuildDnsQuery(1, fits + "d", kDnsTypeA, buffer), 0u);
}

struct NameCase {
    // Also becomes the test's name through CaseName, which drops punctuation and spaces, so two
    // cases of one table must differ in their letters or digits.
    const char* what;
    Bytes message;
    std::size_t offset;
    bool ok;
    std::string name;
    // Bytes the name takes up at `offset` itself: a pointer counts as 2, however long the name it
    // leads to. A caller needs this to find the field behind the name.
    std::size_t consumed;
};

class DnsNameTest : public testing::TestWithParam<NameCase> {};

// After a refusal neither output is checked, so the "" and 0 in the failing cases are mere
// fillers.
TEST_P(DnsNameTest, ReadsWithinBounds) {
    const NameCase& c = GetParam();
    std::string name;
    std::size_t consumed = 0;
    EXPECT_EQ(ReadName(c.message, c.offset, name, consumed), c.ok) << c.what;
    if (c.ok) {
        EXPECT_EQ(name, c.name) << c.what;
        EXPECT_EQ(consumed, c.consumed) << c.what;
    }
}

// Bytes 0-8 hold "ab.cd" (2 a b 2 c d 0) behind two filler bytes.
const Bytes kBase = {0xFF, 0xFF, 2, 'A', 'b', 2, 'c', 'd', 0};
// The tail starts at offset 9, right behind the base, so a pointer {0xC0, 9} in the table leads to
// the tail's first byte and {0xC0, 2} to "ab.cd".
Bytes With(Bytes tail) {
    Bytes b = kBase;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// In "pointer to a pointer" reading starts at 11, takes "y", jumps to 9 and from there to 2,
// giving "y.ab.cd" with 4 bytes consumed. "Pointer forward" leads to a well-formed "z" at 11 and
// is refused all the same: a pointer has to lead backwards. In "label then pointer to its own
// start" the pointer does go back, but to the label just read, which would repeat "x" without end.
INSTANTIATE_TEST_SUITE_P(
    Table, DnsNameTest,
    testing::Values(NameCase{"plain, lower-cased", kBase, 2, true, "ab.cd", 7},
                    NameCase{"root", Bytes{0}, 0, true, "", 1},
                    NameCase{"label then pointer back", With({1, 'x', 0xC0, 2}), 9, true, "x.ab.cd", 4},
                    NameCase{"pointer into the middle", With({0xC0, 5}), 9, true, "cd", 2},
                    NameCase{"pointer to a pointer", With({0xC0, 2, 1, 'y', 0xC0, 9}), 11, true, "y.ab.cd",
                             4},
                    NameCase{"pointer to itself", With({0xC0, 9}), 9, false, "", 0},
                    NameCase{"pointer forward", With({0xC0, 11, 1, 'z', 0}), 9, false, "", 0},
                    NameCase{"two pointers in a loop", With({0xC0, 11, 0xC0, 9}), 11, false, "", 0},
                    NameCase{"label then pointer to its own start", With({1, 'x', 0xC0, 9}), 9, false, "", 0},
                    NameCase{"pointer cut short", With({0xC0}), 9, false, "", 0},
                    NameCase{"label past the end", Bytes{5, 'a', 'b'}, 0, false, "", 0},
                    NameCase{"no terminating zero", Bytes{1, 'a'}, 0, false, "", 0},
                    NameCase{"offset past the end", kBase, 20, false, "", 0},
                    NameCase{"reserved label type 0x40", Bytes{0x41, 'a', 0}, 0, false, "", 0},
                    NameCase{"reserved label type 0x80", Bytes{0x81, 'a', 0}, 0, false, "", 0}),
    CaseName());

TEST(DnsName, LongerThan255BytesIsRefused) {
    Bytes b;
    for (int i = 0; i < 4; ++i) {
        b.push_back(63);
        b.insert(b.end(), 63, 'a');
    }
    b.push_back(0);  // 4 * 64 + 1 = 257 bytes
    std::string name;
    std::size_t consumed = 0;
    EXPECT_FALSE(ReadName(b, 0, name, consumed));
    // Drops the first length byte and two letters; the letter now in front is then overwritten
    // with the new length, 60.
    b.erase(b.begin(), b.begin() + 3);  // 254 bytes: 60 a's first
    b[0] = 60;
    EXPECT_TRUE(ReadName(b, 0, name, consumed));
}

TEST(DnsName, HostNamesAndZones) {
    EXPECT_TRUE(IsDnsHostName("mx-1.Example_x.org"));
    EXPECT_TRUE(IsDnsHostName(""));
    // Commas and parentheses matter beyond the DNS rules: ResolveStep joins its items with "," and
    // puts names in parentheses, so such a name would blur the result text.
    for (const char* bad : {"a,b.org", "a(b).org", "a b", "a..b", ".a", "a.", "a*b"})
        EXPECT_FALSE(IsDnsHostName(bad)) << bad;
    EXPECT_TRUE(IsDnsNameWithin("a.example.org", "example.org"));
    EXPECT_TRUE(IsDnsNameWithin("example.org", "example.org"));
    EXPECT_TRUE(IsDnsNameWithin("example.org", ""));
    // The zone has to match at a label boundary; a bare comparison of endings would accept this
    // name.
    EXPECT_FALSE(IsDnsNameWithin("badexample.org", "example.org"));
    EXPECT_FALSE(IsDnsNameWithin("org", "example.org"));
}

// One record per section, so a record's index in the parsed list also tells which section it must
// come from.
Response Sample() {
    Response r;
    r.id = 7;
    r.qname = "example.org";
    r.qtype = kDnsTypeMx;
    r.answers = {Rr::Mx("example.org", 10, "mx.example.org")};
    r.authority = {Rr::Ns("example.org", "ns.example.org")};
    r.additional = {Rr::A("mx.example.org", "192.0.2.1")};
    return r;
}

TEST(DnsResponse, ReadsTheThreeSections) {
    const Bytes b = Sample().Build();
    DnsResponse response;
    ASSERT_TRUE(ParseDnsResponse(b, response));
    EXPECT_EQ(response.header.id, 7);
    EXPECT_EQ(response.questionName, "example.org");
    EXPECT_EQ(response.questionType, kDnsTypeMx);
    ASSERT_EQ(response.records.size(), 3u);
    EXPECT_EQ(response.records[0].section, DnsSection::kAnswer);
    EXPECT_EQ(response.records[0].preference, 10);
    EXPECT_EQ(response.records[0].host, "mx.example.org");
    EXPECT_EQ(response.records[1].section, DnsSection::kAuthority);
    EXPECT_EQ(response.records[1].host, "ns.example.org");
    EXPECT_EQ(response.records[2].section, DnsSection::kAdditional);
    EXPECT_EQ(DottedAddress(response.records[2].address), "192.0.2.1");
    for (const auto& rec : response.records) EXPECT_TRUE(rec.usable);
}

TEST(DnsResponse, CompressedNamesInRdata) {
    // example.org MX 5 -> mail + pointer to the question name.
    Bytes b = {0, 9, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    PutName(b, "example.org");  // at 12
    PutU16(b, kDnsTypeMx);
    PutU16(b, 1);
    b.insert(b.end(), {0xC0, 12});
    PutU16(b, kDnsTypeMx);
    PutU16(b, 1);
    PutU32(b, 60);
    // RDLENGTH counts the bytes as sent, not the expanded name: 2 of preference, 5 for "mail" with
    // its length byte and 2 of pointer.
    PutU16(b, 9);
    PutU16(b, 5);
    // The pointer's 12 counts from the start of the message, not of the RDATA, so the name can be
    // read only with the whole datagram at hand.
    b.insert(b.end(), {4, 'm', 'a', 'i', 'l', 0xC0, 12});
    DnsResponse response;
    ASSERT_TRUE(ParseDnsResponse(b, response));
    ASSERT_EQ(response.records.size(), 1u);
    EXPECT_TRUE(response.records[0].usable);
    EXPECT_EQ(response.records[0].owner, "example.org");
    EXPECT_EQ(response.records[0].host, "mail.example.org");
}

// Two grades of damage: where the record boundaries are lost, the whole response is refused; where
// just one record's content is bad, that record is marked unusable and the rest still counts.
// `firstUsable` is looked at only when `parses` is true.
struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
    bool parses;       // the response as a whole is read
    bool firstUsable;  // its answer record is usable
};

class DnsResponseDamage : public testing::TestWithParam<Damage> {};

TEST_P(DnsResponseDamage, StaysInsideTheDatagram) {
    const Damage& d = GetParam();
    Response one;
    one.id = 7;
    one.qname = "example.org";
    one.qtype = kDnsTypeMx;
    one.answers = {Rr::Mx("example.org", 10, "mx.example.org")};
    Bytes b = one.Build();
    d.apply(b);
    DnsResponse response;
    ASSERT_EQ(ParseDnsResponse(b, response), d.parses) << d.what;
    if (d.parses) {
        ASSERT_FALSE(response.records.empty()) << d.what;
        EXPECT_EQ(response.records[0].usable, d.firstUsable) << d.what;
    } else {
        // A refused response must not leave behind the records read before the fault.
        EXPECT_TRUE(response.records.empty()) << d.what;
    }
}

// The answer record of the sample starts at 29: owner (13), type, class, TTL,
// RDLENGTH at 29 + 21 = 50, RDATA at 52 (preference, then 16 bytes of name).
constexpr std::size_t kRdLength = 29 + 13 + 8;

// The intact datagram is 70 bytes long with an RDLENGTH of 18. Bytes 5, 7 and 11 are the low bytes
// of the question, answer and additional counts. An RDLENGTH of 40 would end at 52 + 40 = 92, past
// the end, while 17 merely cuts off the name's final zero. The comma and the parenthesis replace
// letters, not length bytes, so the structure stays whole.
INSTANTIATE_TEST_SUITE_P(
    Table, DnsResponseDamage,
    testing::Values(Damage{"intact", [](Bytes&) {}, true, true},
                    Damage{"header only", [](Bytes& b) { b.resize(12); }, false, false},
                    Damage{"no question", [](Bytes& b) { b[5] = 0; }, false, false},
                    Damage{"two questions", [](Bytes& b) { b[5] = 2; }, false, false},
                    Damage{"question cut", [](Bytes& b) { b.resize(20); }, false, false},
                    Damage{"more answers counted than present", [](Bytes& b) { b[7] = 2; }, false, false},
                    Damage{"additional counted, none present", [](Bytes& b) { b[11] = 1; }, false, false},
                    Damage{"record header cut", [](Bytes& b) { b.resize(kRdLength); }, false, false},
                    Damage{"RDATA runs past the end", [](Bytes& b) { b[kRdLength + 1] = 40; }, false, false},
                    Damage{"RDATA longer than its name",
                           [](Bytes& b) {
                               b[kRdLength + 1] += 2;
                               // Keeps the longer RDATA inside the datagram; without these two
                               // bytes the whole response would be refused instead of the one
                               // record.
                               b.insert(b.end(), {0, 0});
                           },
                           true, false},
                    Damage{"RDATA shorter than its name", [](Bytes& b) { b[kRdLength + 1] -= 1; }, true,
                           false},
                    Damage{"exchanger name loops",
                           [](Bytes& b) {
                               // The exchanger becomes a pointer to itself.
                               b.resize(kRdLength + 4);
                               // The preference stays, and the 2-byte pointer follows it at offset
                               // 54, which is also where it points.
                               b[kRdLength + 1] = 4;
                               b.insert(b.end(), {0xC0, static_cast<uint8_t>(kRdLength + 4)});
                           },
                           true, false},
                    Damage{"exchanger with a comma", [](Bytes& b) { b[kRdLength + 5] = ','; }, true, false},
                    Damage{"owner with a parenthesis", [](Bytes& b) { b[30] = '('; }, true, false},
                    Damage{"trailing bytes",
                           [](Bytes& b) {
                               // The header's counts decide where reading ends, so bytes behind
                               // the last counted record do no harm.
                               b.insert(b.end(), {1, 2, 3});
                           },
                           true, true}),
    CaseName());

// Unusable records keep their place in the list, and reading goes on behind them: the good address
// in fourth place must still come through.
TEST(DnsResponse, RecordsWithWrongLengthsAreUnusable) {
    Response r;
    r.qname = "example.org";
    Rr shortA = Rr::A("example.org", "192.0.2.1");
    shortA.rdata.push_back(9);  // five bytes
    Rr soa = Rr::Soa("example.org");
    // An SOA record ends in five 32-bit numbers, 20 bytes.
    soa.rdata.pop_back();  // 19 bytes of numbers
    // Type 16 is TXT. Its length is right, but the client has no use for the type, so it is
    // unusable too.
    Rr txt{"example.org", 16, 60, {3, 'a', 'b', 'c'}};
    r.answers = {shortA, soa, txt, Rr::A("example.org", "192.0.2.2")};
    DnsResponse response;
    ASSERT_TRUE(ParseDnsResponse(r.Build(), response));
    ASSERT_EQ(response.records.size(), 4u);
    EXPECT_FALSE(response.records[0].usable);
    EXPECT_FALSE(response.records[1].usable);
    EXPECT_FALSE(response.records[2].usable);
    EXPECT_TRUE(response.records[3].usable);
}

}  // namespace
}  // namespace tarvex::test
