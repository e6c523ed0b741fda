// The Multiple Domains page without its widgets: every domain (the primary
// one first) with its address and description, adding, editing and removing
// the others through the Domain Information dialog, and the status line.
// Stored addresses are compared with what the domains' names resolve to;
// the lookups are the front end's to run (off its UI thread), and each
// answer comes back through AddressLookedUp.
#pragma once

#include <string>
#include <vector>

#include "console/ConsoleCore.h"
#include "console/DomainInfoLogic.h"

namespace tarvex {

class MultipleDomainsPageLogic : public DomainListener {
  public:
    struct Row {
        std::string name;
        std::string address;  // "virtual" for a domain without one
        std::string description;
    };

    explicit MultipleDomainsPageLogic(ConsoleCore& core);
    ~MultipleDomainsPageLogic() override;

    // Fills the rows, selects the first and asks the stop-servers question.
    // Returns the names whose stored address is to be compared with a
    // lookup.
    std::vector<std::string> Initialise();
    // The lookup of `name` found `address` (empty: it failed); a different
    // stored address gives the question whether to switch.
    void AddressLookedUp(const std::string& name, const std::string& address);

    const std::vector<Row>& Rows() const { return rows_; }
    int Selected() const { return selected_; }
    void Select(int index);
    std::string StatusText() const;
    bool CanAdd() const { return !rows_.empty(); }
    bool CanEditOrRemove() const;

    // The dialog for Add (empty) and for Edit (the selected row).
    DomainInfoLogic NewDomainDialog() const;
    DomainInfoLogic EditDomainDialog() const;
    // After the dialog's OK.
    bool Add(const DomainInfoLogic& dialog);
    bool Edit(const DomainInfoLogic& dialog);
    bool Remove();

    void HostNameChanged(const std::string& name) override;

  private:
    Row RowOf(const std::string& name) const;
    bool IsPrimaryRow(int index) const;

    ConsoleCore& core_;
    std::vector<Row> rows_;
    int selected_ = -1;
};

}  // namespace tarvex
