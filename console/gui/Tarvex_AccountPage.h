// The Accounts page: the accounts of one domain at a time, their
// description and their type's value (AccountPageLogic does the work).  The
// password field never shows the stored password.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <array>
#include <functional>

#include "console/AccountPageLogic.h"
#include "console/gui/ConsolePage.h"

namespace tarvex {

class AddAccountDialog;

class Tarvex_AccountPage : public ConsolePage, private DomainListener {
    Q_OBJECT
  public:
    Tarvex_AccountPage(ConsoleCore& core, QWidget* parent);
    ~Tarvex_AccountPage() override;

    QComboBox* DomainList() const { return domains_; }
    QTreeWidget* AccountList() const { return accounts_; }
    QPushButton* AddButton() const { return add_; }
    QPushButton* DeleteButton() const { return delete_; }
    QLineEdit* NameField() const { return name_; }
    QLineEdit* DescriptionField() const { return description_; }
    QLineEdit* ExtraField() const { return extra_; }
    QLabel* ExtraLabel() const { return extraLabel_; }
    QRadioButton* TypeButton(int type) const { return types_[static_cast<std::size_t>(type - 1)]; }
    const AccountPageLogic& Logic() const { return logic_; }

    // Runs the "Add New Account" dialog (tests fill it in before it runs).
    std::function<int(AddAccountDialog&)> runDialog;

    void OnInitDialog() override;
    void OnSetActive() override;
    bool OnApply() override;
    void OnCancel() override;
    bool IsModified() const override { return logic_.IsModified(); }

  private:
    void DomainAdded(const std::string&) override { Show(); }
    void DomainRenamed(const std::string&, const std::string&) override { Show(); }
    void DomainDeleted(const std::string&) override { Show(); }
    void AddAccount();
    void Show();

    ConsoleCore& core_;
    AccountPageLogic logic_;
    QComboBox* domains_;
    QTreeWidget* accounts_;
    QPushButton* add_;
    QPushButton* delete_;
    QPushButton* setPassword_;
    QLineEdit* name_;
    std::array<QRadioButton*, 3> types_;
    QLineEdit* description_;
    QLabel* extraLabel_;
    QLineEdit* extra_;
    bool showing_ = false;
};

}  // namespace tarvex
