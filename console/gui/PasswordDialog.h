// "Initial Password": asks the operator for the password of new accounts,
// twice, so that a typing error does not lock the accounts out.  An empty
// password, or two that differ, keep the dialog open with a warning.
#pragma once

#include <QDialog>
#include <QLineEdit>

#include <string>

namespace tarvex {

class PasswordDialog : public QDialog {
    Q_OBJECT
  public:
    PasswordDialog(const std::string& accounts, QWidget* parent);

    std::string Password() const { return password_->text().toStdString(); }
    QLineEdit* PasswordField() const { return password_; }
    QLineEdit* ConfirmField() const { return confirm_; }

    void accept() override;

  private:
    QLineEdit* password_;
    QLineEdit* confirm_;
};

}  // namespace tarvex
