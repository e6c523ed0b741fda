// The console's main object offscreen: the popup menu and its commands, the
// start without a notification area, reaping, the tip, the single-instance
// rule, the traybar base, and the real message boxes and password dialog.
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <sys/wait.h>

#include "console/gui/ChildReaper.h"
#include "console/gui/ConsoleMain.h"
#include "console/gui/PasswordDialog.h"
#include "console/gui/QtConsoleUi.h"
#include "console/gui/ServerPanel.h"
#include "console/gui/SingleInstance.h"
#include "console/gui/tests/GuiFixture.h"
#include "platform/ControlChannel.h"

namespace tarvex::testing {
namespace {

// Drives the console object and its helpers on the offscreen platform, with a scripted operator in
// ui_ in place of message boxes in most tests. Registering the environment here makes the
// QApplication exist before the first test body runs; GoogleTest owns and deletes the object. A
// server counts as running while a ControlChannel of its name is held, so tests hold one
// themselves instead of launching a mail server. Results that arrive through the event loop are
// awaited with WaitUntil.
const auto* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class ConsoleMainTest : public ConsoleTest {
  protected:
    // A console without tray icon or address lookups, which waits at most two seconds for servers
    // at exit.
    std::unique_ptr<ConsoleMain> Console() {
        ConsoleMain::Options options;
        options.core = CoreOptions();
        options.useTray = false;
        options.addressLookups = false;
        options.exitWait = std::chrono::milliseconds(2000);
        return std::make_unique<ConsoleMain>(ui_, options);
    }
    // Registers a server program in the default store, which is where the console looks up what to
    // start.
    void Install(const std::string& server, const std::string& path, const std::string& parameters = "") {
        auto store = RegistryStore::Default();
        store->SetString("SOFTWARE\\Moxtrell\\" + server, "Path", path);
        store->SetString("SOFTWARE\\Moxtrell\\" + server, "Directory", program_);
        store->SetString("SOFTWARE\\Moxtrell\\" + server, "Parameters", parameters);
    }
};

TEST_F(ConsoleMainTest, MenuItemsStatesAndCommands) {
    auto console = Console();
    console->Initialise();
    std::vector<std::string> texts;
    for (QAction* action : console->PopupMenu()->actions()) texts.push_back(action->text().toStdString());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Open", "", "Start Smtp", "Stop Smtp", "Start Pop3", "Stop Pop3",
                                        "Start IMAP", "Stop IMAP", "", "AutoStart Servers", "", "Exit"}));
    // The menu is never popped up here, so the signal that updates the item states is sent by
    // hand. Nothing is configured yet, hence Start Smtp is disabled while Open stays usable.
    emit console->PopupMenu()->aboutToShow();
    EXPECT_FALSE(console->MenuAction(kCommandStartSmtp)->isEnabled());
    EXPECT_TRUE(console->MenuAction(kCommandOpen)->isEnabled());

    Configure();
    // The path names no existing program. An installed entry is enough to enable Start Smtp; the
    // absence shows up when the start is tried, as error 2 in the message. Pop3 has no entry and
    // stays disabled.
    Install("Tarvex-Smtp", program_ + "missing-server");
    emit console->PopupMenu()->aboutToShow();
    EXPECT_TRUE(console->MenuAction(kCommandStartSmtp)->isEnabled());
    EXPECT_FALSE(console->MenuAction(kCommandStartPop3)->isEnabled());
    console->MenuAction(kCommandStartSmtp)->trigger();
    EXPECT_EQ(ui_.messages, std::vector<std::string>{"Unable to start smtp server: Cannot start remote: 2"});
    console->MenuAction(kCommandAutoStart)->trigger();
    // The check mark is looked at after another aboutToShow, the point where the menu takes up the
    // current settings.
    emit console->PopupMenu()->aboutToShow();
    EXPECT_TRUE(console->MenuAction(kCommandAutoStart)->isChecked());

    console->MenuAction(kCommandOpen)->trigger();
    ASSERT_NE(console->Sheet(), nullptr);
    ConsoleSheet* sheet = console->Sheet();
    console->MenuAction(kCommandOpen)->trigger();  // brings the same sheet forward
    EXPECT_EQ(console->Sheet(), sheet);
}

TEST_F(ConsoleMainTest, WithoutANotificationAreaTheSheetCarriesTheServers) {
    Configure();
    // sleep plays the server: it stays alive for 30 seconds unless killed, but opens no control
    // channel.
    Install("Tarvex-Smtp", "/bin/sleep", "30");
    auto console = Console();
    console->Start();
    ASSERT_NE(console->Sheet(), nullptr);
    EXPECT_TRUE(console->Sheet()->isVisible());
    ServerPanel* servers = console->Sheet()->Servers();
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(servers->StateLabel(ServerId::Smtp)->text(), "not running");
    EXPECT_TRUE(servers->StartButton(ServerId::Smtp)->isEnabled());
    EXPECT_FALSE(servers->StopButton(ServerId::Smtp)->isEnabled());
    EXPECT_FALSE(servers->StartButton(ServerId::Pop3)->isEnabled());

    // A started server is reaped when it ends: no zombie is left.
    pid_t started = 0;
    // The slot runs from the event loop, so the pid is recorded during WaitUntil below and not at
    // the kill.
    QObject::connect(&console->Reaper(), &ChildReaper::Reaped, [&](pid_t pid) { started = pid; });
    servers->StartButton(ServerId::Smtp)->click();
    ASSERT_EQ(console->Reaper().Pending(), 1u);
    pid_t pid = console->Core().Server(ServerId::Smtp).GetStartedPid();
    // Zero or a negative number would make kill() signal a whole group of processes, so the test
    // stops here in that case.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return started == pid; }));
    EXPECT_EQ(console->Reaper().Pending(), 0u);
    // -1 means this process has no such child any more: the reaper has already collected it. A
    // zombie would return its pid, a live child 0.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

    {
        // Holding the channel makes Smtp count as running, though no server process exists. The
        // panel takes that up on Refresh.
        ControlChannel smtp("Tarvex-Smtp", run_);
        servers->Refresh();
        EXPECT_TRUE(servers->StateLabel(ServerId::Smtp)->text().startsWith("running"));
        EXPECT_TRUE(servers->StopButton(ServerId::Smtp)->isEnabled());
    }
    console->Sheet()->reject();
    // The sheet pointer is awaited because it may become null only once the event loop has run.
    EXPECT_TRUE(WaitUntil([&] { return console->Sheet() == nullptr; }));
}

TEST_F(ConsoleMainTest, TipShowsTheMachinesAddresses) {
    // Whatever the host is called, the resolver answers with two addresses.
    ConsoleMain::Options options;
    options.core = CoreOptions();
    // A fixed answer keeps the test independent of the host's name and of the network.
    options.core.resolver = [](const std::string&) {
        return std::optional<std::vector<std::string>>({"192.0.2.5", "10.1.2.3"});
    };
    options.useTray = false;
    ConsoleMain console(ui_, options);
    console.Initialise();
    // The tip belongs to an icon, so item 0 has to exist before RefreshTip can set its text.
    ASSERT_TRUE(console.AddIcon(0, QIcon(QPixmap(16, 16)), false));
    bool refreshed = false;
    // The lookup's answer comes later, so the test connects before asking and then waits for the
    // signal. The two addresses are joined by a semicolon after the "Tarvex: " prefix.
    QObject::connect(&console, &ConsoleMain::TipRefreshed, [&] { refreshed = true; });
    console.RefreshTip();
    ASSERT_TRUE(WaitUntil([&] { return refreshed; }));
    EXPECT_EQ(console.CurrentTip(), "Tarvex: 192.0.2.5;10.1.2.3");
    EXPECT_EQ(console.GetTip(0), "Tarvex: 192.0.2.5;10.1.2.3");
}

TEST_F(ConsoleMainTest, StaleLocksGoAtExitOnlyWhenNoServerRuns) {
    Configure();
    const std::string lock = DeadServerLock();
    {
        // Locals are destroyed in reverse order, so the console goes first, while the channel is
        // still held. That is the exit with a running server, and the lock must survive it. In the
        // next block no channel is held and the same exit removes the lock.
        ControlChannel smtp("Tarvex-Smtp", run_);
        auto console = Console();
        console->Initialise();
    }
    EXPECT_TRUE(std::filesystem::exists(lock));
    {
        auto console = Console();
        console->Initialise();
    }
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(ConsoleMainTest, ExitStopsTheServersAndKeepsTheLocksOfOneStillRunning) {
    Configure();
    const std::string lock = DeadServerLock();
    // This process holds the presence and does not end: the exit waits its
    // bounded time, then leaves the mailboxes alone.
    ControlChannel smtp("Tarvex-Smtp", run_);
    {
        ConsoleMain::Options options;
        options.core = CoreOptions();
        options.useTray = false;
        // A short limit, since this process will not give up the channel and the exit has to use
        // up the whole wait.
        options.exitWait = std::chrono::milliseconds(200);
        ConsoleMain console(ui_, options);
        console.Initialise();
        console.MenuAction(kCommandExit)->trigger();
        // With a timeout of 0 this polls; false means a stop request has arrived.
        EXPECT_FALSE(smtp.WaitForStopRequest(0));  // asked to stop
    }
    EXPECT_TRUE(std::filesystem::exists(lock));
    EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(ConsoleMainTest, SecondInstanceAsksTheFirstToOpenItsSheet) {
    SingleInstance first(QString::fromStdString(run_));
    ASSERT_TRUE(first.Claim()) << first.Error().toStdString();
    bool opened = false;
    QObject::connect(&first, &SingleInstance::OpenRequested, [&] { opened = true; });
    SingleInstance second(QString::fromStdString(run_));
    // A refused claim with an empty error means another instance is running. main() relies on this
    // difference to exit with 0 instead of 1.
    EXPECT_FALSE(second.Claim());
    EXPECT_TRUE(second.Error().isEmpty());
    EXPECT_TRUE(WaitUntil([&] { return opened; }));
    // Users outside the owner and group may not reach the socket; the mask picks out their three
    // permission bits.
    EXPECT_EQ((std::filesystem::status(first.SocketPath().toStdString()).permissions() &
               std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

TEST_F(ConsoleMainTest, TraybarItemsAndTips) {
    // Empty names select the default class and window names.
    KvTraybar traybar("", "");
    EXPECT_EQ(traybar.ClassName(), "KvTraybarClass");
    EXPECT_EQ(traybar.WindowName(), "KvTraybarWindow");
    QIcon icon(QPixmap(16, 16));
    EXPECT_TRUE(traybar.AddIcon(0, icon, false));
    // An index in use and a null icon are both refused, so the list still has one item when SetTip
    // fails on item 7.
    EXPECT_FALSE(traybar.AddIcon(0, icon, false));
    EXPECT_FALSE(traybar.AddIcon(1, QIcon(), false));
    std::string error;
    EXPECT_FALSE(traybar.SetTip(7, "x", error));
    EXPECT_EQ(error, "Unable to find item 7 in local traybar list of 1 items");
    // An overlong tip is cut, not refused: of 200 characters kMaxTipLength remain.
    EXPECT_TRUE(traybar.SetTip(0, std::string(200, 'a'), error));
    EXPECT_EQ(traybar.GetTip(0).size(), KvTraybar::kMaxTipLength);
}

TEST_F(ConsoleMainTest, RealBoxesAndThePasswordDialog) {
    QtConsoleUi ui;
    // Answers the box that opens next by its button.
    auto press = [](QMessageBox::StandardButton button) {
        // The question blocks in its own event loop, so the click is queued beforehand and the
        // zero timer fires once the box is open. press must therefore come before the call that
        // opens the box.
        QTimer::singleShot(0, [button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            box->button(button)->click();
        });
    };
    press(QMessageBox::Yes);
    EXPECT_TRUE(ui.AskYesNo("Stop?"));
    press(QMessageBox::Cancel);
    EXPECT_FALSE(ui.AskOkCancel("Sure?"));

    PasswordDialog dialog("root and postmaster of example.org", nullptr);
    dialog.PasswordField()->setText("one");
    dialog.ConfirmField()->setText("two");
    // "one" against "two" makes accept() open a message box, which would block without this queued
    // click. The dialog is then not accepted, and the same object can be corrected and accepted.
    press(QMessageBox::Ok);  // "The passwords do not match."
    dialog.accept();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    dialog.ConfirmField()->setText("one");
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.Password(), "one");
}

}  // namespace
}  // namespace tarvex::testing
