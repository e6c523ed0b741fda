// The property sheet "Tarvex Configuration": a tab per page in the fixed
// order (Introduction, Domain, DNS, Accounts, Statistics, Access, Multiple
// Domains, About) and OK, Cancel, Apply and Help.  Leaving a page takes its
// fields over first; Apply saves every page that was opened; Help opens the
// HTML help beside the programs.  Without a notification area the sheet
// also carries the server commands.
#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QTabWidget>

#include <functional>
#include <vector>

#include "console/ConsoleCore.h"
#include "console/gui/ConsolePage.h"

namespace tarvex {

class ServerPanel;

class ConsoleSheet : public QDialog {
    Q_OBJECT
  public:
    struct Options {
        // Show the server commands in the sheet.
        bool serverPanel = false;
        // Compare the domains' addresses with lookups (Multiple Domains).
        bool addressLookups = true;
        // Opens the help file; false when it could not.
        std::function<bool(const QString& path)> openHelp;
        // The help file.
        QString helpPath;
    };

    ConsoleSheet(ConsoleCore& core, Options options, QWidget* parent = nullptr);

    QTabWidget* Tabs() const { return tabs_; }
    ConsolePage* Page(int index) const { return pages_.at(static_cast<std::size_t>(index)); }
    int PageCount() const { return static_cast<int>(pages_.size()); }
    QDialogButtonBox* Buttons() const { return buttons_; }
    ServerPanel* Servers() const { return servers_; }

    // Shows the page at `index` as the operator would choose its tab; with
    // `check` clear the page left does not take its fields over (renders).
    void ShowPage(int index, bool check = true);
    // Apply; false when a page kept the sheet open.
    bool Apply();
    // OK: Apply, then close.
    void accept() override;
    // Cancel (also the window's close button).
    void reject() override;

  private:
    void PageChanged(int index);
    void UpdateApply();
    void OpenHelp();

    ConsoleCore& core_;
    Options options_;
    QTabWidget* tabs_;
    QDialogButtonBox* buttons_;
    ServerPanel* servers_ = nullptr;
    std::vector<ConsolePage*> pages_;
    int current_ = 0;
    bool switching_ = false;
    bool unchecked_ = false;
    bool closing_ = false;
};

}  // namespace tarvex
