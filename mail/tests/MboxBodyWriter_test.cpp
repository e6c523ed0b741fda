// Mailbox body conversion: line ends and ">From " quoting, whatever the
// block boundaries of the input.
#include "mail/MboxBodyWriter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

std::string ReadAll(int fd) {
    std::string out;
    char block[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) out.append(block, static_cast<size_t>(n));
    return out;
}

// Converts `body` fed in pieces of `step` bytes (0: all at once).
std::string Convert(const std::string& body, size_t step = 0) {
    UniqueFd fd(::memfd_create("mbox", 0));
    MboxBodyWriter writer(fd.Get());
    if (step == 0) step = body.size() + 1;
    for (size_t i = 0; i < body.size(); i += step)
        writer.Feed(body.data() + i, std::min(step, body.size() - i));
    EXPECT_TRUE(writer.Finish());
    return ReadAll(fd.Get());
}

TEST(MboxBodyWriter, QuotingAndLineEnds) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"From me\r\n", ">From me\r\n"},
        {">From me\r\n", ">>From me\r\n"},
        {">>>From me\r\n", ">>>>From me\r\n"},
        {"From: me\r\n", "From: me\r\n"},
        {"Fro\r\n", "Fro\r\n"},
        {"> From me\r\n", "> From me\r\n"},
        {"a From b\r\n", "a From b\r\n"},
        {"one\ntwo\n", "one\r\ntwo\r\n"},        // lone LF ends a line
        {"a\rb\r\nc\r\r\n", "a\rb\r\nc\r\r\n"},  // lone CR is an ordinary byte
        {"last line", "last line\r\n"},          // unterminated last line
        {"From", "From\r\n"},
        {">>", ">>\r\n"},
        {"\n\r\n\n", "\r\n\r\n\r\n"},                              // empty lines
        {"x\rFrom y\r\n", "x\rFrom y\r\n"},                        // From after a lone CR is mid-line
        {std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},  // NUL bytes are copied
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Convert(c.in), c.out) << c.in;
        EXPECT_EQ(Convert(c.in, 1), c.out) << "byte by byte: " << c.in;
    }
}

TEST(MboxBodyWriter, LongLinesAndManyBlocks) {
    std::string line(200000, 'x');
    std::string body = ">>From " + line + "\r\n" + "From x\n" + line;
    std::string expected = ">>>From " + line + "\r\n" + ">From x\r\n" + line + "\r\n";
    EXPECT_EQ(Convert(body), expected);
    EXPECT_EQ(Convert(body, 4093), expected);
}

TEST(MboxBodyWriter, CopyBodyReadsFromTheCurrentPosition) {
    UniqueFd source(::memfd_create("src", 0));
    UniqueFd mailbox(::memfd_create("mbox", 0));
    std::string file = "From: s\r\nTo: r\r\n\r\nFrom here\r\nbody\n";
    ASSERT_EQ(::write(source.Get(), file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::lseek(source.Get(), 18, SEEK_SET);
    EXPECT_EQ(MboxBodyWriter::CopyBody(source.Get(), mailbox.Get()), "");
    EXPECT_EQ(ReadAll(mailbox.Get()), ">From here\r\nbody\r\n");
    EXPECT_EQ(MboxBodyWriter::CopyBody(-1, mailbox.Get()), "Unexpected error 9 reading message file.");
}

}  // namespace
}  // namespace tarvex
