// KvString's tokenising and test operations, the program and current
// directory queries, and the two byte routines with their own contract.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/KvMemory.h"
#include "util/KvString.h"

namespace {

// `remove` also takes the delimiter that was found out of the rest; `skip` goes on to take those
// directly behind it.
struct SplitCase {
    const char* text;
    const char* delimiters;
    bool remove;
    bool skip;
    const char* token;
    const char* rest;
};

// For "a,,b" the token is "a" in each mode, and the rest is ",,b" when the delimiter stays, ",b"
// when it is removed and "b" when the run is skipped. Without a delimiter the whole text becomes
// the token and nothing is left, which can end a loop over the tokens.
TEST(KvStringTest, SplitTokenCutsAtFirstDelimiter) {
    const SplitCase cases[] = {
        {"MAIL FROM:<a>", ":", true, false, "MAIL FROM", "<a>"},
        {"a,,b", ",", true, true, "a", "b"},
        {"a,,b", ",", true, false, "a", ",b"},
        {"a,,b", ",", false, false, "a", ",,b"},
        {"a,,b", ",", false, true, "a", ",,b"},  // skip needs remove
        {"a, ;b", ", ;", true, true, "a", "b"},
        {"a,,", ",", true, true, "a", ""},
        {",a", ",", true, false, "", "a"},
        {"whole", ",", true, true, "whole", ""},
        {"", ",", true, true, "", ""},
    };
    for (const auto& c : cases) {
        KvString text(c.text);
        std::string token = "stale";
        const KvString& returned = text.SplitToken(token, c.delimiters, c.remove, c.skip);
        EXPECT_EQ(token, c.token) << c.text << " remove=" << c.remove << " skip=" << c.skip;
        EXPECT_EQ(text, c.rest) << c.text << " remove=" << c.remove << " skip=" << c.skip;
        // The object itself holds the rest and is returned by reference, not as a copy.
        EXPECT_EQ(&returned, &text);
    }
}

// Text that was put in is not searched again: "aab" becomes "ab" and stops there, though that is a
// new match. An empty search text changes nothing, and false as last argument ends after the first
// match.
TEST(KvStringTest, ReplaceScansLeftToRightWithoutRescanning) {
    const KvString aab("aab");
    EXPECT_EQ(aab.Replace("ab", "b", true), "ab");
    EXPECT_EQ(KvString("aaaa").Replace("aa", "a", true), "aa");
    EXPECT_EQ(KvString("a.b.c").Replace(".", "::", false), "a::b.c");
    EXPECT_EQ(KvString("a.b.c").Replace(".", "", true), "abc");
    EXPECT_EQ(KvString("abc").Replace("x", "y", true), "abc");
    EXPECT_EQ(KvString("abc").Replace("", "y", true), "abc");
    EXPECT_EQ(aab, "aab");  // copies, the original stays
    EXPECT_EQ(KvString("a\\b/c").ReplaceAnyOf("\\/", "~~"), "a~~b~~c");
}

TEST(KvStringTest, PositionTestsStayInsideTheString) {
    const KvString text("ab");
    EXPECT_TRUE(text.CharAtIs(1, 'b'));
    // std::string yields a zero at index size(), so the range check must come before the
    // comparison or this would be true.
    EXPECT_FALSE(text.CharAtIs(2, '\0'));
    EXPECT_FALSE(text.CharAtIs(static_cast<std::size_t>(-1), 'a'));
    EXPECT_TRUE(text.CharAtIsOneOf(0, "xa"));
    // The explicit length puts a zero byte into the set; the plain literal would give an empty
    // one.
    EXPECT_FALSE(text.CharAtIsOneOf(2, std::string_view("\0", 1)));
    EXPECT_FALSE(KvString().CharAtIsOneOf(0, "a"));

    std::size_t position = 99;
    EXPECT_TRUE(KvString("user@host").FindOneOf("@.", &position));
    EXPECT_EQ(position, 4u);
    EXPECT_FALSE(KvString("user").FindOneOf("@."));
    EXPECT_FALSE(KvString("user").FindOneOf(""));
    EXPECT_TRUE(KvString("user").ContainsNoneOf("<>"));
    // On failure the position is that of the first forbidden character, here 2, after "us".
    EXPECT_FALSE(KvString("us<er").ContainsNoneOf("<>", &position));
    EXPECT_EQ(position, 2u);
    EXPECT_TRUE(KvString().IsEmpty());
    EXPECT_TRUE(text.IsNotEmpty());
}

TEST(KvStringTest, SmallBuilders) {
    // Only ASCII letters change. The two bytes of the UTF-8 letter must stay as they are, or the
    // text would no longer be the same character.
    EXPECT_EQ(KvString("MiXeD\xC3\x89").ToLowerCopy(), "mixed\xC3\x89");
    KvString list;
    // The separator goes in only when there is text before it, so a list never starts with one.
    list.AppendWithSeparator("a", ";").AppendWithSeparator("b", ";");
    EXPECT_EQ(list, "a;b");
    EXPECT_EQ(KvString::FromInt(-42), "-42");
    EXPECT_EQ(KvString("SOFTWARE").EnsureTrailingBackslash().EnsureTrailingBackslash(), "SOFTWARE\\");
    EXPECT_EQ(KvString("/var").EnsureTrailingSlash().EnsureTrailingSlash(), "/var/");
    EXPECT_EQ(KvString().EnsureTrailingSlash(), "/");
}

TEST(KvStringTest, ProgramPathAndDirectory) {
    const KvString path = KvString::ProgramFilePath();
    const KvString directory = KvString::ProgramDirectory();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // This is the file name of the test program itself, so renaming the build target means
    // changing it here.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "tarvex_util_tests");
    EXPECT_EQ(directory.back(), '/');
    EXPECT_EQ(path.substr(0, directory.size()), directory);
}

TEST(KvStringTest, CurrentDirectoryHasTrailingSlashAndReportsErrno) {
    int error = -1;
    // chdir acts on the whole process, so the old directory is kept and restored at the end for
    // the tests that follow.
    const KvString before = KvString::CurrentDirectory(error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(before.back(), '/');

    // A removed current directory cannot be read back.
    char templ[] = "/tmp/kvstring_cwd_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    ASSERT_EQ(::chdir(templ), 0);
    EXPECT_EQ(KvString::CurrentDirectory(error), std::string(templ) + "/");
    // Linux lets a process remove its own current directory; asking for its path then fails with
    // ENOENT, which is the failure wanted here.
    ASSERT_EQ(::rmdir(templ), 0);
    EXPECT_TRUE(KvString::CurrentDirectory(error).empty());
    EXPECT_EQ(error, ENOENT);
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

// The 'x' filling shows each byte that is written. Unlike strncpy the copy does not pad: "ab" with
// bound 6 writes three bytes. A source as long as the bound or longer gets no zero, so a caller
// who needs a C string must add one.
TEST(KvMemoryTest, BoundedCopyWritesOneZeroOnlyBeforeTheBound) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    tarvex::CopyBounded(buffer, "ab", 6);
    EXPECT_EQ(std::string(buffer, 8), std::string("ab\0xxxxx", 8));  // no padding

    std::memset(buffer, 'x', sizeof buffer);
    tarvex::CopyBounded(buffer, "abcdef", 4);
    EXPECT_EQ(std::string(buffer, 8), "abcdxxxx");  // no terminator at the bound

    std::memset(buffer, 'x', sizeof buffer);
    tarvex::CopyBounded(buffer, "abc", 3);
    EXPECT_EQ(std::string(buffer, 8), "abcxxxxx");
}

// The sign is the reverse of memcmp's: "abc" against "abd" gives 'd' - 'c' = 1. Code that sorts by
// this result gets descending order if it expects the usual sign.
TEST(KvMemoryTest, CompareReturnsSecondMinusFirst) {
    EXPECT_EQ(tarvex::CompareBytes("abc", "abc", 3), 0);
    EXPECT_EQ(tarvex::CompareBytes("abc", "abd", 3), 1);
    EXPECT_EQ(tarvex::CompareBytes("abd", "abc", 3), -1);
    // Read as signed characters, the bytes would give -1 - 1 = -2 and not 254.
    EXPECT_EQ(tarvex::CompareBytes("a\x01", "a\xff", 2), 0xff - 0x01);  // bytes are unsigned
    EXPECT_EQ(tarvex::CompareBytes("ax", "ay", 1), 0);
}

}  // namespace
