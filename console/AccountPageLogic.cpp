// Accounts page: domain list, account rows, the shown account and its
// pending changes, adding with initial values and deleting.
#include "console/AccountPageLogic.h"

#include <algorithm>

#include "console/FieldChecks.h"
#include "console/LessNoCase.h"
#include "console/TarvexDbCalls.h"

namespace tarvex {

namespace {

// The type-specific value of each account type: its property and label.
struct ExtraValue {
    // Matched against the account type that the store reports; property is the store's name for
    // the value and label is the text shown beside its field.
    int type;
    const char* property;
    const char* label;
};
constexpr ExtraValue kExtraValues[] = {
    {TarvexUserType_User, "Password", "Password:"},
    {TarvexUserType_Alias, "AliasTo", "Alias To:"},
    {TarvexUserType_Forward, "ForwardTo", "Forward To:"},
};

// A type outside the table gets the first entry, so a caller can use the reference without a
// check. The entries are constants, so the reference never dangles.
const ExtraValue& ExtraOf(int type) {
    for (const ExtraValue& extra : kExtraValues) {
        if (extra.type == type) return extra;
    }
    return kExtraValues[0];
}

}  // namespace

AccountPageLogic::AccountPageLogic(ConsoleCore& core) : core_(core) {}

// Removing a listener that was never added does nothing, so this also holds for a page whose
// Initialise was not called. The core must outlive the page.
AccountPageLogic::~AccountPageLogic() {
    core_.RemoveListener(this);
}

// The page registers before anything can fail, so it stays a listener after a false return until
// it is destroyed. ConsoleCore::Initialise must have run first, because Operations() dereferences
// a pointer that is set there.
bool AccountPageLogic::Initialise() {
    core_.AddListener(this);
    auto domains = EnumerateDomains();
    if (!domains) {
        core_.Ui().ShowMessage(WithReason("Unable to read the domains.", ConsoleError::FromLibrary()));
        return false;
    }
    if (domains->empty()) {
        core_.Ui().ShowMessage("Cannot process any users without a domain name.");
        return false;
    }
    domains_ = std::move(*domains);
    SortDomains();
    domainIndex_ = FindDomain(core_.Operations().GetPrimaryDomain());
    // A primary domain that is not in the list falls back to the first domain; the list is known
    // to hold at least one here.
    if (domainIndex_ < 0) domainIndex_ = 0;
    ReloadAccounts();
    return true;
}

// Sorting moves entries, so domainIndex_ may point at another domain afterwards. Each caller looks
// its domain up again by name.
void AccountPageLogic::SortDomains() {
    std::sort(domains_.begin(), domains_.end(), LessNoCase);
}

// The comparison is exact, including case. The result is -1 when the name is absent, which is also
// the value for no selection.
int AccountPageLogic::FindDomain(const std::string& name) const {
    auto it = std::find(domains_.begin(), domains_.end(), name);
    return it == domains_.end() ? -1 : static_cast<int>(it - domains_.begin());
}

void AccountPageLogic::ChooseDomain(int index) {
    if (index < 0 || index >= static_cast<int>(domains_.size())) return;
    // Only the index changes here. currentDomain_ still names the old domain until ReloadAccounts
    // has dealt with the pending changes, so they are written to the account they belong to.
    domainIndex_ = index;
    ReloadAccounts();
}

void AccountPageLogic::ReloadAccounts() {
    // This must come first: saving uses currentDomain_, account_, rows_ and selected_, which all
    // still describe the old account.
    SavePending(true);
    // Edits that were declined or could not be saved are dropped here. If a flag stayed set, the
    // SelectRow call at the end would write the old account's text under the new domain and index
    // the rebuilt rows with the old selection.
    descriptionChanged_ = extraChanged_ = false;
    rows_.clear();
    if (domains_.empty() || domainIndex_ < 0) {
        currentDomain_.clear();
        ShowRow(-1);
        return;
    }
    currentDomain_ = domains_[static_cast<std::size_t>(domainIndex_)];
    auto accounts = EnumerateAccounts(currentDomain_);
    // A listing that failed is not an empty domain: nothing is created.
    if (!accounts) {
        core_.Ui().ShowMessage(WithReason("Unable to list the accounts of " + currentDomain_ + ".",
                                          ConsoleError::FromLibrary()));
        ShowRow(-1);
        return;
    }
    // An empty domain is offered its initial accounts. Without a password nothing is added and the
    // page simply shows no rows.
    if (accounts->empty()) {
        if (auto password = core_.Ui().AskPassword("root and postmaster of " + currentDomain_)) {
            core_.AddInitialAccounts(currentDomain_, *password);
        }
        // The list is read again instead of assumed, so the rows show what the store holds even if
        // only some of the initial accounts were added.
        accounts = EnumerateAccounts(currentDomain_);
        if (!accounts) accounts.emplace();
    }
    for (const std::string& name : *accounts) {
        rows_.push_back({name, GetAccountProperty(currentDomain_, name, "Description").value_or("")});
    }
    SelectRow(rows_.empty() ? -1 : 0);
}

void AccountPageLogic::SelectRow(int index) {
    // Only the upper bound needs mapping to -1; ShowRow treats every negative index as no
    // selection.
    if (index >= static_cast<int>(rows_.size())) index = -1;
    SavePending(false);
    ShowRow(index);
}

void AccountPageLogic::RowSelected(int index) {
    if (index >= static_cast<int>(rows_.size())) index = -1;
    // Saving comes before ShowRow because ShowRow overwrites the edited texts and clears their
    // flags. Edits that the operator declines to save are therefore gone once the new row is
    // shown.
    SavePending(true);
    ShowRow(index);
}

// Makes the row the shown account by reading its values afresh from the store. It discards pending
// edits without a question, so callers save first, and it expects an index below the row count.
void AccountPageLogic::ShowRow(int index) {
    selected_ = index;
    descriptionChanged_ = extraChanged_ = false;
    modified_ = false;
    extra_.clear();
    if (index < 0) {
        account_.clear();
        description_.clear();
        type_ = 0;
        extraLabel_ = "Extra:";
        return;
    }
    account_ = rows_[static_cast<std::size_t>(index)].name;
    int type = 0;
    // The same call delivers the account's type through its last argument. The local starts at 0,
    // so type_ is 0 if the call leaves it alone.
    description_ = GetAccountProperty(currentDomain_, account_, "Description", &type).value_or("");
    type_ = type;
    extraLabel_ = ExtraOf(type_).label;
    // For a user account extra_ stays empty, and SavePending relies on that: an empty password
    // field counts as unchanged.
    if (type_ == TarvexUserType_Alias || type_ == TarvexUserType_Forward) {
        extra_ = GetAccountProperty(currentDomain_, account_, ExtraOf(type_).property).value_or("");
    }
}

void AccountPageLogic::EditDescription(const std::string& text) {
    // Text equal to the current value is ignored, so a field that reports back what the page just
    // put into it marks nothing as modified. The comparison is with the last edit, not the stored
    // value: going from "a" to "ab" and back to "a" leaves the change pending.
    if (selected_ < 0 || text == description_) return;
    description_ = text;
    descriptionChanged_ = true;
    modified_ = true;
}

void AccountPageLogic::EditExtra(const std::string& text) {
    if (selected_ < 0 || text == extra_) return;
    extra_ = text;
    extraChanged_ = true;
    modified_ = true;
}

void AccountPageLogic::SavePending(bool ask) {
    if (selected_ < 0 || (!descriptionChanged_ && !extraChanged_)) return;
    if (ask &&
        !core_.Ui().AskOkCancel("The account information has changed.  Save the change before continuing?")) {
        return;
    }
    // The two values are written one after the other, and a failed description keeps the second
    // from being tried. The row's copy is updated only after its write succeeded, so the list
    // never runs ahead of the store.
    bool saved = true;
    if (descriptionChanged_) {
        saved = SetAccountProperty(currentDomain_, account_, "Description", description_);
        if (saved) rows_[static_cast<std::size_t>(selected_)].description = description_;
    }
    // An empty password field means: keep the password.
    if (saved && extraChanged_ && !(type_ == TarvexUserType_User && extra_.empty())) {
        saved = SetAccountProperty(currentDomain_, account_, ExtraOf(type_).property, extra_);
    }
    // After a failure both flags stay set, even if the description was written. A later save then
    // writes both again.
    if (!saved) {
        core_.Ui().ShowMessage(WithReason("Unable to save the information of the account " + account_ + ".",
                                          ConsoleError::FromLibrary()));
        return;
    }
    descriptionChanged_ = extraChanged_ = false;
    modified_ = false;
}

std::string AccountPageLogic::CheckNewAccount(const std::string& name) const {
    std::string warning = CheckNotEmptyField("Account Name", name);
    if (!warning.empty()) return warning;
    // This tests whether a value came back, not what it contains, so an account with an empty
    // description still counts as existing.
    if (GetAccountProperty(currentDomain_, name, "Description")) return "Account name already exists.";
    return {};
}

bool AccountPageLogic::AddAccount(const std::string& name, int type) {
    ConsoleOperations& operations = core_.Operations();
    ConsoleError error;
    bool added = false;
    switch (type) {
        case TarvexUserType_User: {
            auto password = core_.Ui().AskPassword(name + "@" + currentDomain_);
            // Leaving the password question is not an error: nothing is added and no message
            // appears.
            if (!password) return false;
            added = operations.AddUserAccount(currentDomain_, name, name, *password, error);
            break;
        }
        case TarvexUserType_Alias:
            added = operations.AddAliasAccount(currentDomain_, name, name, "root", error);
            break;
        case TarvexUserType_Forward:
            added =
                operations.AddForwardAccount(currentDomain_, name, name, name + "@" + currentDomain_, error);
            break;
        default:
            // added is still false here, so an unknown type ends in the same message as a refused
            // one.
            error = ConsoleError::Message("Unknown account type.");
    }
    if (!added) {
        core_.Ui().ShowMessage(WithReason("An error occurred adding the account.", error));
        return false;
    }
    // The new row goes to the end without a fresh listing, so a later reload may place it
    // elsewhere. Appending leaves the old selected_ valid, which SelectRow needs to save the
    // previous account's pending changes before it moves on.
    rows_.push_back({name, name});
    SelectRow(static_cast<int>(rows_.size()) - 1);
    return true;
}

bool AccountPageLogic::DeleteAccount() {
    if (selected_ < 0) return false;
    ConsoleError error;
    if (!core_.Operations().RemoveAccount(currentDomain_, account_, error)) {
        core_.Ui().ShowMessage(WithReason("An error occurred deleting the account.", error));
        return false;
    }
    // The deleted account's pending changes go with it.
    descriptionChanged_ = extraChanged_ = false;
    int index = selected_;
    rows_.erase(rows_.begin() + index);
    // The selection stays at the same position, which now holds the next account. With three rows,
    // deleting index 2 leaves two and selects index 1; deleting the only row gives -1, no
    // selection.
    if (index >= static_cast<int>(rows_.size())) index = static_cast<int>(rows_.size()) - 1;
    SelectRow(index);
    return true;
}

void AccountPageLogic::DomainAdded(const std::string& name) {
    // The shown domain stays shown: reloading another one here would make
    // the new domain's initial accounts before its adder does.
    domains_.push_back(name);
    SortDomains();
    // The new name may sort before the shown one. With only "b.org" at index 0, adding "a.org"
    // moves the selection to index 1. With no domain shown the result is -1.
    domainIndex_ = FindDomain(currentDomain_);
}

void AccountPageLogic::DomainRenamed(const std::string& oldName, const std::string& newName) {
    int old = FindDomain(oldName);
    if (old < 0) return;
    bool wasSelected = old == domainIndex_;
    // The name is copied before the entry is overwritten and the list sorted, because the index
    // alone no longer identifies the domain afterwards.
    std::string selectedName = domainIndex_ >= 0 ? domains_[static_cast<std::size_t>(domainIndex_)] : "";
    domains_[static_cast<std::size_t>(old)] = newName;
    SortDomains();
    // The selection stays on its domain, under its new name if need be.
    domainIndex_ = FindDomain(wasSelected ? newName : selectedName);
    // The rows are not reloaded, so the selected account and its pending edits survive the rename,
    // and the next save goes to the new name.
    if (wasSelected) currentDomain_ = newName;
}

void AccountPageLogic::DomainDeleted(const std::string& name) {
    int index = FindDomain(name);
    if (index < 0) return;
    bool wasSelected = index == domainIndex_;
    std::string selectedName = domainIndex_ >= 0 ? domains_[static_cast<std::size_t>(domainIndex_)] : "";
    domains_.erase(domains_.begin() + index);
    if (wasSelected) {
        // Its account is gone with it: nothing is pending any more.
        descriptionChanged_ = extraChanged_ = false;
        // The first remaining domain takes over, or none. With the flags cleared, ReloadAccounts
        // asks nothing about saving and rebuilds the page; after the last domain it empties
        // currentDomain_, which also disables adding.
        domainIndex_ = domains_.empty() ? -1 : 0;
        ReloadAccounts();
    } else {
        domainIndex_ = FindDomain(selectedName);
    }
}

}  // namespace tarvex
