// Crash safety: a server process is killed (SIGKILL) while it receives and
// stores messages; after a restart every message it had reported complete is
// in both of its mailboxes.  Duplicates are allowed, losses are not.  The
// server is this test program itself, run again as a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "mail/tests/MailFlowServer.h"

namespace tarvex::test {
namespace {

constexpr const char* kChildRoot = "TARVEX_MAIL_CRASH_ROOT";
constexpr const char* kChildFirst = "TARVEX_MAIL_CRASH_FIRST";  // first message number; absent: only drain
constexpr int kReportFd = 3;

std::vector<std::string> MessageLines(int number) {
    std::vector<std::string> lines = {"Subject: crash test", "Message-Number: " + std::to_string(number), ""};
    for (int i = 0; i < 60; ++i)
        lines.push_back("From line " + std::to_string(i) + " of a body long enough to matter");
    return lines;
}

// The child: starts the server on the given root, waits until what an
// earlier run left is delivered, then receives messages and reports each one
// on fd 3 once it is complete, until it is killed.
TEST(MailCrashChild, Run) {
    const char* dir = std::getenv(kChildRoot);
    if (!dir) GTEST_SKIP() << "run by MailCrash only";
    ScratchRoot root(dir);
    MailFlowServer server;
    server.Start();
    // What the killed run left is delivered first, so that each run is
    // killed while it stores its own messages.
    ASSERT_TRUE(WaitUntil([&] { return List(root.out, "newmsg_*").empty(); }, std::chrono::seconds(60)));
    if (const char* first = std::getenv(kChildFirst)) {
        for (int n = std::atoi(first); n < std::atoi(first) + 5000; ++n) {
            server.receiver->Receive("s@client.net", {"alice@example.org", "bob@example.org"},
                                     MessageLines(n));
            std::string report = std::to_string(n) + "\n";
            ASSERT_EQ(::write(kReportFd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return List(root.out, "newmsg_*").empty(); }, std::chrono::seconds(60)));
}

// Runs the child; with `killAfter` > 0 it is killed once it has reported
// that many messages.  Returns the numbers it reported.
std::vector<int> RunChild(const std::string& dir, int first, int killAfter) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], kReportFd);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::setenv(kChildRoot, dir.c_str(), 1);
        if (first >= 0) ::setenv(kChildFirst, std::to_string(first).c_str(), 1);
        ::execl("/proc/self/exe", "tarvex_mail_tests", "--gtest_filter=MailCrashChild.Run", nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::vector<int> reported;
    FILE* reports = ::fdopen(pipeFds[0], "r");
    int number;
    while ((killAfter == 0 || static_cast<int>(reported.size()) < killAfter) &&
           std::fscanf(reports, "%d", &number) == 1)
        reported.push_back(number);
    if (killAfter > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(reports);
    if (killAfter == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return reported;
}

TEST(MailCrash, EveryCompletedMessageIsInItsMailboxAfterAKill) {
    ScratchRoot root;
    ScratchRoot::AddUser(ScratchRoot::kPrimary, "alice");
    ScratchRoot::AddUser(ScratchRoot::kPrimary, "bob");
    // A kill during an append leaves the lock file behind: it holds the
    // killed process's pid, so the restart takes it for stale at once.

    std::set<int> reported;
    const int kills[] = {3, 17, 40, 9};
    for (int round = 0; round < 4; ++round)
        for (int n : RunChild(root.dir, round * 10000, kills[round])) reported.insert(n);
    RunChild(root.dir, -1, 0);
    ASSERT_EQ(reported.size(), 3u + 17u + 40u + 9u);

    for (const char* account : {"alice", "bob"}) {
        std::string mailbox = ReadFile(root.Mailbox(ScratchRoot::kPrimary, account));
        for (int n : reported)
            EXPECT_NE(mailbox.find("Message-Number: " + std::to_string(n) + "\r\n"), std::string::npos)
                << account << " lost message " << n;
        // Every separator starts a line, even after a torn append.
        for (size_t at = mailbox.find("From - "); at != std::string::npos;
             at = mailbox.find("From - ", at + 1))
            EXPECT_TRUE(at == 0 || mailbox[at - 1] == '\n') << account << " at " << at;
        EXPECT_FALSE(Exists(root.Mailbox(ScratchRoot::kPrimary, account) + ".lock"));
    }
    // Nothing but the spares kept to be written over.
    EXPECT_TRUE(List(root.out, "[!s]*.msg").empty());
    EXPECT_TRUE(List(root.out, "*.lock").empty());
}

}  // namespace
}  // namespace tarvex::test
