// The console's main object: the popup menu's states with and without a
// configuration and installed servers, start and stop failures with their
// texts, AutoStart, the stop-servers question, reaping of started servers,
// and the stale-lock removal at exit.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/HostLookup.h"
#include "console/ProcessWatch.h"
#include "console/StaleMailboxLocks.h"
#include "console/tests/ConsoleFixture.h"
#include "platform/ControlChannel.h"
#include "platform/MailboxLockMarker.h"

namespace tarvex::testing {
namespace {

class ConsoleCoreTest : public ConsoleTest {
  protected:
    // Nothing is copied: a server counts as installed through these store values alone. Path names
    // the program to run and Parameters its command line, so a case can put any program in a
    // server's place.
    void Install(const std::string& server, const std::string& path, const std::string& parameters = "") {
        auto store = RegistryStore::Default();
        store->SetString("SOFTWARE\\Moxtrell\\" + server, "Path", path);
        store->SetString("SOFTWARE\\Moxtrell\\" + server, "Directory", program_);
        store->SetString("SOFTWARE\\Moxtrell\\" + server, "Parameters", parameters);
    }
    // Collects the enabled commands in menu order. Entries with id 0 carry no command and are
    // skipped.
    std::vector<int> Enabled() {
        std::vector<int> ids;
        for (const MenuItem& item : PopupMenuItems()) {
            if (item.id != 0 && core_->GetMenuItemState(item.id).enabled) ids.push_back(item.id);
        }
        return ids;
    }
};

TEST_F(ConsoleCoreTest, MenuStatesFollowConfigurationInstallationAndPresence) {
    // Installed before the configuration exists, to show that installation alone does not enable
    // the start command.
    Install("Tarvex-Smtp", "/bin/true");
    // Nothing configured: only Open and Exit.
    EXPECT_EQ(Enabled(), (std::vector<int>{kCommandOpen, kCommandExit}));
    // The value is kept but not shown as checked until there is a configuration. After Configure
    // the same setting appears checked without being set again.
    core_->SetAutoStart(true);
    EXPECT_FALSE(core_->GetMenuItemState(kCommandAutoStart).checked);

    Configure();
    // POP3 has no "Directory": its start stays disabled while SMTP's is on.
    EXPECT_EQ(Enabled(),
              (std::vector<int>{kCommandOpen, kCommandStartSmtp, kCommandAutoStart, kCommandExit}));
    EXPECT_TRUE(core_->GetMenuItemState(kCommandAutoStart).checked);
    Install("Tarvex-Pop3", "/bin/true");
    EXPECT_TRUE(core_->GetMenuItemState(kCommandStartPop3).enabled);
    EXPECT_FALSE(core_->GetMenuItemState(kCommandStartImap).enabled);

    // A ControlChannel under a server's name is that server's presence, so this object makes SMTP
    // count as running. It turns Start off and Stop on for SMTP and leaves POP3 as it was.
    ControlChannel smtp("Tarvex-Smtp", run_);
    ASSERT_EQ(smtp.GetError(), 0);
    EXPECT_FALSE(core_->GetMenuItemState(kCommandStartSmtp).enabled);
    EXPECT_TRUE(core_->GetMenuItemState(kCommandStopSmtp).enabled);
    EXPECT_FALSE(core_->GetMenuItemState(kCommandStopPop3).enabled);
    EXPECT_EQ(PopupMenuItems().front().text, std::string("Open"));
}

TEST_F(ConsoleCoreTest, StartAndStopFailuresAreShownWithTheirTexts) {
    Configure();
    // The path names no file, so the start gets as far as launching and fails with system error 2,
    // no such file.
    Install("Tarvex-Smtp", program_ + "missing-server");
    // True means the command id was known, not that the server started. The unknown id 12345 below
    // is what gives false.
    EXPECT_TRUE(core_->RunCommand(kCommandStartSmtp));
    EXPECT_TRUE(core_->RunCommand(kCommandStartPop3));
    // Stopping a server that does not run says nothing.
    EXPECT_TRUE(core_->RunCommand(kCommandStopSmtp));
    EXPECT_EQ(ui_.messages, (std::vector<std::string>{
                                "Unable to start smtp server: Cannot start remote: 2",
                                "Unable to start pop3 server: Unable to obtain starting parameters.",
                            }));
    EXPECT_FALSE(core_->RunCommand(12345));
    // Without a text from the remote side, the system error code is put into words instead.
    EXPECT_EQ(ConsoleCore::StopFailureText("Tarvex-Imap", "", 13),
              "Unable to stop imap server: System error code: 13");
    // An empty result means there is nothing to show, which is why stopping a server that is not
    // running stays silent.
    EXPECT_EQ(ConsoleCore::StopFailureText("Tarvex-Imap", "Remote not active.", 0), "");
}

TEST_F(ConsoleCoreTest, AutoStartStartsEachServerOnceAndReapsIt) {
    Configure();
    const std::string marker = program_ + "started";
    // Each start appends one line to the marker file, so its content counts the starts even after
    // the processes have ended.
    Install("Tarvex-Smtp", "/bin/sh", "-c \"echo x >> " + marker + "\"");
    std::vector<pid_t> started;
    core_->SetStartedHandler([&](pid_t pid) { started.push_back(pid); });

    // The command toggles the setting: 0 becomes 1 here, and the second call at the end of the
    // case turns it back to 0.
    EXPECT_TRUE(core_->RunCommand(kCommandAutoStart));
    EXPECT_EQ(GetIntegerProperty("Tarvex_Config", "AutoStart"), 1);
    // A new core has to find the setting in the store, as after a restart of the console. The
    // started handler belonged to the old core and must be set again.
    MakeCore();
    core_->SetStartedHandler([&](pid_t pid) { started.push_back(pid); });
    ASSERT_TRUE(core_->AutoStart());
    core_->RunAutoStart();
    // Only SMTP is installed, so one process starts. The other two servers fail with a message
    // each and do not stop the run.
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(WaitForProcessEnd(started[0], std::chrono::seconds(10)));
    // Waiting for the end leaves the child unreaped, so ReapChild still finds it. Afterwards
    // waitpid returns -1, because no such child exists any more.
    EXPECT_TRUE(ReapChild(started[0]));
    EXPECT_EQ(::waitpid(started[0], nullptr, WNOHANG), -1);  // no zombie is left
    EXPECT_EQ(ui_.messages, (std::vector<std::string>{
                                "Unable to start pop3 server: Unable to obtain starting parameters.",
                                "Unable to start imap server: Unable to obtain starting parameters.",
                            }));

    // A running server is not started a second time.
    ControlChannel smtp("Tarvex-Smtp", run_);
    ui_.Clear();
    // A server that is already present counts as a success, without a new process.
    EXPECT_TRUE(core_->StartServer(ServerId::Smtp));
    EXPECT_EQ(started.size(), 1u);
    std::ifstream file(marker);
    // The whole file is read, so a second start would show up as a second line.
    std::string lines((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(lines, "x\n");

    EXPECT_TRUE(core_->RunCommand(kCommandAutoStart));
    EXPECT_EQ(GetIntegerProperty("Tarvex_Config", "AutoStart"), 0);
}

TEST_F(ConsoleCoreTest, StopServersQuestionOnlyWhileOneRuns) {
    // No server is present yet, so there is nothing to ask.
    core_->AskStopServers();
    EXPECT_TRUE(ui_.questions.empty());
    ControlChannel imap("Tarvex-Imap", run_);
    ui_.answers = {true};
    core_->AskStopServers();
    ASSERT_EQ(ui_.questions.size(), 1u);
    EXPECT_TRUE(ui_.questions[0].starts_with("Please note that changing domain information"));
    // WaitForStopRequest returns true while the server should go on and false once a stop was
    // requested. With 0 it checks without waiting.
    EXPECT_FALSE(imap.WaitForStopRequest(0));  // Yes asked it to stop
    EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(ConsoleCoreTest, WaitForServersToEndWaitsForTheProcess) {
    // A child holds the presence; the wait ends when it has ended, not
    // when it merely let go of the presence.
    int ready[2];
    // The pipe tells the parent when the child's channel exists. Without it, the check for a
    // running server could come too early.
    ASSERT_EQ(::pipe(ready), 0);
    // A real child process is needed, because the wait is about a process ending and a channel in
    // this process could not show that.
    pid_t child = ::fork();
    if (child == 0) {
        ControlChannel channel("Tarvex-Smtp", run_);
        ::write(ready[1], "x", 1);
        // The child serves until it is asked to stop, then lingers for 200 ms so that the stop
        // request and the process end are clearly apart. It leaves with _exit, which skips the
        // exit handlers inherited from the test program.
        while (channel.WaitForStopRequest(1000)) {
        }
        ::usleep(200 * 1000);
        ::_exit(0);
    }
    char byte;
    // Blocks until the child has created its channel and written its byte.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(core_->IsServerRunning(ServerId::Smtp));
    // Nobody has asked the child to stop yet, so this short wait has to run out and return false.
    EXPECT_FALSE(core_->WaitForServersToEnd(std::chrono::milliseconds(50)));
    core_->StopAllServers();
    EXPECT_TRUE(core_->WaitForServersToEnd(std::chrono::seconds(10)));
    EXPECT_FALSE(ProcessRuns(child));
    // The result -1 shows that the wait collected the child itself, so callers need not reap it
    // again.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);  // reaped by the wait
}

TEST_F(ConsoleCoreTest, StaleLocksOnlyOfDeadServersAreRemoved) {
    Configure();
    for (const char* account : {"root", "postmaster"}) {
        std::filesystem::create_directories(root_ + "localhost/" + account);
        WriteFile(root_ + "localhost/" + account + "/INBOX", "From - x\n\n");
    }
    const pid_t dead = DeadPid();
    const std::string lock = root_ + "localhost/root/INBOX.lock";
    const std::string other = root_ + "localhost/postmaster/INBOX.lock";

    struct Case {
        const char* what;
        std::string content;
        bool held;
        bool removed;
    } cases[] = {
        {"a dead server's", "tarvex-mailstore pid=" + std::to_string(dead) + "\n", false, true},
        {"a dead holder's, pid and host", MailboxLockMarker(dead), false, true},
        {"a live holder's, pid and host", MailboxLockMarker(::getpid()), false, false},
        {"a holder's on another host", std::to_string(dead) + ":elsewhere.invalid", false, false},
        {"another program's (the file is its lock)", "", false, false},
        {"another program's with text", "1234\n", false, false},
        {"a live server's", "tarvex-mailstore pid=" + std::to_string(::getpid()) + "\n", false, false},
        {"held with flock", "tarvex-mailstore pid=" + std::to_string(dead) + "\n", true, false},
    };
    for (const Case& c : cases) {
        WriteFile(lock, c.content);
        UniqueFd holder;
        if (c.held) {
            holder.Reset(::open(lock.c_str(), O_RDONLY));
            ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
        }
        EXPECT_EQ(core_->RemoveStaleLocks(), c.removed ? 1 : 0) << c.what;
        EXPECT_EQ(std::filesystem::exists(lock), !c.removed) << c.what;
    }

    // A link is never followed, a lock without its mailbox is left, and
    // nothing is removed while a server runs.
    std::filesystem::remove(lock);
    WriteFile(program_ + "target", "tarvex-mailstore pid=" + std::to_string(dead) + "\n");
    std::filesystem::create_symlink(program_ + "target", lock);
    WriteFile(other, "tarvex-mailstore pid=" + std::to_string(dead) + "\n");
    std::filesystem::remove(root_ + "localhost/postmaster/INBOX");
    EXPECT_EQ(core_->RemoveStaleLocks(), 0);
    EXPECT_TRUE(std::filesystem::exists(program_ + "target"));
    WriteFile(root_ + "localhost/postmaster/INBOX", "");
    {
        ControlChannel smtp("Tarvex-Smtp", run_);
        EXPECT_EQ(core_->RemoveStaleLocks(), 0);
    }
    EXPECT_EQ(core_->RemoveStaleLocks(), 1);
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(ConsoleCoreTest, TipAndResolvConf) {
    EXPECT_EQ(TipText({"192.0.2.5", "10.1.2.3"}), "Tarvex: 192.0.2.5;10.1.2.3");
    // A numeric address is returned as it is.
    EXPECT_EQ(SystemLookup("127.0.0.1"), (std::vector<std::string>{"127.0.0.1"}));
    // The top-level name invalid is reserved and never resolves, so this holds on any network.
    EXPECT_FALSE(SystemLookup("name.invalid"));
    WriteFile(
        program_ + "resolv.conf",
        "# comment\nsearch example.org\nnameserver 192.0.2.53\nnameserver ::1\nnameserver 198.51.100.1\n");
    // Comments and other keywords are skipped and the file's order is kept. The IPv6 server ::1 is
    // left out, so just the two IPv4 addresses remain.
    EXPECT_EQ(ResolvConfNameServers(program_ + "resolv.conf"),
              (std::vector<std::string>{"192.0.2.53", "198.51.100.1"}));
    // A missing file gives an empty list instead of an error.
    EXPECT_TRUE(ResolvConfNameServers(program_ + "none").empty());
}

TEST_F(ConsoleCoreTest, StartValuesComeFromTheStore) {
    EXPECT_EQ(core_->Version().empty(), false);
    // Without a stored StartingDirectory, the program directory is used.
    EXPECT_EQ(core_->StatisticsFile(), program_ + "stats.ini");
    EXPECT_EQ(core_->Operations().Mailboxes().Root(), root_);
    // This path has no slash at its end, unlike program_, so the core has to add one before the
    // file name.
    SetStringProperty("", "StartingDirectory", run_);
    SetStringProperty("SmtpReceiver", "SmtpHostName", "mail.example.org");
    // The values are set before the new core is made, so that it finds them in the store when it
    // starts.
    MakeCore();
    EXPECT_EQ(core_->StatisticsFile(), run_ + "/stats.ini");
    EXPECT_EQ(core_->CachedHostName(), "mail.example.org");
}

}  // namespace
}  // namespace tarvex::testing
