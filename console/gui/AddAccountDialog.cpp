// The add-account dialog's fields and its check at OK.
#include "console/gui/AddAccountDialog.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

#include "console/gui/OkCancelButtons.h"
#include "userdb/TarvexDb.h"

namespace tarvex {

// Builds the form and lets the caller's two callbacks decide and report whether a name will do, so
// the dialog itself knows nothing of domains. The caller reads Name() and Type() once the dialog
// has been accepted.
AddAccountDialog::AddAccountDialog(std::function<std::string(const std::string&)> check,
                                   std::function<void(const std::string&)> warn, QWidget* parent)
    : QDialog(parent),
      check_(std::move(check)),
      warn_(std::move(warn)),
      name_(new QLineEdit(this)),
      user_(new QRadioButton("User", this)),
      alias_(new QRadioButton("Alias", this)),
      forward_(new QRadioButton("Forward", this)) {
    setWindowTitle("Add New Account");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Account Name:", name_);
    layout->addLayout(form);
    auto* types = new QGroupBox("Type", this);
    auto* typesLayout = new QVBoxLayout(types);
    for (QRadioButton* button : {user_, alias_, forward_}) typesLayout->addWidget(button);
    // Radio buttons with the same parent exclude each other, so with one checked from the start
    // there is always exactly one choice.
    user_->setChecked(true);
    layout->addWidget(types);
    AddOkCancelButtons(this, layout);
}

// A type without a button of its own falls back to User, as Type() does.
QRadioButton* AddAccountDialog::TypeButton(int type) const {
    switch (type) {
        case TarvexUserType_Alias:
            return alias_;
        case TarvexUserType_Forward:
            return forward_;
        default:
            return user_;
    }
}

int AddAccountDialog::Type() const {
    if (alias_->isChecked()) return TarvexUserType_Alias;
    if (forward_->isChecked()) return TarvexUserType_Forward;
    return TarvexUserType_User;
}

// Returning without calling the base class keeps the dialog open with its entries, ready for
// another name.
void AddAccountDialog::accept() {
    std::string warning = check_(Name());
    if (!warning.empty()) {
        warn_(warning);
        name_->setFocus();
        return;
    }
    QDialog::accept();
}

}  // namespace tarvex
