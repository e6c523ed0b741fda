// The Accounts page without its widgets: the accounts of one domain at a
// time, added, deleted and edited (description and the type's value:
// password, alias target or forward address), with the question before
// pending changes are lost.  The stored password is never read back.
// Values are the operator's; the store checks them (loops, local
// forwards) and its refusals are shown.
#pragma once

#include <string>
#include <vector>

#include "console/ConsoleCore.h"
#include "userdb/TarvexDb.h"

namespace tarvex {

class AccountPageLogic : public DomainListener {
  public:
    struct Row {
        std::string name;
        std::string description;
    };

    explicit AccountPageLogic(ConsoleCore& core);
    ~AccountPageLogic() override;

    // False when there is no domain (or the domains cannot be read): the
    // message was shown and the sheet closes as if cancelled.
    bool Initialise();

    // The domain drop-down list (sorted) and its selection.
    const std::vector<std::string>& Domains() const { return domains_; }
    int DomainIndex() const { return domainIndex_; }
    const std::string& CurrentDomain() const { return currentDomain_; }
    // The operator chose another domain.
    void ChooseDomain(int index);
    void ReloadAccounts();

    const std::vector<Row>& Rows() const { return rows_; }
    int Selected() const { return selected_; }
    // Selects a row from the program (pending changes are saved without a
    // question) and shows it; -1 selects none.
    void SelectRow(int index);
    // The operator selected a row: pending changes are saved after the
    // question, then the row is shown.
    void RowSelected(int index);

    // The shown account.
    const std::string& AccountName() const { return account_; }
    int AccountType() const { return type_; }
    const std::string& Description() const { return description_; }
    const std::string& Extra() const { return extra_; }
    // "Extra:" before an account is shown, then "Password:", "Alias To:"
    // or "Forward To:".
    const std::string& ExtraLabel() const { return extraLabel_; }
    bool ExtraIsPassword() const { return type_ == TarvexUserType_User; }
    bool FieldsEnabled() const { return selected_ >= 0; }
    bool CanDelete() const { return selected_ >= 0; }
    bool CanAdd() const { return !currentDomain_.empty(); }
    bool IsModified() const { return modified_; }

    void EditDescription(const std::string& text);
    void EditExtra(const std::string& text);
    // Writes the pending changes of the shown account; with `ask` the
    // operator is asked first and Cancel keeps them pending.
    void SavePending(bool ask);

    // The "Add New Account" dialog's check of its name: the warning, or
    // empty when the name may be added.
    std::string CheckNewAccount(const std::string& name) const;
    // Adds the account with its initial values and selects it.
    bool AddAccount(const std::string& name, int type);
    // Deletes the shown account, without a question.
    bool DeleteAccount();

    // Sheet events.
    void Apply() { SavePending(false); }
    void Cancel() { SavePending(true); }

    void DomainAdded(const std::string& name) override;
    void DomainRenamed(const std::string& oldName, const std::string& newName) override;
    void DomainDeleted(const std::string& name) override;

  private:
    void ShowRow(int index);
    void SortDomains();
    int FindDomain(const std::string& name) const;

    ConsoleCore& core_;
    std::vector<std::string> domains_;
    int domainIndex_ = -1;
    std::string currentDomain_;
    std::vector<Row> rows_;
    int selected_ = -1;
    std::string account_;
    int type_ = 0;
    std::string description_;
    std::string extra_;
    std::string extraLabel_ = "Extra:";
    bool descriptionChanged_ = false;
    bool extraChanged_ = false;
    bool modified_ = false;
};

}  // namespace tarvex
