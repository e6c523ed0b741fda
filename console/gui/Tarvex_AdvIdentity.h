// The Multiple Domains page: every domain with its address and description,
// "Add", "Edit" and "Remove" through the Domain Information dialog, and the
// status line (MultipleDomainsPageLogic does the work).  The domains' names
// are looked up off the UI thread; each answer may ask whether to switch a
// stored address.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <deque>
#include <functional>

#include "console/MultipleDomainsPageLogic.h"
#include "console/gui/ConsolePage.h"

namespace tarvex {

class DomainInfoDialog;

class Tarvex_AdvIdentity : public ConsolePage, private DomainListener {
    Q_OBJECT
  public:
    Tarvex_AdvIdentity(ConsoleCore& core, bool lookups, QWidget* parent);
    ~Tarvex_AdvIdentity() override;

    QTreeWidget* DomainList() const { return list_; }
    QPushButton* AddButton() const { return add_; }
    QPushButton* EditButton() const { return edit_; }
    QPushButton* RemoveButton() const { return remove_; }
    QLabel* StatusLine() const { return status_; }
    // Lookups started and not yet answered.
    int PendingLookups() const { return pending_; }

    // Runs the Domain Information dialog (tests fill it in before it runs).
    std::function<int(DomainInfoDialog&)> runDialog;

    void OnInitDialog() override;

  signals:
    void LookupsDone();

  private:
    void HostNameChanged(const std::string&) override { Show(); }
    void StartLookups(const std::vector<std::string>& names);
    void AnswerLookups();
    void AddDomain();
    void EditDomain();
    void Show();

    ConsoleCore& core_;
    MultipleDomainsPageLogic logic_;
    bool lookups_;
    QTreeWidget* list_;
    QPushButton* add_;
    QPushButton* edit_;
    QPushButton* remove_;
    QLabel* status_;
    std::deque<std::pair<std::string, std::string>> answers_;  // name, address
    int pending_ = 0;
    bool answering_ = false;
    bool showing_ = false;
};

}  // namespace tarvex
