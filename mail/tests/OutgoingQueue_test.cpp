// The outgoing queue and the retry manager on the dispatcher: delivery host
// by host, the connection limit, refusals and their reports, deferred
// recipients and retries without duplicates, the per-host books, the delay
// notice and expiry, left-over files, stale answers and the remote queue
// start.  Time moves by the tick offset and by file times set back; the
// retry tick is run by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/TickCount.h"
#include "mail/MessageFiles.h"
#include "mail/tests/OutgoingServer.h"
#include "platform/AtomicFile.h"
#include "userdb/StatisticsFile.h"

namespace tarvex::test {
namespace {

// Tick advances are in milliseconds. Each of these two constants is its nominal interval plus one
// second (300 s + 1 s, 3600 s + 1 s), so one advance passes the due time instead of landing on it.
constexpr uint32_t kFiveMinutes = 301000;
constexpr uint32_t kOneHour = 3601000;
// In seconds, because it is combined with file times. A test that advances the tick by days
// multiplies it by 1000 first.
constexpr time_t kDay = 86400;

// The lines of `text` that begin with `prefix`.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    // Lines end with CRLF and are returned without it. With the text "A: 1\r\nB: 2" and the prefix
    // "B: ", the first pass finds end 4 and moves start to 6. The second finds no CRLF, takes the
    // rest as the line and leaves start past the end, which stops the loop. A remainder shorter
    // than the prefix compares unequal, so it is skipped. No match gives an empty vector.
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0) lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Backdating a file makes its message old without waiting. The assertion leaves this helper only:
// a failure marks the test as failed, but the calling test body runs on.
void SetFileTime(const std::string& path, time_t when) {
    struct utimbuf times {
        when, when
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A file that cannot be examined gives 0, so a comparison with an expected time fails for a
// missing file too.
time_t FileTime(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

class OutgoingQueueTest : public ::testing::Test {
  protected:
    // The tick offset lives outside the fixture, so it has to go back to zero here. Otherwise the
    // next test in the process would start with a clock already moved on.
    void TearDown() override { SetTickOffsetForTesting(0); }

    std::string Out(const std::string& name) const { return root.out + "/" + name; }
    // The leading wildcard also finds names with an underscore in front, such as _outgng_5.msg.
    // Temporary files such as temp_outmsg_3.msg do not match.
    std::vector<std::string> OutgoingFiles() const { return List(root.out, "*outgng*"); }
    // Moves the clock on and runs the retry tick.
    void Tick(uint32_t advanceMs = 0) {
        // Advances add up over a test: Tick(kFiveMinutes) followed by Tick(kOneHour) leaves the
        // clock 3902 seconds ahead. Tick() without an argument runs the handler again at the same
        // time, which shows what happens for a reason other than time passing.
        offset_ += advanceMs;
        SetTickOffsetForTesting(offset_);
        server.retry->handleTimer();
    }
    // Sends a message to a host and waits until the retry manager has it.
    bool WaitForRetry(size_t count) {
        // This only waits; the caller has sent the messages or written the files before. The count
        // must match exactly and the server must be idle in the same poll, so that no lookup,
        // session or report is still under way when the test goes on to its checks.
        return WaitUntil([&] { return server.retry->GetWaitingCount() == count && server.Idle(); });
    }
    // Builds the outcome of a session that ran, with an SMTP reply for each named recipient. A
    // recipient without an entry counts as delivered: where just b and c have replies, a is marked
    // done in the file.
    static Outcome Replies(std::map<std::string, std::string> replies) {
        Outcome outcome;
        outcome.replies = std::move(replies);
        return outcome;
    }

    // The order of these members matters. The scratch directory is made before the server and
    // destroyed after it, so the server has its directories for its whole life.
    ScratchRoot root;
    OutgoingServer server;
    // The sum of the advances so far in milliseconds. A test that sets it directly must also pass
    // it to SetTickOffsetForTesting, as the clock does not read it from here.
    uint32_t offset_ = 0;
};

// Recipients are grouped by host even when they are not adjacent: a and c share the x.net session
// although b at y.net stands between them. Three recipients therefore give two jobs.
TEST_F(OutgoingQueueTest, EachHostGetsOneSessionAndTheFileGoesWhenAllAreDone) {
    server.Start();
    server.incoming->Send("s@client.net", {"a@x.net", "b@y.net", "c@x.net"});
    // Two recorded jobs are not enough to go on, because the answers may still be in processing.
    // The file's removal can be checked only once the server is idle as well.
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 2 && server.Idle(); }));
    std::vector<Job> jobs = server.sender->Jobs();
    EXPECT_EQ(jobs[0].host, "x.net");
    EXPECT_EQ(jobs[0].rcpts, (std::vector<std::string>{"a@x.net", "c@x.net"}));
    EXPECT_EQ(jobs[0].address, "127.0.0.1(mx.x.net)");
    EXPECT_EQ(jobs[0].sender, "s@client.net");
    // The envelope lines at the top of the outgoing file, which name the sender and the
    // recipients, are not part of what is delivered.
    EXPECT_EQ(jobs[0].body, "Subject: test\r\n\r\nBody\r\n\r\n");
    EXPECT_EQ(jobs[1].rcpts, std::vector<std::string>{"b@y.net"});
    EXPECT_EQ(jobs[1].body, jobs[0].body);
    EXPECT_TRUE(OutgoingFiles().empty());
    EXPECT_TRUE(server.incoming->Reports().empty());
    // Nothing may stay in the retry manager's schedule for a message that was delivered at the
    // first try.
    EXPECT_EQ(server.retry->GetScheduledCount(), 0u);
}

TEST_F(OutgoingQueueTest, AtMostTheLimitIsInDeliveryAndEachEndStartsTheNext) {
    // Without a rule the sender gives no answer by itself: jobs stay held until AnswerHeld is
    // called. That lets the test look at the queue while deliveries are in progress.
    server.sender->rule = nullptr;
    server.Start();
    // Five different hosts, so the limit per destination plays no part and the overall limit of
    // two alone decides. Two are held and three are queued.
    for (int i = 0; i < 5; ++i) server.incoming->Send("s@client.net", {"r@x" + std::to_string(i) + ".net"});
    ASSERT_TRUE(
        WaitUntil([&] { return server.outgoing->GetQueueCount() == 3 && server.sender->HeldCount() == 2; }));
    EXPECT_EQ(server.outgoing->activeCount(), 2u);
    // Answers one held job. Its slot goes to the next message, so two are held again while the
    // queue falls from three to two.
    server.sender->AnswerHeld();
    ASSERT_TRUE(
        WaitUntil([&] { return server.outgoing->GetQueueCount() == 2 && server.sender->HeldCount() == 2; }));
    // The number of held jobs can be zero for a moment between an answer and the next start, so it
    // cannot end the loop alone. The loop also needs all five jobs to have been seen, and waits
    // for a held one before it answers.
    while (server.sender->Jobs().size() < 5 || server.sender->HeldCount() > 0) {
        ASSERT_TRUE(WaitUntil([&] { return server.sender->HeldCount() > 0; }));
        server.sender->AnswerHeld();
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Idle() && OutgoingFiles().empty(); }));
}

// A destination that has not delivered yet (or whose host failed as a
// whole) has one slot: a silent host cannot hold every slot, and one that
// delivers gets them all.
TEST_F(OutgoingQueueTest, ASilentDestinationHoldsOneSlotOnly) {
    // Jobs for silent.net are held, while those for x.net are answered at once. The silent
    // messages are sent first, so they would fill both slots if nothing limited them.
    server.sender->holdIf = [](const Job& job) { return job.host == "silent.net"; };
    server.Start();
    for (int i = 0; i < 3; ++i)
        server.incoming->Send("s@client.net", {"q" + std::to_string(i) + "@silent.net"});
    // One silent.net job keeps one slot, and the three x.net messages pass through the other one
    // after another. That makes four jobs, with the two remaining silent.net messages in the
    // queue.
    for (int i = 0; i < 3; ++i) server.incoming->Send("s@client.net", {"r" + std::to_string(i) + "@x.net"});
    ASSERT_TRUE(WaitUntil(
        [&] { return server.sender->Jobs().size() == 4 && server.outgoing->GetQueueCount() == 2; }));
    EXPECT_EQ(server.sender->HeldCount(), 1u);
    // The messages that wait for the destination hold no descriptor.
    size_t open = 0;
    // Counts the process's open descriptors whose link leads to an outgoing file. A descriptor may
    // be closed between the listing and the reading of its link; the error code form then returns
    // an empty path, which does not match, instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string().find("/outgng_") != std::string::npos)
            ++open;
    }
    EXPECT_EQ(open, 1u);
    // Not sent but not fatal is a failure of the host that may pass, so the message is kept. The
    // other two silent.net messages reach the retry manager without a session, which is why the
    // job count stays at four.
    Outcome silent;
    silent.notSent = true;
    silent.error = "No reply from the remote server within 300 seconds.";
    server.sender->AnswerHeld(silent);
    // The host is waited for: the others for it join the wait unsent.
    ASSERT_TRUE(WaitForRetry(3));
    EXPECT_EQ(server.sender->Jobs().size(), 4u);

    // x.net has delivered: two of its messages go at once, and the third
    // follows one of them, on its connection, holding no slot of its own.
    server.sender->holdIf = [](const Job&) { return true; };
    // The holding rule is changed while the server is idle, so these three jobs all fall under the
    // new one. Three held jobs with an empty queue mean two in slots and one follower; the last
    // three of the seven recorded jobs are theirs.
    for (int i = 0; i < 3; ++i) server.incoming->Send("s@client.net", {"t" + std::to_string(i) + "@x.net"});
    ASSERT_TRUE(
        WaitUntil([&] { return server.sender->HeldCount() == 3 && server.outgoing->GetQueueCount() == 0; }));
    const std::vector<Job> jobs = server.sender->Jobs();
    EXPECT_EQ(std::count_if(jobs.end() - 3, jobs.end(), [](const Job& job) { return job.successor; }), 1);
}

// A message for a destination that delivers follows one in delivery there
// (one per slot), and takes its slot when it leaves; the slots are never
// more than the limit.
TEST_F(OutgoingQueueTest, AFollowerTakesTheSlotOfTheMessageItFollows) {
    // The first message is answered at once so that x.net counts as a destination that delivers.
    // Without that, the next six would be kept to a single slot and no followers would start.
    server.sender->rule = [](const Job&) { return Outcome{}; };
    server.Start();
    server.incoming->Send("s@client.net", {"a@x.net"});
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 1 && server.Idle(); }));
    // Changed only after the first message has finished, so its answer cannot be affected by it.
    // From here on, jobs are held.
    server.sender->rule = nullptr;
    // Of the six messages two take the slots, two follow them and two stay queued. The active
    // count includes followers, so it is four here, twice the number of slots.
    for (int i = 0; i < 6; ++i) server.incoming->Send("s@client.net", {"r" + std::to_string(i) + "@x.net"});
    ASSERT_TRUE(
        WaitUntil([&] { return server.sender->HeldCount() == 4 && server.outgoing->GetQueueCount() == 2; }));
    EXPECT_EQ(server.outgoing->activeCount(), 4u);
    std::vector<Job> jobs = server.sender->Jobs();
    EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return job.successor; }), 2);
    // One job is answered per pass. A follower that moves into a slot makes room for another
    // follower, and the count of four must not be exceeded at any point of that change.
    while (server.sender->HeldCount() > 0) {
        server.sender->AnswerHeld();
        EXPECT_LE(server.outgoing->activeCount(), 4u);
        ASSERT_TRUE(WaitUntil([&] { return server.Idle() || server.sender->HeldCount() >= 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Idle() && OutgoingFiles().empty(); }));
    jobs = server.sender->Jobs();
    ASSERT_EQ(jobs.size(), 7u);
    // A follower of a message whose destination is known goes there without
    // asking the DNS module.
    EXPECT_LT(server.dns->RequestCount(), 7u);
    // Jobs that skipped the lookup must carry the same address as those that made it.
    for (const Job& job : jobs) EXPECT_EQ(job.address, "127.0.0.1(mx.x.net)");
}

TEST_F(OutgoingQueueTest, WithoutADestinationLimitEverySlotTakesTheNextMessage) {
    // Zero turns the limit per destination off. A destination that has not delivered yet may then
    // take both slots, so of three messages two are held and one is queued.
    TarvexDb_SetIntegerProperty("OutgoingQueue", "MaximumConnectionsPerDestination", 0);
    server.sender->rule = nullptr;
    server.Start();
    for (int i = 0; i < 3; ++i)
        server.incoming->Send("s@client.net", {"q" + std::to_string(i) + "@silent.net"});
    ASSERT_TRUE(
        WaitUntil([&] { return server.sender->HeldCount() == 2 && server.outgoing->GetQueueCount() == 1; }));
}

TEST_F(OutgoingQueueTest, RefusedAreReportedOnceAndDeferredAloneAreRetried) {
    // Counts sessions. The first accepts a, refuses b for good and defers c; later ones accept
    // everyone, so the retry can finish the message.
    int round = 0;
    server.sender->rule = [&round](const Job&) {
        return ++round == 1
                   ? Replies({{"b@x.net", "550 5.1.1 User unknown"}, {"c@x.net", "450 4.2.0 Greylisted"}})
                   : Outcome{};
    };
    server.Start();
    server.incoming->Send("s@client.net", {"a@x.net", "b@x.net", "c@x.net"});
    ASSERT_TRUE(WaitForRetry(1));
    std::vector<std::string> reports = server.incoming->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Lines(reports[0], "Final-Recipient: "),
              std::vector<std::string>{"Final-Recipient: rfc822;b@x.net"});
    // The enhanced code is taken out of the reply and put first: "550 5.1.1 User unknown" becomes
    // "5.1.1 (550 User unknown)". The explanatory text of the report keeps the reply as it came.
    EXPECT_EQ(Lines(reports[0], "Status: "), std::vector<std::string>{"Status: 5.1.1 (550 User unknown)"});
    EXPECT_NE(reports[0].find("Address 'b@x.net':\r\n   550 5.1.1 User unknown\r\n"), std::string::npos);
    ASSERT_EQ(OutgoingFiles().size(), 1u);
    // The envelope in the file records progress: "to:" marks a recipient that is done and "To:"
    // one still pending. Here a is done because it was delivered and b because its refusal was
    // reported, so the retry has only c left.
    const std::string file = ReadFile(Out(OutgoingFiles()[0]));
    EXPECT_EQ(file.substr(0, file.find("\r\n\r\n")),
              "From: s@client.net\r\nto: a@x.net\r\nto: b@x.net\r\nTo: c@x.net");

    Tick(kFiveMinutes);
    ASSERT_TRUE(WaitUntil([&] { return OutgoingFiles().empty() && server.Idle(); }));
    std::vector<Job> jobs = server.sender->Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].rcpts, std::vector<std::string>{"c@x.net"});
    // The retry must not report b a second time, so the count stays at the one report of the first
    // round.
    EXPECT_EQ(server.incoming->Reports().size(), 1u);
    EXPECT_EQ(server.retry->GetScheduledCount(), 0u);
}

TEST_F(OutgoingQueueTest, FailedLookupIsReportedAndTheOtherHostsServed) {
    // The two hosts fail in different ways: bad.net has no usable address and me.net leads back to
    // this server. Both are final, so nothing waits for a retry and the file goes once y.net is
    // served.
    server.dns->addresses["bad.net"] = "0.0.0.0";
    server.dns->loops = {"me.net"};
    server.Start();
    server.incoming->Send("s@client.net", {"a@bad.net", "c@y.net", "m@me.net"});
    ASSERT_TRUE(WaitUntil(
        [&] { return server.sender->Jobs().size() == 1 && server.Idle() && OutgoingFiles().empty(); }));
    std::vector<std::string> reports = server.incoming->Reports();
    // Each failed host has a report of its own, because the reasons differ. The single job is the
    // one for y.net.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(Lines(reports[0], "Final-Recipient: "),
              std::vector<std::string>{"Final-Recipient: rfc822;a@bad.net"});
    EXPECT_EQ(Lines(reports[0], "Status: "),
              std::vector<std::string>{"Status: 5.4.4 (544 Unable to resolve host name for bad.net)"});
    EXPECT_EQ(Lines(reports[0], "Subject: ")[0],
              "Subject: Returned mail: Remote error occurred processing message");
    // Mail that would loop back here is refused with the DNS module's reason.
    EXPECT_EQ(Lines(reports[1], "Final-Recipient: "),
              std::vector<std::string>{"Final-Recipient: rfc822;m@me.net"});
    EXPECT_EQ(Lines(reports[1], "Status: "),
              std::vector<std::string>{"Status: 5.4.6 (550 Mail for me.net loops back to this host)"});
}

TEST_F(OutgoingQueueTest, AnswerWithoutDestinationsKeepsTheMessageForARetry) {
    // The lookup is answered, but with no destination in it. That is treated as passing trouble:
    // no session is started and nothing is reported to the sender.
    server.dns->silent = {"quiet.net"};
    server.Start();
    server.incoming->Send("s@client.net", {"a@quiet.net"});
    ASSERT_TRUE(WaitForRetry(1));
    ASSERT_EQ(OutgoingFiles().size(), 1u);
    // The file tells when it is tried next.
    std::optional<time_t> retryAt = GetRetryTime(Out(OutgoingFiles()[0]));
    ASSERT_TRUE(retryAt);
    // The first retry is 300 seconds away. The margin of five allows for the time the test has
    // taken since the message was scheduled and for the rounding to whole seconds.
    EXPECT_NEAR(static_cast<double>(*retryAt - ::time(nullptr)), 300, 5);
    EXPECT_TRUE(server.sender->Jobs().empty());
    EXPECT_TRUE(server.incoming->Reports().empty());
}

TEST_F(OutgoingQueueTest, FlushRequestTriesEveryWaitingMessageAtTheNextTick) {
    ::setenv("TARVEX_RUN_DIR", root.dir.c_str(), 1);
    server.dns->addresses["slow.net"] = "timeout";
    // The variable has to be set while the server starts, since the test puts its request file
    // into that same directory. It is removed right after, so that other tests in the process do
    // not inherit it.
    server.Start();
    ::unsetenv("TARVEX_RUN_DIR");
    server.incoming->Send("s@client.net", {"a@slow.net"});
    server.incoming->Send("s@client.net", {"b@slow.net"});
    ASSERT_TRUE(WaitForRetry(2));
    // One second is far short of the five-minute delay, so there are still two lookups. This shows
    // that the later ones come from the request and not from the tick itself.
    Tick(1000);
    EXPECT_EQ(server.dns->RequestCount(), 2u);
    const std::string request = root.dir + "/" + QueueFlushFileName("Tarvex-Smtp");
    WriteFile(request, "");
    // The clock does not move here. The tick finds the request file, removes it so that it works
    // once, and tries both messages again, which takes the lookups from two to four.
    Tick();
    EXPECT_FALSE(Exists(request));
    ASSERT_TRUE(WaitUntil([&] { return server.dns->RequestCount() == 4 && WaitForRetry(2); }));
    EXPECT_NE(root.Log().find("Queue flush requested: every waiting message is tried now."),
              std::string::npos);
}

TEST_F(OutgoingQueueTest, AWaitedHostHoldsNewMessagesAndADeliveryThereLetsTheNextGo) {
    server.dns->addresses["slow.net"] = "timeout";
    server.Start();
    server.incoming->Send("s@client.net", {"a@slow.net"});
    ASSERT_TRUE(WaitForRetry(1));
    {
        // The server reads this table from its own side, so a change during a test needs the lock.
        // With the entry gone, slow.net resolves like an ordinary host.
        std::lock_guard hold(server.dns->lock_);
        server.dns->addresses.erase("slow.net");
    }
    // The second message starts its schedule later, so only the first is due.
    offset_ = 200000;
    SetTickOffsetForTesting(offset_);
    server.incoming->Send("s@client.net", {"b@slow.net"});
    ASSERT_TRUE(WaitForRetry(2));
    EXPECT_TRUE(server.sender->Jobs().empty());

    // The advance is 301000 - 200000 + 1000 = 102000 ms, which puts the clock at 302 s. That is
    // past the first message's 300 s and well before the second's 500 s.
    Tick(kFiveMinutes - 200000 + 1000);
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 1 && WaitForRetry(1); }));
    EXPECT_EQ(server.sender->Jobs()[0].rcpts, std::vector<std::string>{"a@slow.net"});
    // No time passes, so the second message is not due by its own schedule. It is tried because
    // the delivery of the first has shown that the host answers.
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 2 && WaitForRetry(0); }));
    EXPECT_TRUE(OutgoingFiles().empty());
    EXPECT_EQ(server.retry->GetScheduledCount(), 0u);
    EXPECT_NE(root.Log().find("Another entry for node 'slow.net' found, retrying."), std::string::npos);
}

// The message is in the retry manager's books when its retry round ends in
// a fatal session: finishing it takes it out of them, so the next tick and
// the stop find nothing freed (the AddressSanitizer build runs this too).
TEST_F(OutgoingQueueTest, FatalSessionInARetryRoundFinishesTheMessageOnce) {
    // Counts x.net sessions alone, since jobs for y.net return before it is raised. The first
    // x.net session fails with a 421 that can be retried, the second with a fatal 554.
    int round = 0;
    server.sender->rule = [&round](const Job& job) {
        if (job.host == "y.net") return Outcome{};
        Outcome outcome;
        outcome.notSent = true;
        outcome.fatal = ++round > 1;
        outcome.error = outcome.fatal ? "554 5.7.1 Go away" : "421 Try later";
        outcome.log = outcome.fatal ? ">>> MAIL FROM:<s@client.net>\r\n<<< 554 5.7.1 Go away" : "";
        return outcome;
    };
    server.Start();
    server.incoming->Send("s@client.net", {"a@x.net", "b@y.net"});
    ASSERT_TRUE(WaitForRetry(1));
    // A failure that may pass is not reported to the sender; the message just waits.
    EXPECT_TRUE(server.incoming->Reports().empty());

    Tick(kFiveMinutes);
    ASSERT_TRUE(WaitUntil([&] { return OutgoingFiles().empty() && server.Idle(); }));
    EXPECT_EQ(server.retry->GetScheduledCount(), 0u);
    std::vector<std::string> reports = server.incoming->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Lines(reports[0], "Status: "), std::vector<std::string>{"Status: 5.7.1 (554 Go away)"});
    EXPECT_NE(
        reports[0].find("Error occured talking with host mx.x.net at ip 127.0.0.1:\r\n554 5.7.1 Go away\r\n"
                        "Log follows:\r\n\r\n>>> MAIL FROM:<s@client.net>\r\n<<< 554 5.7.1 Go away\r\n"),
        std::string::npos);
    // An entry left behind by the finished message would come due within this hour and be tried
    // again. The three jobs are x.net and y.net in the first round and x.net in the second.
    Tick(kOneHour);
    server.Stop();
    EXPECT_EQ(server.sender->Jobs().size(), 3u);
}

TEST_F(OutgoingQueueTest, FatalEndReportsTheUnplacedAndKeepsTheDeferred) {
    // The session ends fatally, yet b has a temporary reply of its own. That reply takes
    // precedence for b, while a, which got none, falls under the fatal error and is reported.
    server.sender->rule = [](const Job&) {
        Outcome outcome = Replies({{"b@x.net", "452 4.5.3 Too many recipients"}});
        outcome.notSent = outcome.fatal = true;
        outcome.error = "554 Transaction failed";
        return outcome;
    };
    server.Start();
    server.incoming->Send("s@client.net", {"a@x.net", "b@x.net"});
    ASSERT_TRUE(WaitForRetry(1));
    std::vector<std::string> reports = server.incoming->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Lines(reports[0], "Final-Recipient: "),
              std::vector<std::string>{"Final-Recipient: rfc822;a@x.net"});
    EXPECT_EQ(Lines(reports[0], "Status: "), std::vector<std::string>{"Status: 5.0.0 ( Transaction failed)"});
    ASSERT_EQ(OutgoingFiles().size(), 1u);
    const std::string file = ReadFile(Out(OutgoingFiles()[0]));
    // Recipient a is done because its report exists; b stays pending, and so the file stays as
    // well.
    EXPECT_EQ(file.substr(0, file.find("\r\n\r\n")), "From: s@client.net\r\nto: a@x.net\r\nTo: b@x.net");
}

TEST_F(OutgoingQueueTest, AnswersForMessagesThatAreGoneAreIgnored) {
    server.Start();
    // None of these three answers belongs to a known message: the numbers 77 and 78 were never
    // given out here, and the third has number 0 together with the fatal flag. Each must be
    // dropped without a report.
    auto sent = std::make_unique<MxEvent_SentMessage>();
    sent->messageId = 77;
    server.sender->PostAsyncEvent(std::move(sent));
    auto notSent = std::make_unique<MxEvent_NotSentMessage>();
    notSent->messageId = 0;
    notSent->fatal = true;
    server.sender->PostAsyncEvent(std::move(notSent));
    auto resolved = std::make_unique<MxEvent_NodeResolved>();
    resolved->messageId = 78;
    resolved->nodes.push_back(std::make_unique<MxResolveNodeItem>());
    server.dns->PostAsyncEvent(std::move(resolved));
    // An ordinary message sent after the stray answers shows that the queue still works once they
    // have been handled.
    server.incoming->Send("s@client.net", {"a@x.net"});
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 1 && OutgoingFiles().empty(); }));
    // A second answer for the same send.
    auto again = std::make_unique<MxEvent_SentMessage>();
    // This number did belong to a message, but that message is finished and its file gone. The
    // repeated answer must not touch the next one.
    again->messageId = server.sender->Jobs()[0].messageId;
    server.sender->PostAsyncEvent(std::move(again));
    server.incoming->Send("s@client.net", {"b@x.net"});
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 2 && OutgoingFiles().empty(); }));
    EXPECT_TRUE(server.incoming->Reports().empty());
}

TEST_F(OutgoingQueueTest, LeftOverFilesAreQueuedWithTheirPendingRecipientsOnly) {
    // Two hours is young enough that no delay notice is due, and distinct enough from the present
    // to show whether the file's time was kept.
    const time_t old = ::time(nullptr) - 7200;
    WriteFile(Out("outgng_5.msg"),
              "From: s@client.net\r\nto: done@x.net\r\nTo: a@x.net\r\nTo: c@x.net\r\n\r\nSubject: "
              "old\r\n\r\nb\r\n");
    SetFileTime(Out("outgng_5.msg"), old);
    // The underscore in front marks a file whose delay notice was given. It is loaded like the
    // others.
    WriteFile(Out("_outgng_7.msg"), "From: s@client.net\r\nTo: b@y.net\r\n\r\nSubject: older\r\n\r\nb\r\n");
    // The envelope is never closed by an empty line, so this is no complete message.
    WriteFile(Out("outgng_9.msg"), "From: s@client.net\r\nTo: b@y.net\r\n");
    // An envelope longer than a file may hold cannot be loaded either.
    WriteFile(Out("outgng_10.msg"),
              "From: s@client.net\r\nTo: " + std::string(70000, 'a') + "@y.net\r\n\r\nb\r\n");
    // The lower-case "to:" says that the only recipient is done, so there is nothing left to send
    // and the file is removed.
    WriteFile(Out("outgng_11.msg"), "From: s@client.net\r\nto: b@y.net\r\n\r\nSubject: done\r\n\r\nb\r\n");
    // A half-written temporary file never became an outgoing message. It is deleted at the start
    // and not queued.
    WriteFile(Out("temp_outmsg_3.msg"), "From: s@client.net\r\nTo: half");
    server.sender->rule = [](const Job& job) { return Replies({{"c@x.net", "451 Later"}}); };
    server.Start();
    ASSERT_TRUE(WaitForRetry(1));
    std::vector<Job> jobs = server.sender->Jobs();
    // Two of the five outgoing files have something to send: outgng_5 with its two pending
    // recipients, and _outgng_7.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].rcpts, (std::vector<std::string>{"a@x.net", "c@x.net"}));
    EXPECT_EQ(jobs[0].body, "Subject: old\r\n\r\nb\r\n");
    EXPECT_EQ(jobs[1].rcpts, std::vector<std::string>{"b@y.net"});
    // What cannot be loaded is moved aside once, logged as an error; a file
    // whose recipients are all done is finished.
    EXPECT_EQ(OutgoingFiles(), (std::vector<std::string>{"outgng_5.msg"}));
    EXPECT_EQ(List(root.out + "/bad"), (std::vector<std::string>{"outgng_10.msg", "outgng_9.msg"}));
    EXPECT_NE(root.Log().find("Outgoing file outgng_10.msg cannot be read as a message; it is moved to"),
              std::string::npos);
    EXPECT_FALSE(Exists(Out("temp_outmsg_3.msg")));
    // The recipient done earlier keeps its mark, a gains one by this delivery, and c stays pending
    // after its 451.
    const std::string file = ReadFile(Out("outgng_5.msg"));
    EXPECT_EQ(file.substr(0, file.find("\r\n\r\n")),
              "From: s@client.net\r\nto: done@x.net\r\nto: a@x.net\r\nTo: c@x.net");
    // The file's time is the message's age: marking recipients keeps it.
    EXPECT_EQ(FileTime(Out("outgng_5.msg")), old);
}

TEST_F(OutgoingQueueTest, OneDayOldMessageGetsOneDelayNoticeAndItsFileAMark) {
    server.dns->addresses["slow.net"] = "timeout";
    // 25 hours is past the one day after which a notice is given and far from the seven days at
    // which a message expires.
    const time_t old = ::time(nullptr) - 25 * 3600;
    const std::string content =
        "From: s@client.net\r\nTo: a@slow.net\r\nTo: b@slow.net\r\n\r\nSubject: late\r\n\r\nb\r\n";
    WriteFile(Out("outgng_5.msg"), content);
    // Names in use by what is no message file (a folder).
    std::filesystem::create_directory(Out("_outgng_5.msg"));
    WriteFile(Out("outgng_6.msg"), content);
    // Every name the mark of outgng_6 could take is in use.
    for (int k = 0; k < Module_RetryManager::kRenameTries; ++k)
        std::filesystem::create_directory(
            Out(k == 0 ? "_outgng_6.msg" : "_outgng_6_" + std::to_string(k) + ".msg"));
    // The times are set after the writing, which would otherwise renew them, and before the start,
    // when the age is read.
    SetFileTime(Out("outgng_5.msg"), old);
    SetFileTime(Out("outgng_6.msg"), old);
    server.Start();
    ASSERT_TRUE(WaitForRetry(2));
    // The plain name _outgng_5.msg belongs to a folder, so the mark moves on to the first numbered
    // name.
    EXPECT_TRUE(Exists(Out("_outgng_5_1.msg")));
    EXPECT_TRUE(Exists(Out("outgng_6.msg")));
    std::vector<std::string> reports = server.incoming->Reports();
    ASSERT_EQ(reports.size(), 2u);
    MxEvent_QueueOutMessage dates;
    // The end date counts from the file's time and not from the notice: a message 25 hours old is
    // tried for seven days from its arrival, not for seven more.
    const std::string until = "Will-Retry-Until: " + dates.formatDate(old + 7 * kDay);
    for (const std::string& report : reports) {
        // Each message has two recipients, so each report holds two entries of every field.
        EXPECT_EQ(Lines(report, "Status: "),
                  std::vector<std::string>(2, "Status: 4.4.1 (Have retried for 1 day.)"));
        EXPECT_EQ(Lines(report, "Action: "), std::vector<std::string>(2, "Action: delayed"));
        EXPECT_EQ(Lines(report, "Will-Retry-Until: "), std::vector<std::string>(2, until));
        EXPECT_NE(report.find("Have retried for 1 day, will continue for 6 more days."), std::string::npos);
        EXPECT_NE(report.find("Subject: late"), std::string::npos);
    }
    // Stage 4: nothing is due after five minutes, one hour later both are,
    // and a second failure brings no second notice.
    Tick(kFiveMinutes);
    EXPECT_EQ(server.retry->GetWaitingCount(), 2u);
    Tick(kOneHour);
    // Both recipients of a message share one host and so one lookup. Two messages tried twice make
    // four.
    ASSERT_TRUE(WaitUntil([&] { return server.dns->RequestCount() == 4 && WaitForRetry(2); }));
    EXPECT_EQ(server.incoming->Reports().size(), 2u);
}

// The mark of a notice counts once it is renamed and its directory synced:
// until then it is tried again at every tick, and no second notice is given.
TEST_F(OutgoingQueueTest, ADelayNoticeMarkNotOnDiskIsTriedAgain) {
    server.dns->addresses["slow.net"] = "timeout";
    WriteFile(Out("outgng_5.msg"), "From: s@client.net\r\nTo: a@slow.net\r\n\r\nSubject: late\r\n\r\nb\r\n");
    SetFileTime(Out("outgng_5.msg"), ::time(nullptr) - 25 * 3600);
    // Makes folders under all the names a mark could take, or removes them again. This decides
    // whether the rename of outgng_5.msg can succeed.
    const auto blockNames = [&](bool block) {
        for (int k = 0; k < Module_RetryManager::kRenameTries; ++k) {
            const std::string name =
                Out(k == 0 ? "_outgng_5.msg" : "_outgng_5_" + std::to_string(k) + ".msg");
            block ? std::filesystem::create_directory(name) : std::filesystem::remove(name);
        }
    };
    blockNames(true);
    server.Start();
    ASSERT_TRUE(WaitForRetry(1));
    ASSERT_EQ(server.incoming->Reports().size(), 1u);
    EXPECT_TRUE(Exists(Out("outgng_5.msg")));
    // Now the rename can succeed, but the directory sync after it fails once. The file already has
    // its new name, yet the mark does not count as done.
    blockNames(false);
    AtomicFile::FailNextDirectorySyncs(1, EIO);
    Tick();
    EXPECT_TRUE(Exists(Out("_outgng_5.msg")));
    const std::string marked = "The delay notice of _outgng_5.msg is marked on disk now.";
    std::string log = ReadFile(root.dir + "/maillog.txt");
    EXPECT_NE(log.find("Cannot sync the directory of _outgng_5.msg"), std::string::npos) << log;
    EXPECT_EQ(log.find(marked), std::string::npos);
    // The first of these ticks syncs the directory and logs the success. The second must find
    // nothing left to do, which is why the message may appear once only.
    Tick();
    Tick();
    log = ReadFile(root.dir + "/maillog.txt");
    EXPECT_NE(log.find(marked), std::string::npos) << log;
    // The first and the last occurrence are the same, so the line is in the log exactly once.
    EXPECT_EQ(log.find(marked), log.rfind(marked));
    EXPECT_EQ(server.incoming->Reports().size(), 1u);
}

TEST_F(OutgoingQueueTest, SevenDaysOldMessageIsTriedOnceMoreThenExpires) {
    server.dns->addresses["slow.net"] = "timeout";
    WriteFile(Out("outgng_5.msg"),
              "From: s@client.net\r\nTo: a@slow.net\r\nTo: b@slow.net\r\n\r\nSubject: x\r\n\r\nb\r\n");
    // Eight days is past the expiry age at the start. The message is still given one try, whose
    // failure brings the delay notice, and it expires when the next try fails.
    SetFileTime(Out("outgng_5.msg"), ::time(nullptr) - 8 * kDay);
    server.Start();
    ASSERT_TRUE(WaitForRetry(1));
    ASSERT_EQ(server.incoming->Reports().size(), 1u);
    Tick(kOneHour);
    ASSERT_TRUE(WaitUntil([&] { return server.incoming->Reports().size() == 2 && server.Idle(); }));
    const std::string report = server.incoming->Reports()[1];
    // Both recipients are listed in a single expiry report.
    EXPECT_EQ(Lines(report, "Status: "),
              std::vector<std::string>(2, "Status: 5.4.1 (Exceeded retry timeout.)"));
    EXPECT_EQ(Lines(report, "Final-Recipient: "),
              (std::vector<std::string>{"Final-Recipient: rfc822;a@slow.net",
                                        "Final-Recipient: rfc822;b@slow.net"}));
    EXPECT_NE(report.find("Message has expired, exceed retry timeout."), std::string::npos);
    EXPECT_TRUE(OutgoingFiles().empty());
    EXPECT_EQ(server.retry->GetScheduledCount(), 0u);
}

// Reports go to a directory of their own, which a test can make unwritable
// (a file in its place fails every write, for root too).
class ReportFaultTest : public OutgoingQueueTest {
  protected:
    // The directory is set before a test body can start the server. The member holding its path is
    // ready by then, because members are initialised before the constructor's body runs.
    ReportFaultTest() {
        std::filesystem::create_directories(in);
        ScratchRoot::Set("IncomingQueue", "IncomingFileDirectory", in);
    }
    // The real directory is moved aside, not deleted, so what was written into it comes back when
    // it is mended.
    void BreakReports() {
        std::filesystem::rename(in, in + ".away");
        WriteFile(in, "not a directory");
    }
    void MendReports() {
        // The file has to go first: a directory cannot be renamed onto an existing file.
        std::filesystem::remove(in);
        std::filesystem::rename(in + ".away", in);
    }
    std::string in = root.dir + "/in";
};

TEST_F(ReportFaultTest, ARefusalWhoseReportFailsStaysPendingAndIsReportedLater) {
    server.sender->rule = [](const Job& job) { return Replies({{"b@x.net", "550 5.1.1 User unknown"}}); };
    server.Start();
    server.incoming->Send("s@client.net", {"a@x.net", "b@x.net"});
    ASSERT_TRUE(WaitUntil([&] { return OutgoingFiles().size() == 1; }));
    BreakReports();
    ASSERT_TRUE(WaitForRetry(1));
    ASSERT_EQ(server.sender->Jobs().size(), 1u);
    EXPECT_TRUE(server.incoming->Reports().empty());
    const std::string file = ReadFile(Out(OutgoingFiles()[0]));
    // Although b was refused for good, it stays "To:" because its report could not be written.
    // Marking it done here would lose the failure without the sender hearing of it.
    EXPECT_EQ(file.substr(0, file.find("\r\n\r\n")), "From: s@client.net\r\nto: a@x.net\r\nTo: b@x.net");

    MendReports();
    Tick(kFiveMinutes);
    ASSERT_TRUE(WaitUntil([&] { return OutgoingFiles().empty() && server.Idle(); }));
    std::vector<Job> jobs = server.sender->Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    // Recipient a was delivered in the first round and must not get a second copy. The new refusal
    // of b gives the report another chance.
    EXPECT_EQ(jobs[1].rcpts, std::vector<std::string>{"b@x.net"});
    ASSERT_EQ(server.incoming->Reports().size(), 1u);
    EXPECT_EQ(Lines(server.incoming->Reports()[0], "Final-Recipient: "),
              std::vector<std::string>{"Final-Recipient: rfc822;b@x.net"});
}

TEST_F(ReportFaultTest, ExpiryKeepsTheFileUntilItsReportIsWritten) {
    server.dns->addresses["slow.net"] = "timeout";
    WriteFile(Out("outgng_5.msg"), "From: s@client.net\r\nTo: a@slow.net\r\n\r\nSubject: x\r\n\r\nb\r\n");
    SetFileTime(Out("outgng_5.msg"), ::time(nullptr) - 8 * kDay);
    server.Start();
    ASSERT_TRUE(WaitForRetry(1));
    ASSERT_EQ(server.incoming->Reports().size(), 1u);  // the delay notice
    BreakReports();
    Tick(kOneHour);
    // The second lookup fails as well and the message should expire, but its report cannot be
    // written. It goes back to waiting, so the file and its recipients are not lost.
    ASSERT_TRUE(WaitUntil([&] { return server.dns->RequestCount() == 2 && WaitForRetry(1); }));
    EXPECT_EQ(server.incoming->Reports().size(), 1u);
    EXPECT_EQ(OutgoingFiles().size(), 1u);
    MendReports();
    Tick(kOneHour);
    ASSERT_TRUE(WaitUntil([&] { return server.incoming->Reports().size() == 2 && server.Idle(); }));
    EXPECT_EQ(Lines(server.incoming->Reports()[1], "Status: "),
              std::vector<std::string>{"Status: 5.4.1 (Exceeded retry timeout.)"});
    EXPECT_TRUE(OutgoingFiles().empty());
    EXPECT_EQ(server.retry->GetScheduledCount(), 0u);
    // Two reports were made (the notice and the expiry); the one that
    // could not be written is not counted.
    std::vector<char> stats(32769);
    ASSERT_TRUE(StatisticsFile::Instance().GetStatsInfo(stats.data(), 32768));
    std::vector<std::string> entries;
    // The buffer holds strings one after another, each with its own terminator. An empty string
    // ends the list.
    for (const char* p = stats.data(); *p != '\0'; p += std::strlen(p) + 1) entries.emplace_back(p);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "RetryManager:BouncedMessage:2"), entries.end())
        << testing::PrintToString(entries);
}

// The schedule follows the message's age: a flush tries it at once without
// using up its seven days, and seven days of waiting end it at the next try.
TEST_F(OutgoingQueueTest, FlushesNeverExpireAYoungMessageAndAgeAloneExpiresIt) {
    ::setenv("TARVEX_RUN_DIR", root.dir.c_str(), 1);
    server.dns->addresses["slow.net"] = "timeout";
    server.Start();
    ::unsetenv("TARVEX_RUN_DIR");
    server.incoming->Send("s@client.net", {"a@slow.net"});
    ASSERT_TRUE(WaitForRetry(1));
    const std::string request = root.dir + "/" + QueueFlushFileName("Tarvex-Smtp");
    // The loop makes 210 flushes, and its counter doubles as the expected number of lookups: the
    // first try made one, so the first flush must bring it to two. The clock stands still
    // throughout.
    for (size_t round = 2; round <= 211; ++round) {
        WriteFile(request, "");
        Tick();
        ASSERT_TRUE(WaitUntil([&] { return server.dns->RequestCount() == round && WaitForRetry(1); }))
            << round;
    }
    EXPECT_TRUE(server.incoming->Reports().empty());
    EXPECT_EQ(OutgoingFiles().size(), 1u);

    // This is 604801000 ms, which still fits the 32-bit advance. The message goes from new to
    // seven days old in one step, so there is an expiry report without a delay notice before it.
    Tick(7 * kDay * 1000 + 1000);
    ASSERT_TRUE(WaitUntil([&] { return server.incoming->Reports().size() == 1 && server.Idle(); }));
    EXPECT_EQ(Lines(server.incoming->Reports()[0], "Status: "),
              std::vector<std::string>{"Status: 5.4.1 (Exceeded retry timeout.)"});
    EXPECT_TRUE(OutgoingFiles().empty());
}

// A recipient's 4xx holds that recipient alone: the host took the message,
// so other mail for it goes on at once.
TEST_F(OutgoingQueueTest, ADeferredRecipientDoesNotHoldItsHost) {
    server.sender->rule = [](const Job& job) { return Replies({{"a@x.net", "450 4.2.1 Mailbox busy"}}); };
    server.Start();
    server.incoming->Send("s@client.net", {"a@x.net", "b@x.net"});
    ASSERT_TRUE(WaitForRetry(1));
    for (int i = 0; i < 3; ++i) server.incoming->Send("s@client.net", {"c" + std::to_string(i) + "@x.net"});
    // One job for the first message and three for the new ones make four. Only the message with
    // the deferred recipient is still waiting.
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 4 && WaitForRetry(1); }));
    EXPECT_EQ(OutgoingFiles().size(), 1u);
}

// A message whose file went while it waited leaves the books with it: new
// mail for its host is not held behind it.
TEST_F(OutgoingQueueTest, AMessageWhoseFileWentLeavesNoGhostInTheBooks) {
    server.dns->addresses["slow.net"] = "timeout";
    server.Start();
    server.incoming->Send("s@client.net", {"a@slow.net"});
    ASSERT_TRUE(WaitForRetry(1));
    ASSERT_EQ(OutgoingFiles().size(), 1u);
    // The file vanishes while its message waits, so the retry manager does not learn of it until
    // the message is due.
    std::filesystem::remove(Out(OutgoingFiles()[0]));
    {
        std::lock_guard hold(server.dns->lock_);
        server.dns->addresses.erase("slow.net");
    }
    Tick(kFiveMinutes);
    ASSERT_TRUE(
        WaitUntil([&] { return root.Log().find("is gone; the message is dropped") != std::string::npos; }));
    ASSERT_TRUE(WaitUntil([&] { return server.Idle(); }));
    EXPECT_EQ(server.retry->GetScheduledCount(), 0u);
    // If slow.net still counted as waited for, this message would join the wait. The single job
    // shows that it went out at once and that the vanished message was never sent.
    server.incoming->Send("s@client.net", {"b@slow.net"});
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 1 && server.Idle(); }));
    EXPECT_TRUE(OutgoingFiles().empty());
}

TEST_F(OutgoingQueueTest, NoReportForRootNorOnAReport) {
    // Each message here has one recipient, and it is refused for good, so each would normally
    // cause a report.
    server.sender->rule = [](const Job& job) { return Replies({{job.rcpts[0], "550 No"}}); };
    server.Start();
    // The sender is written in capitals to show that the exception for root does not depend on
    // case.
    server.incoming->Send("ROOT@client.net", {"a@x.net"});
    server.incoming->Send(
        "postmaster@example.org", {"b@x.net"},
        {"From: postmaster@example.org", "Auto-Submitted: auto-generated (failure)", "", "b"});
    // The sender is the same as before but the Auto-Submitted line is missing, and this one is
    // reported. It is that header, not the postmaster address, that prevents a report on a report.
    server.incoming->Send("postmaster@example.org", {"c@x.net"}, {"Subject: by hand", "", "b"});
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 3 && server.Idle(); }));
    std::vector<std::string> reports = server.incoming->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("Subject: by hand"), std::string::npos);
    EXPECT_NE(root.Log().find("could not be delivered; no report is made on it"), std::string::npos);
    EXPECT_TRUE(OutgoingFiles().empty());
}

TEST_F(OutgoingQueueTest, AMessageForRemoteRecipientsOnlyBecomesTheOutgoingFile) {
    // The two event objects are used directly, without starting the server, so nothing else can
    // touch the files meanwhile.
    MxEvent_HaveNewMessage received;
    received.setMailFrom("s@client.net");
    received.addRcptTo("a@x.net", -1);
    received.addRcptTo("b@y.net", -1);
    received.addText("Subject: moved");
    received.writeMessageFromEvent(false, false);
    const std::string incoming = received.getFilePath();
    const std::string content = ReadFile(incoming);
    // Ten minutes back, so that a kept file time can be told from that of a newly written file.
    const time_t received10MinutesAgo = ::time(nullptr) - 600;
    SetFileTime(incoming, received10MinutesAgo);

    MxEvent_QueueOutMessage outgoing;
    ASSERT_TRUE(outgoing.takeFileOf(received));
    EXPECT_FALSE(Exists(incoming));
    EXPECT_EQ(outgoing.getFileName(), "outgng_" + std::to_string(outgoing.getMessageId()) + ".msg");
    EXPECT_EQ(ReadFile(outgoing.getFilePath()), content);
    EXPECT_EQ(FileTime(outgoing.getFilePath()), received10MinutesAgo);  // its age is kept
    EXPECT_EQ(outgoing.getRcptList(), (std::vector<std::string>{"a@x.net", "b@y.net"}));
    // Marking changes the one recipient's line in the moved file; a stays pending beside it.
    outgoing.markRcptDone("b@y.net", true);
    EXPECT_NE(ReadFile(outgoing.getFilePath()).find("To: a@x.net\r\nto: b@y.net\r\n"), std::string::npos);
}

// The retry tick is the housekeeping tick: it has the DNS cache scanned for
// stale records, between its two lines.
TEST_F(OutgoingQueueTest, TheTickScansTheDnsCache) {
    server.Start();
    Tick();
    Tick();
    EXPECT_EQ(server.dns->scans.load(), 2);
    const std::string log = ReadFile(root.dir + "/maillog.txt");
    // Each search begins where the one before it matched, so the three lines must stand in this
    // order and not merely be present.
    const size_t scanning = log.find("RetryManager: Scanning for stale dns records\r\n");
    const size_t scanned = log.find("DnsResolution: cache scanned\r\n", scanning);
    ASSERT_NE(scanning, std::string::npos) << log;
    ASSERT_NE(scanned, std::string::npos) << log;
    EXPECT_NE(log.find("RetryManager: Scanned for stale dns records\r\n", scanned), std::string::npos) << log;
}

class RemoteStartTest : public OutgoingQueueTest {
  protected:
    void Configure(int timeout, const std::string& node, const std::string& queue, bool onlyAtStart) {
        TarvexDb_SetIntegerProperty("OutgoingQueue", "RemoteTimeout", timeout);
        ScratchRoot::Set("OutgoingQueue", "RemoteDestinationNode", node);
        ScratchRoot::Set("OutgoingQueue", "RemoteNodeToStart", queue);
        TarvexDb_SetIntegerProperty("OutgoingQueue", "RemoteOnlyAtStart", onlyAtStart ? 1 : 0);
    }
};

TEST_F(RemoteStartTest, OnlyAtStartSendsOneEtrn) {
    // The first tick after the start sends the command. Two further hours, far more than the
    // period of 60, bring no other.
    Configure(60, "relay.net", "example.org", true);
    server.Start();
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return server.sender->Jobs().size() == 1 && server.Idle(); }));
    Job job = server.sender->Jobs()[0];
    EXPECT_TRUE(job.isCommand);
    EXPECT_EQ(job.host, "relay.net");
    EXPECT_EQ(job.commands, std::vector<std::string>{"ETRN example.org"});
    Tick(kOneHour);
    Tick(kOneHour);
    EXPECT_EQ(server.sender->Jobs().size(), 1u);
}

TEST_F(RemoteStartTest, OneCommandInFlightThenOnePerPeriod) {
    Configure(60, "relay.net", "example.org", false);
    server.sender->rule = nullptr;
    server.Start();
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return server.sender->HeldCount() == 1; }));
    // Two advances of 61 seconds exceed the period, but the first command has no answer yet, and a
    // second is not sent beside it.
    Tick(61000);
    Tick(61000);
    EXPECT_EQ(server.sender->Jobs().size(), 1u);
    Outcome refused;
    refused.notSent = true;
    refused.error = "421 Not now";
    server.sender->AnswerHeld(refused);
    // The period has passed: the first tick after the end sends again.
    ASSERT_TRUE(WaitUntil([&] {
        Tick();
        return server.sender->HeldCount() == 1;
    }));
    EXPECT_EQ(server.sender->Jobs().size(), 2u);
    EXPECT_NE(root.Log().find("Command request failed: 421 Not now"), std::string::npos);
    server.sender->AnswerHeld();
    ASSERT_TRUE(WaitUntil([&] { return server.Idle(); }));
    // Two seconds into the new period nothing more is sent, although no command is in flight any
    // longer.
    Tick(1000);
    Tick(1000);
    EXPECT_EQ(server.sender->Jobs().size(), 2u);
}

TEST_F(RemoteStartTest, MissingNodeTurnsItOff) {
    // The node is given but the queue name is empty. With one of the two missing no command is
    // sent, even after an hour.
    Configure(60, "relay.net", "", false);
    server.Start();
    Tick(kOneHour);
    EXPECT_TRUE(server.sender->Jobs().empty());
    EXPECT_NE(
        root.Log().find("Both destinationNode and queueToStart must be non-empty. Etrn support turned off."),
        std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
