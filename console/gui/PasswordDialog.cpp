// The password dialog: two hidden fields and the checks at OK.
#include "console/gui/PasswordDialog.h"

#include <QFormLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "console/gui/OkCancelButtons.h"

namespace tarvex {

// Asks for a password twice, for the accounts named in the prompt, and closes with OK only when
// the entries pass the checks in accept(). A refused entry shows a warning and leaves the dialog
// open with both fields as typed.
PasswordDialog::PasswordDialog(const std::string& accounts, QWidget* parent)
    : QDialog(parent), password_(new QLineEdit(this)), confirm_(new QLineEdit(this)) {
    setWindowTitle("Initial Password");
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QString::fromStdString("Enter the password of " + accounts + "."), this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* form = new QFormLayout;
    password_->setEchoMode(QLineEdit::Password);
    confirm_->setEchoMode(QLineEdit::Password);
    form->addRow("Password:", password_);
    form->addRow("Confirm:", confirm_);
    layout->addLayout(form);
    AddOkCancelButtons(this, layout);
}

void PasswordDialog::accept() {
    QString warning;
    // Tested before the comparison, because two empty fields do match and would otherwise be
    // accepted.
    if (password_->text().isEmpty()) {
        warning = "The password cannot be empty.";
    } else if (password_->text() != confirm_->text()) {
        warning = "The passwords do not match.";
    }
    if (!warning.isEmpty()) {
        QMessageBox::warning(this, windowTitle(), warning);
        // Both refusals put the focus in the first field, even when the typing error is in the
        // second.
        password_->setFocus();
        return;
    }
    QDialog::accept();
}

}  // namespace tarvex
