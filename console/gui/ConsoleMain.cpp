// The console's start, menu, commands, tip and exit.
#include "console/gui/ConsoleMain.h"

#include <QApplication>
#include <QDir>
#include <QFutureWatcher>

#include "console/HostLookup.h"
#include "console/gui/ConsoleIcon.h"
#include "console/gui/OffThread.h"

using namespace tarvex;

namespace {

// Ties the tray icon, the popup menu and the property sheet to core_. Start builds the menu, adds
// the icon, runs AutoStart and then either shows the icon with a periodic tip or opens the sheet.
// Menu actions go through RunMenuCommand, which deals with opening and exit itself and hands other
// ids to core_. Timer ticks lead to RefreshTip, whose lookup runs on a pool thread and whose
// result is applied on the UI thread. Exit only requests the stop and queues the quit; the
// destructor does the waiting and the clearing up.
constexpr int kIconId = 0;
constexpr int kTipTimer = 1;
constexpr int kTipPeriodMs = 15000;

}  // namespace

ConsoleMain::ConsoleMain(ConsoleUi& ui, Options options)
    : KvTraybar("Tarvex_Configure_Class", "Tarvex_Configure_Window"),
      options_(std::move(options)),
      core_(ui, options_.core) {
    // Set in the body because reaper_ is declared after core_ and does not exist yet while core_
    // is being constructed.
    core_.SetStartedHandler([this](pid_t pid) { reaper_.Watch(pid); });
}

ConsoleMain::~ConsoleMain() {
    StopTimer(kTipTimer);
    // The sheet holds a reference to core_, so it goes first. A sheet that was closed has deleted
    // itself and left the QPointer null.
    if (sheet_) delete sheet_.data();
    // A server asked to stop at Exit may still be writing a mailbox: its
    // end is waited for, and nothing is removed while any server runs.
    if (stopRequested_) core_.WaitForServersToEnd(options_.exitWait);
    core_.RemoveStaleLocks();
    // Drops the tray icon while menu_, its context menu, still exists; the base destructor runs
    // only after the members are gone.
    ShowIcons(false);
}

void ConsoleMain::Initialise() {
    core_.Initialise();
    BuildMenu();
}

void ConsoleMain::Start() {
    Initialise();
    hasTray_ = options_.useTray && QSystemTrayIcon::isSystemTrayAvailable();
    bool iconAdded = hasTray_ && AddIcon(kIconId, ConsoleIcon(), false);
    if (hasTray_ && !iconAdded) core_.Ui().ShowMessage("Error initializing traybar control.");
    core_.RunAutoStart();
    if (iconAdded) {
        // The first lookup starts at once, as the timer first fires after a full period of 15
        // seconds.
        RefreshTip();
        StartTimer(kTipTimer, kTipPeriodMs);
        ShowIcons(true);
        // TrayIcon returns null until ShowIcons(true) has created the tray object, so the menu is
        // attached after it.
        TrayIcon(kIconId)->setContextMenu(&menu_);
    } else {
        OpenPropertySheet();
    }
}

void ConsoleMain::BuildMenu() {
    menu_.clear();
    actions_.clear();
    for (const MenuItem& item : PopupMenuItems()) {
        // Id 0 marks a separator; it gets no entry in actions_, so UpdateMenuStates never asks for
        // its state.
        if (item.id == 0) {
            menu_.addSeparator();
            continue;
        }
        QAction* action = menu_.addAction(item.text);
        action->setCheckable(item.id == kCommandAutoStart);
        connect(action, &QAction::triggered, this, [this, id = item.id] { RunMenuCommand(id); });
        actions_[item.id] = action;
    }
    // The states are asked for each time the menu opens.
    connect(&menu_, &QMenu::aboutToShow, this, &ConsoleMain::UpdateMenuStates);
}

QAction* ConsoleMain::MenuAction(int id) const {
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

void ConsoleMain::UpdateMenuStates() {
    for (const auto& [id, action] : actions_) {
        MenuItemState state = core_.GetMenuItemState(id);
        action->setEnabled(state.enabled);
        if (action->isCheckable()) action->setChecked(state.checked);
    }
}

void ConsoleMain::RunMenuCommand(int id) {
    if (id == kCommandOpen) {
        OpenPropertySheet();
    } else if (id == kCommandExit) {
        Exit();
    } else {
        core_.RunCommand(id);
    }
}

void ConsoleMain::Exit() {
    core_.StopAllServers();
    // Makes the destructor wait up to exitWait for the servers; without an Exit command it does
    // not wait.
    stopRequested_ = true;
    // Queued, so that the menu handler that led here returns before the event loop ends.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

QString ConsoleMain::HelpPath() const {
    // The two texts are simply joined, so programDirectory has to end in a slash: "/a/bin/" gives
    // "/a/bin/../help/index.html", cleaned to "/a/help/index.html".
    return QDir::cleanPath(QString::fromStdString(options_.core.programDirectory) + "../help/index.html");
}

void ConsoleMain::OpenPropertySheet() {
    if (sheet_) {
        sheet_->show();
        sheet_->raise();
        sheet_->activateWindow();
        return;
    }
    ConsoleSheet::Options sheetOptions;
    sheetOptions.serverPanel = !hasTray_;
    sheetOptions.addressLookups = options_.addressLookups;
    sheetOptions.openHelp = options_.openHelp;
    sheetOptions.helpPath = HelpPath();
    sheet_ = new ConsoleSheet(core_, sheetOptions);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->setWindowIcon(ConsoleIcon());
    if (!hasTray_) {
        // Without an icon to open it again, the sheet is the console.
        connect(sheet_, &QDialog::finished, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    sheet_->show();
}

void ConsoleMain::OnLeftDoubleClick(int) {
    OpenPropertySheet();
}

void ConsoleMain::OnTimer(int id) {
    if (id == kTipTimer) RefreshTip();
}

void ConsoleMain::RefreshTip() {
    // A tick that comes while a lookup is still running is dropped, so slow lookups do not pile
    // up.
    if (tipPending_) return;
    tipPending_ = true;
    using Addresses = std::optional<std::vector<std::string>>;
    auto* watcher = new QFutureWatcher<Addresses>(this);
    connect(watcher, &QFutureWatcher<Addresses>::finished, this, [this, watcher] {
        Addresses found = watcher->future().result();
        watcher->deleteLater();
        tipPending_ = false;
        // A failed lookup leaves the tip as it was.
        if (found && !found->empty()) {
            std::string text = TipText(*found);
            if (text != tip_) {
                tip_ = text;
                std::string error;
                SetTip(kIconId, tip_, error);
            }
        }
        emit TipRefreshed();
    });
    // Fetched on the UI thread and captured by value, so the worker does not reach into core_.
    const Resolver lookup = core_.Resolve();
    // The future is set after the connect above, so that a lookup that ends quickly is still
    // reported.
    watcher->setFuture(RunOffUiThread<Addresses>([lookup] { return LocalHostAddresses(lookup); }));
}
