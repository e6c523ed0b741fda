// The load generator's parts that decide its figures: reply framing, the
// delivery counters (a message counts once it is in the mailbox) and the
// pre-built message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/smtp/DeliveryCounter.h"
#include "bench/smtp/LatencySummary.h"
#include "bench/smtp/LoadPlan.h"
#include "bench/smtp/SmtpReplyReader.h"

namespace tarvex::bench {
namespace {

// Checks the figures of a mail load run by feeding in small inputs and comparing exact results.
// Reply text and mailbox text are cut at every byte position, so the reader and the scanner must
// carry their state from one call to the next. The counter tests share a fixture that gives a test
// its own directory; they append to files there and poll Count() in between. The remaining tests
// check message, recipient, address and percentile functions on fixed values.
TEST(SmtpReplyReader, FramesRepliesWhereverTheBytesSplit) {
    const std::string stream =
        "220 ready\r\n250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n250\r\n354 go\n";
    // Both ends are included, so one part is empty at cut 0 and at the full size.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SmtpReplyReader reader;
        std::vector<SmtpReply> replies;
        SmtpReply reply;
        for (std::string_view part :
             {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
            reader.Append(part);
            while (reader.Next(reply) == SmtpReplyReader::Result::kReply) replies.push_back(reply);
        }
        ASSERT_EQ(replies.size(), 4u) << "cut at " << cut;
        EXPECT_EQ(replies[0].code, 220);
        EXPECT_EQ(replies[1].code, 250);
        EXPECT_EQ(replies[1].lines.size(), 3u);
        EXPECT_TRUE(replies[1].HasKeyword("pipelining"));
        // A keyword matches as a whole word, ignoring case; a prefix does not count.
        EXPECT_FALSE(replies[1].HasKeyword("PIPE"));
        EXPECT_EQ(replies[2].code, 250);  // a bare code is a whole reply
        EXPECT_EQ(replies[3].code, 354);  // and a bare LF ends a line
    }
}

TEST(SmtpReplyReader, RefusesWhatIsNoReply) {
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"no code", "hello\r\n"},
        {"bad separator", "250x\r\n"},
        {"code changes", "250-a\r\n251 b\r\n"},
        {"endless line", std::string(SmtpReplyReader::kMaxReplyBytes + 1, 'x')},
        {"endless reply",
         [] {
             // Continuation lines only, so the reply never ends and the size limit has to stop it.
             std::string many;
             while (many.size() <= SmtpReplyReader::kMaxReplyBytes) many += "250-more\r\n";
             return many;
         }()},
    };
    for (const Case& c : cases) {
        SmtpReplyReader reader;
        reader.Append(c.input);
        SmtpReply reply;
        // One Next() call must reach the error, even for "250-a" then "251 b", where the first
        // line alone is valid.
        EXPECT_EQ(reader.Next(reply), SmtpReplyReader::Result::kError) << c.name;
        EXPECT_FALSE(reader.Error().empty()) << c.name;
    }
}

class CounterFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/tarvex-loadgen-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Append(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next Count().
        std::ofstream(dir_ + "/" + name, std::ios::app | std::ios::binary) << text;
    }
    std::string dir_;
};

TEST_F(CounterFiles, MboxCountsSeparatorLinesWhereverTheFileGrows) {
    // Separators at the start and after LF; a quoted ">From " and a "From "
    // inside a line are body text.
    const std::string mbox =
        "From a@x Mon Jan  1 00:00:00 2024\nbody\n>From quoted\nxFrom inside\n\n"
        "From - Mon Jan  1 00:00:01 2024\r\nFrom: header line\r\n\nFrom b\n";
    // A cut may fall inside "From ", so a partial match has to survive into the second Scan. The
    // three hits are "From a@x", "From - " and "From b"; "From: header" has a colon where the
    // space must be.
    for (size_t cut = 0; cut <= mbox.size(); ++cut) {
        MboxSeparatorScanner scanner;
        scanner.Scan(mbox.data(), cut);
        scanner.Scan(mbox.data() + cut, mbox.size() - cut);
        ASSERT_EQ(scanner.Separators(), 3) << "cut at " << cut;
    }
    MboxCounter counter(dir_ + "/INBOX");
    EXPECT_EQ(counter.Count(), 0);  // not there yet
    for (size_t i = 0; i < mbox.size(); i += 7) {
        Append("INBOX", mbox.substr(i, 7));
        // Polled for its effect: the counter has to take in the file in 7-byte steps and still
        // reach 3 below.
        counter.Count();
    }
    EXPECT_EQ(counter.Count(), 3);
    EXPECT_EQ(counter.WatchedDirectory(), dir_);
    // A mailbox removed and made again is counted afresh.
    std::filesystem::remove(dir_ + "/INBOX");
    Append("INBOX", "From c\nbody\n");
    // The old total of 3 must be dropped, not added to.
    EXPECT_EQ(counter.Count(), 1);
}

// A message sent to several mailboxes counts once it is in all of them.
TEST_F(CounterFiles, MinimumCounterCountsWhatReachedEveryMailbox) {
    std::vector<std::unique_ptr<DeliveryCounter>> each;
    each.push_back(std::make_unique<MboxCounter>(dir_ + "/one"));
    each.push_back(std::make_unique<MboxCounter>(dir_ + "/two"));
    MinimumCounter counter(std::move(each));
    Append("one", "From a\nx\nFrom b\nx\n");
    // The smaller of 2 and 0; after the next append it is the smaller of 2 and 1.
    EXPECT_EQ(counter.Count(), 0);
    Append("two", "From a\nx\n");
    EXPECT_EQ(counter.Count(), 1);
    // One entry per mailbox, with a shared directory repeated.
    EXPECT_EQ(counter.WatchedDirectories(), (std::vector<std::string>{dir_, dir_}));
}

TEST_F(CounterFiles, SinkCounterReadsTheLastWholeCounterLine) {
    SinkCounter counter(dir_ + "/sink.count");
    EXPECT_EQ(counter.Count(), 0);
    // Records end in a carriage return. The last ended one says mesg=2; "sess=2 quit=" is still
    // being written.
    Append("sink.count", "sess=0 quit=0 mesg=1\rsess=1 quit=1 mesg=1\rsess=1 quit=1 mesg=2\rsess=2 quit=");
    EXPECT_EQ(counter.Count(), 2);
    Append("sink.count", "2 mesg=3");
    EXPECT_EQ(counter.Count(), 2);  // the line is not whole yet
    Append("sink.count", "\r");
    EXPECT_EQ(counter.Count(), 3);
}

TEST_F(CounterFiles, DirectoryCountsVisibleEntries) {
    DirectoryCounter counter(dir_);
    Append("1.msg", "x");
    Append("2.msg", "x");
    // A name with a leading dot is left out of the count.
    Append(".tmp", "x");
    EXPECT_EQ(counter.Count(), 2);
    EXPECT_EQ(DirectoryCounter(dir_ + "/missing").Count(), 0);
}

TEST(LoadPlan, MessageHasTheSizeAndNoLineThatAServerWouldChange) {
    for (size_t size : {300u, 1024u, 4096u, 100u * 1024u, 1000u + 78u}) {
        std::string message = BuildMessage(size, "s@x.test", "r@y.test");
        ASSERT_GE(message.size(), 5u);
        // The closing ".\r\n" comes on top of the requested size: 300 gives 303 bytes.
        EXPECT_EQ(message.size(), size + 3) << size;
        EXPECT_EQ(message.substr(message.size() - 5), "\r\n.\r\n");
        size_t start = 0;
        // Stops before the final three bytes, since the end marker is itself a line starting with
        // a dot.
        while (start < message.size() - 3) {
            size_t end = message.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            std::string line = message.substr(start, end - start);
            EXPECT_LE(line.size(), 78u);
            // SMTP doubles a leading dot in transit and mbox writers may quote "From ", so either
            // would change the stored size.
            EXPECT_NE(line.substr(0, 1), ".");
            EXPECT_NE(line.substr(0, 5), "From ");
            EXPECT_EQ(line.find('\n'), std::string::npos);
            start = end + 2;
        }
    }
}

TEST(LoadPlan, RecipientsAndAddressChecks) {
    EXPECT_EQ(Recipients({"u{n}@x.test"}, 3),
              (std::vector<std::string>{"u1@x.test", "u2@x.test", "u3@x.test"}));
    // A fixed list is reused in turn, so the third recipient is the first again.
    EXPECT_EQ(Recipients({"a@x", "b@x"}, 3), (std::vector<std::string>{"a@x", "b@x", "a@x"}));
    EXPECT_EQ(CheckAddress("bench@bench.test"), "");
    for (const char* bad : {"a@x>\r\nRSET", "a\n@x", "<a@x"}) EXPECT_NE(CheckAddress(bad), "") << bad;
}

TEST(LatencySummary, NearestRankPercentiles) {
    std::vector<uint32_t> micros;
    // Descending input, so the result cannot depend on samples arriving sorted. With 100 samples,
    // p90 is the 90th smallest, 90000 microseconds or 90 ms.
    for (uint32_t i = 100; i >= 1; --i) micros.push_back(i * 1000);
    LatencySummary s = LatencySummary::FromMicros(micros);
    EXPECT_EQ(s.count, 100u);
    EXPECT_DOUBLE_EQ(s.p50Ms, 50);
    EXPECT_DOUBLE_EQ(s.p90Ms, 90);
    EXPECT_DOUBLE_EQ(s.p99Ms, 99);
    EXPECT_DOUBLE_EQ(s.maxMs, 100);
    EXPECT_DOUBLE_EQ(s.minMs, 1);
    // With a single sample, p99 is that sample.
    EXPECT_DOUBLE_EQ(LatencySummary::FromMicros({7000}).p99Ms, 7);
    EXPECT_EQ(LatencySummary::FromMicros({}).count, 0u);
}

}  // namespace
}  // namespace tarvex::bench
