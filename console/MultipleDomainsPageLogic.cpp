// Multiple Domains page: rows, status, the dialog's results applied through
// the console's domain operations.
#include "console/MultipleDomainsPageLogic.h"

#include "console/TarvexDbCalls.h"

namespace tarvex {

namespace {

// Keeps a list of domains with one selected, and carries additions, edits and removals through
// ConsoleCore to the store. Initialise registers the object as a listener and fills rows_ with the
// primary domain, if there is one, in front; HostNameChanged relies on that place when the host
// name changes. The dialogs are handed out filled and come back to Add or Edit, which change the
// store before the row. selected_ is an index into rows_ or -1, so a change in the number of rows
// has to bring it back into range.
constexpr const char* kVirtual = "virtual";

}  // namespace

MultipleDomainsPageLogic::MultipleDomainsPageLogic(ConsoleCore& core) : core_(core) {}

MultipleDomainsPageLogic::~MultipleDomainsPageLogic() {
    // The core was given a plain pointer to this object in Initialise and must not call it after
    // its end; the core therefore has to outlive the page.
    core_.RemoveListener(this);
}

MultipleDomainsPageLogic::Row MultipleDomainsPageLogic::RowOf(const std::string& name) const {
    Row row{name, GetDomainProperty(name, "IpAddress").value_or(""),
            GetDomainProperty(name, "Description").value_or("")};
    // Only the row gets this word; the stored address stays empty.
    if (row.address.empty()) row.address = kVirtual;
    return row;
}

std::vector<std::string> MultipleDomainsPageLogic::Initialise() {
    core_.AddListener(this);
    rows_.clear();
    std::vector<std::string> lookups;
    auto domains = EnumerateDomains();
    if (!domains) {
        // A failed read still goes on to the end: no rows, selection -1, and the stop-servers
        // question is asked all the same.
        core_.Ui().ShowMessage(WithReason("Unable to read the domains.", ConsoleError::FromLibrary()));
    } else {
        std::string primary = core_.Operations().GetPrimaryDomain();
        if (!primary.empty()) rows_.push_back(RowOf(primary));
        for (const std::string& domain : *domains) {
            if (domain != primary) rows_.push_back(RowOf(domain));
        }
        for (const Row& row : rows_) {
            // The store is asked again because the row can't tell: RowOf has already turned an
            // empty address into "virtual".
            if (!GetDomainProperty(row.name, "IpAddress").value_or("").empty()) lookups.push_back(row.name);
        }
    }
    Select(rows_.empty() ? -1 : 0);
    core_.AskStopServers();
    return lookups;
}

void MultipleDomainsPageLogic::AddressLookedUp(const std::string& name, const std::string& address) {
    if (address.empty()) return;
    // Read afresh, since the domain may have been edited or removed while the lookup ran; with no
    // stored address left there is nothing to compare.
    std::string stored = GetDomainProperty(name, "IpAddress").value_or("");
    if (stored.empty() || stored == address) return;
    if (core_.Ui().AskYesNo("Previously specified ip address of '" + stored +
                            "' does not match with the ip address retrieved from the DNS server of '" +
                            address + "'.  Would you like to switch the ip address to the new address?")) {
        SetDomainProperty(name, "IpAddress", address);
    }
    for (Row& row : rows_) {
        if (row.name == name) row = RowOf(name);
    }
}

void MultipleDomainsPageLogic::Select(int index) {
    // An index out of range clears the selection: with three rows, 2 is kept, while 3 and -5 both
    // give -1.
    selected_ = index >= 0 && index < static_cast<int>(rows_.size()) ? index : -1;
}

bool MultipleDomainsPageLogic::IsPrimaryRow(int index) const {
    return index >= 0 &&
           EqualsNoCase(rows_[static_cast<std::size_t>(index)].name, core_.Operations().GetPrimaryDomain());
}

std::string MultipleDomainsPageLogic::StatusText() const {
    if (selected_ < 0) return {};
    // Tested before the address, because a primary domain without an address also shows "virtual".
    if (IsPrimaryRow(selected_)) return "Domain is Primary Domain";
    if (EqualsNoCase(rows_[static_cast<std::size_t>(selected_)].address, kVirtual))
        return "Domain is a Virtual Domain";
    return "Domain is a Secondary Domain";
}

bool MultipleDomainsPageLogic::CanEditOrRemove() const {
    return selected_ >= 0 && !IsPrimaryRow(selected_);
}

DomainInfoLogic MultipleDomainsPageLogic::NewDomainDialog() const {
    return DomainInfoLogic("", "", "", false);
}

DomainInfoLogic MultipleDomainsPageLogic::EditDomainDialog() const {
    // Needs a selected row: -1 becomes a huge unsigned index, and at() throws std::out_of_range.
    const Row& row = rows_.at(static_cast<std::size_t>(selected_));
    return DomainInfoLogic(row.name, row.description, row.address, IsPrimaryRow(selected_));
}

bool MultipleDomainsPageLogic::Add(const DomainInfoLogic& dialog) {
    ConsoleUi& ui = core_.Ui();
    // The accounts' password first, so that a cancel adds nothing.
    auto password = ui.AskPassword("root and postmaster of " + dialog.name);
    if (!password) return false;
    ConsoleError error;
    if (!core_.AddDomainWithDirectory(dialog.name, dialog.description, error)) {
        ui.ShowMessage(WithReason("Error occured adding new domain.", error));
        return false;
    }
    SetDomainProperty(dialog.name, "IpAddress", dialog.address);
    core_.AddInitialAccounts(dialog.name, *password);
    rows_.push_back({dialog.name, dialog.address, dialog.description});
    Select(static_cast<int>(rows_.size()) - 1);
    if (rows_.size() == 1) core_.SetSmtpHostName(dialog.name);
    return true;
}

bool MultipleDomainsPageLogic::Edit(const DomainInfoLogic& dialog) {
    if (selected_ < 0) return false;
    Row& row = rows_[static_cast<std::size_t>(selected_)];
    // A copy, because `name` may refer to it after the row itself has been replaced.
    const std::string oldName = row.name;
    // A change of case alone is no rename: "Example.org" edited to "example.org" keeps the old
    // spelling, and only the properties are written.
    if (!EqualsNoCase(oldName, dialog.name)) {
        ConsoleError error;
        if (!core_.RenameDomainWithDirectory(oldName, dialog.name, error)) {
            // Code 0 means a failure without a reason to show, so the method returns false
            // silently.
            if (error.code != 0) core_.Ui().ShowMessage(WithReason("Renaming the domain has failed.", error));
            return false;
        }
    }
    const std::string& name = EqualsNoCase(oldName, dialog.name) ? oldName : dialog.name;
    // The description is not written once the address has failed, and a rename done above is not
    // undone. The row is therefore read back from the store and not taken from the dialog.
    bool written = SetDomainProperty(name, "IpAddress", dialog.address) &&
                   SetDomainProperty(name, "Description", dialog.description);
    rows_[static_cast<std::size_t>(selected_)] = RowOf(name);
    if (!written) {
        core_.Ui().ShowMessage(WithReason("Unable to change the domain.", ConsoleError::FromLibrary()));
    }
    if (selected_ == 0) core_.SetSmtpHostName(name);
    return written;
}

bool MultipleDomainsPageLogic::Remove() {
    if (selected_ < 0) return false;
    ConsoleError error;
    if (!core_.DeleteDomainWithDirectory(rows_[static_cast<std::size_t>(selected_)].name, error)) {
        core_.Ui().ShowMessage(WithReason("Unable to remove domain.", error));
        return false;
    }
    rows_.erase(rows_.begin() + selected_);
    // The next row moves up into the selected place. After removing row 2 of rows 0 to 2, two are
    // left and row 1 is selected; after the last one, -1.
    Select(selected_ < static_cast<int>(rows_.size()) ? selected_ : static_cast<int>(rows_.size()) - 1);
    return true;
}

void MultipleDomainsPageLogic::HostNameChanged(const std::string& name) {
    if (rows_.empty()) {
        if (!name.empty()) rows_.push_back(RowOf(name));
    } else if (name.empty()) {
        rows_.erase(rows_.begin());
    } else if (!EqualsNoCase(rows_.front().name, name)) {
        rows_.front() = RowOf(name);
    }
    // With no rows left this gives -1, which the next line leaves alone.
    if (selected_ >= static_cast<int>(rows_.size())) selected_ = static_cast<int>(rows_.size()) - 1;
    if (selected_ < 0 && !rows_.empty()) selected_ = 0;
}

}  // namespace tarvex
