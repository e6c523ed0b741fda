// The console's main object on the desktop: the icon in the notification
// area with its popup menu ("Open", the start and stop commands of the
// three servers, "AutoStart Servers", "Exit"), the tip with this machine's
// addresses (looked up off the UI thread every 15 seconds), the property
// sheet, and the reaping of the servers it starts.  Without a notification
// area the sheet opens at start with the server commands in it, and closing
// it ends the console.  ConsoleCore holds everything that has no widget.
#pragma once

#include <QMenu>
#include <QPointer>

#include <chrono>
#include <functional>
#include <map>

#include "console/ConsoleCore.h"
#include "console/gui/ChildReaper.h"
#include "console/gui/ConsoleSheet.h"
#include "console/gui/KvTraybar.h"

class ConsoleMain : public KvTraybar {
    Q_OBJECT
  public:
    struct Options {
        tarvex::ConsoleCore::Options core;
        // Use the notification area when the desktop has one.
        bool useTray = true;
        // Compare the domains' addresses with lookups on the Multiple
        // Domains page.
        bool addressLookups = true;
        std::function<bool(const QString& path)> openHelp;
        // How long Exit waits for the stopped servers before the stale-lock
        // removal (which is skipped while one still runs).
        std::chrono::milliseconds exitWait{10000};
    };

    ConsoleMain(tarvex::ConsoleUi& ui, Options options);
    // Removes stale mailbox locks, then the icon.
    ~ConsoleMain() override;

    // The store's start steps and the menu.
    void Initialise();
    // Initialise, then the icon, AutoStart and the tip; or, without a
    // notification area, AutoStart and the sheet.
    void Start();

    tarvex::ConsoleCore& Core() { return core_; }
    bool HasTray() const { return hasTray_; }
    QMenu* PopupMenu() { return &menu_; }
    QAction* MenuAction(int id) const;
    void UpdateMenuStates();
    void RunMenuCommand(int id);
    void OpenPropertySheet();
    tarvex::ConsoleSheet* Sheet() const { return sheet_.data(); }
    tarvex::ChildReaper& Reaper() { return reaper_; }
    // The help file beside the programs: <program directory>/../help/index.html.
    QString HelpPath() const;
    // Looks this machine's addresses up off the UI thread and sets the tip.
    void RefreshTip();
    const std::string& CurrentTip() const { return tip_; }

  signals:
    void TipRefreshed();

  protected:
    void OnLeftDoubleClick(int id) override;
    void OnTimer(int id) override;

  private:
    void BuildMenu();
    void Exit();

    Options options_;
    tarvex::ConsoleCore core_;
    QMenu menu_;
    std::map<int, QAction*> actions_;
    QPointer<tarvex::ConsoleSheet> sheet_;
    tarvex::ChildReaper reaper_;
    std::string tip_;
    bool hasTray_ = false;
    bool tipPending_ = false;
    bool stopRequested_ = false;
};
