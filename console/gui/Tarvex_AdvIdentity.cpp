// The Multiple Domains page's widgets over its logic, and its lookups: one
// QFuture per name on the thread pool, answered on the UI thread through a
// watcher that the page owns (so an answer after the page closed is
// dropped).
#include "console/gui/Tarvex_AdvIdentity.h"

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "console/gui/DomainInfoDialog.h"
#include "console/gui/OffThread.h"

namespace tarvex {

// Lists the domains and edits them through a dialog, while name lookups run in the background.
// Buttons and row choices go to logic_, and Show rebuilds the list from it. OnInitDialog starts
// one lookup per name; results return to the UI thread, queue in answers_ and are handed to the
// logic one by one. LookupsDone follows when a drained queue leaves nothing pending.
Tarvex_AdvIdentity::Tarvex_AdvIdentity(ConsoleCore& core, bool lookups, QWidget* parent)
    : ConsolePage(parent),
      core_(core),
      logic_(core),
      lookups_(lookups),
      list_(new QTreeWidget(this)),
      add_(new QPushButton("Add", this)),
      edit_(new QPushButton("Edit", this)),
      remove_(new QPushButton("Remove", this)),
      status_(new QLabel(this)) {
    runDialog = [](DomainInfoDialog& dialog) { return dialog.exec(); };
    auto* layout = new QVBoxLayout(this);
    list_->setColumnCount(3);
    list_->setHeaderLabels({"Domain Name", "IpAddress", "Description"});
    list_->setRootIsDecorated(false);
    list_->header()->setStretchLastSection(true);
    layout->addWidget(list_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add_);
    buttons->addWidget(edit_);
    buttons->addWidget(remove_);
    buttons->addStretch();
    layout->addLayout(buttons);
    layout->addWidget(status_);
    connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        // Clearing and refilling the list in Show changes the current item as well; the check
        // keeps that from reaching the logic as a choice.
        if (showing_) return;
        logic_.Select(item ? list_->indexOfTopLevelItem(item) : -1);
        Show();
    });
    connect(add_, &QPushButton::clicked, this, &Tarvex_AdvIdentity::AddDomain);
    connect(edit_, &QPushButton::clicked, this, &Tarvex_AdvIdentity::EditDomain);
    connect(remove_, &QPushButton::clicked, this, [this] {
        logic_.Remove();
        Show();
    });
}

Tarvex_AdvIdentity::~Tarvex_AdvIdentity() {
    // Ends the core's calls to HostNameChanged before the page's widgets are gone.
    core_.RemoveListener(this);
}

void Tarvex_AdvIdentity::OnInitDialog() {
    std::vector<std::string> names = logic_.Initialise();
    core_.AddListener(this);
    Show();
    // Assumes at least 400 pixels, as the viewport may not have its final size yet. At 400 the
    // first two columns get 200 and 120, and the last one stretches over the rest. Multiplying
    // before dividing matters, because 5 / 10 alone is 0 in integers.
    const int width = std::max(list_->viewport()->width(), 400);
    list_->setColumnWidth(0, width * 5 / 10);
    list_->setColumnWidth(1, width * 3 / 10);
    if (lookups_) StartLookups(names);
}

void Tarvex_AdvIdentity::StartLookups(const std::vector<std::string>& names) {
    using Addresses = std::optional<std::vector<std::string>>;
    // The resolver is copied into each task, so the worker thread does not touch the page or the
    // core to find it.
    const Resolver lookup = core_.Resolve();
    for (const std::string& name : names) {
        auto* watcher = new QFutureWatcher<Addresses>(this);
        ++pending_;
        // Connected before setFuture, so that a lookup that finishes at once is still noticed. The
        // name is captured by value because the handler runs after the loop has ended.
        connect(watcher, &QFutureWatcher<Addresses>::finished, this, [this, watcher, name] {
            Addresses found = watcher->future().result();
            watcher->deleteLater();
            answers_.emplace_back(name, found && !found->empty() ? found->front() : std::string());
            AnswerLookups();
        });
        watcher->setFuture(RunOffUiThread<Addresses>([lookup, name] { return lookup(name); }));
    }
}

void Tarvex_AdvIdentity::AnswerLookups() {
    // One question at a time: answers that come while one is asked wait.
    if (answering_) return;
    answering_ = true;
    while (!answers_.empty()) {
        // Copied out before pop_front, since a reference would dangle once the entry is removed.
        auto [name, address] = answers_.front();
        answers_.pop_front();
        // A question asked here runs a nested event loop, in which more lookups may finish. Their
        // answers join the queue and this loop picks them up afterwards.
        logic_.AddressLookedUp(name, address);
        Show();
        --pending_;
    }
    answering_ = false;
    // An empty queue is not enough: with three lookups and two answered, pending_ is 1 and the
    // signal waits for the last.
    if (pending_ == 0) emit LookupsDone();
}

void Tarvex_AdvIdentity::AddDomain() {
    DomainInfoDialog dialog(logic_.NewDomainDialog(), core_.Ui(), this);
    if (runDialog(dialog) != QDialog::Accepted) return;
    // The dialog's own logic object carries the entered values, so it is passed on before the
    // dialog is destroyed.
    logic_.Add(dialog.Logic());
    Show();
}

void Tarvex_AdvIdentity::EditDomain() {
    if (!logic_.CanEditOrRemove()) return;
    DomainInfoDialog dialog(logic_.EditDomainDialog(), core_.Ui(), this);
    if (runDialog(dialog) != QDialog::Accepted) return;
    logic_.Edit(dialog.Logic());
    Show();
}

void Tarvex_AdvIdentity::Show() {
    showing_ = true;
    list_->clear();
    for (const auto& row : logic_.Rows()) {
        list_->addTopLevelItem(
            new QTreeWidgetItem({QString::fromStdString(row.name), QString::fromStdString(row.address),
                                 QString::fromStdString(row.description)}));
    }
    // A negative selection leaves the new list without a current row.
    if (logic_.Selected() >= 0) list_->setCurrentItem(list_->topLevelItem(logic_.Selected()));
    status_->setText(QString::fromStdString(logic_.StatusText()));
    add_->setEnabled(logic_.CanAdd());
    edit_->setEnabled(logic_.CanEditOrRemove());
    remove_->setEnabled(logic_.CanEditOrRemove());
    showing_ = false;
}

}  // namespace tarvex
