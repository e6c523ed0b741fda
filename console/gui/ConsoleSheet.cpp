// The sheet's page handling: lazy initialisation, the check when a page is
// left (switching back when it fails), Apply over the opened pages.
#include "console/gui/ConsoleSheet.h"

#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "console/gui/ServerPanel.h"
#include "console/gui/Tarvex_AccountPage.h"
#include "console/gui/Tarvex_AdvIdentity.h"
#include "console/gui/Tarvex_AdvancedPage.h"
#include "console/gui/Tarvex_DnsPage.h"
#include "console/gui/Tarvex_IdentityPage.h"
#include "console/gui/Tarvex_MainPage.h"
#include "console/gui/Tarvex_StatsPage.h"

namespace tarvex {

// Builds the tabs and buttons and runs the pages through their life cycle. A tab change arrives in
// PageChanged, which asks the page being left to take its fields over, then initialises and
// activates the new one. Apply does the same check on the current page and then saves the opened
// pages in tab order. current_ is the last page accepted as active and can differ from the tab
// widget's index during a change; the flags switching_, unchecked_ and closing_ tell the handlers
// why a change or a close is under way.
ConsoleSheet::ConsoleSheet(ConsoleCore& core, Options options, QWidget* parent)
    : QDialog(parent), core_(core), options_(std::move(options)), tabs_(new QTabWidget(this)) {
    setWindowTitle("Tarvex Configuration");
    auto* layout = new QVBoxLayout(this);
    const std::pair<ConsolePage*, const char*> pages[] = {
        {new Tarvex_MainPage(this), "Introduction"},
        {new Tarvex_IdentityPage(core_, this), "Domain"},
        {new Tarvex_DnsPage(core_, this), "DNS"},
        {new Tarvex_AccountPage(core_, this), "Accounts"},
        {new Tarvex_StatsPage(core_, this), "Statistics"},
        {new Tarvex_AdvancedPage(core_, this), "Access"},
        {new Tarvex_AdvIdentity(core_, options_.addressLookups, this), "Multiple Domains"},
        {new AboutPage(core_.Version(), this), "About"},
    };
    for (const auto& [page, title] : pages) {
        pages_.push_back(page);
        tabs_->addTab(page, title);
        connect(page, &ConsolePage::Changed, this, &ConsoleSheet::UpdateApply);
        connect(page, &ConsolePage::CloseRequested, this, [this] {
            // After the page's own handler has returned.
            QTimer::singleShot(0, this, &ConsoleSheet::reject);
        });
    }
    layout->addWidget(tabs_);
    if (options_.serverPanel) {
        servers_ = new ServerPanel(core_, this);
        layout->addWidget(servers_);
    }
    buttons_ = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply | QDialogButtonBox::Help,
        this);
    layout->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &ConsoleSheet::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &ConsoleSheet::reject);
    connect(buttons_->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &ConsoleSheet::Apply);
    connect(buttons_, &QDialogButtonBox::helpRequested, this, &ConsoleSheet::OpenHelp);
    connect(tabs_, &QTabWidget::currentChanged, this, &ConsoleSheet::PageChanged);
    // The first tab became current before currentChanged was connected, so its page is initialised
    // and activated by hand.
    pages_.front()->EnsureInitialised();
    pages_.front()->OnSetActive();
    UpdateApply();
}

void ConsoleSheet::ShowPage(int index, bool check) {
    // setCurrentIndex emits currentChanged before it returns, so the flag holds for exactly this
    // one change.
    unchecked_ = !check;
    tabs_->setCurrentIndex(index);
    unchecked_ = false;
}

void ConsoleSheet::PageChanged(int index) {
    // Ignores the signal caused by switching back below, and index -1, which QTabWidget reports
    // when no tab is current and which cannot index pages_.
    if (switching_ || index == current_ || index < 0) return;
    // The page left takes its fields over; a failed check keeps it.
    if (!unchecked_ && !pages_[static_cast<std::size_t>(current_)]->OnKillActive()) {
        switching_ = true;
        tabs_->setCurrentIndex(current_);
        switching_ = false;
        return;
    }
    current_ = index;
    ConsolePage* page = pages_[static_cast<std::size_t>(index)];
    page->EnsureInitialised();
    // Page code run by the initialisation could close the sheet or select another tab, and then
    // this page is no longer the one to activate.
    if (!closing_ && tabs_->currentIndex() == index) page->OnSetActive();
    UpdateApply();
}

void ConsoleSheet::UpdateApply() {
    bool modified = false;
    // Pages never opened have not run OnInitDialog, so they are not asked.
    for (ConsolePage* page : pages_) modified = modified || (page->IsInitialised() && page->IsModified());
    buttons_->button(QDialogButtonBox::Apply)->setEnabled(modified);
}

bool ConsoleSheet::Apply() {
    if (!pages_[static_cast<std::size_t>(current_)]->OnKillActive()) return false;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        ConsolePage* page = pages_[i];
        if (!page->IsInitialised()) continue;
        // Stops at the first page that refuses; pages before it in tab order have already been
        // applied and stay so.
        if (!page->OnApply()) {
            // Brings the refusing page to the front with the usual check, so the current page's
            // OnKillActive runs once more and can still hold the sheet where it is.
            if (static_cast<int>(i) != current_) ShowPage(static_cast<int>(i));
            return false;
        }
    }
    UpdateApply();
    return true;
}

void ConsoleSheet::accept() {
    if (Apply()) {
        // Set before closing, so that a reject() arriving later does not cancel pages that were
        // just applied.
        closing_ = true;
        QDialog::accept();
    }
}

void ConsoleSheet::reject() {
    // A close request from a page is delivered through a timer and may come when the sheet is
    // already closing; OnCancel must not run twice.
    if (closing_) return;
    closing_ = true;
    for (ConsolePage* page : pages_) {
        if (page->IsInitialised()) page->OnCancel();
    }
    QDialog::reject();
}

void ConsoleSheet::OpenHelp() {
    // An unset openHelp is tested first, because calling an empty std::function throws.
    if (!options_.openHelp || !options_.openHelp(options_.helpPath)) {
        core_.Ui().ShowMessage("Unable to open the help file " + options_.helpPath.toStdString() + ".");
    }
}

}  // namespace tarvex
