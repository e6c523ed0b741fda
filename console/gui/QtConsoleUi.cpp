// Message boxes titled with the console's name.
#include "console/gui/QtConsoleUi.h"

#include <QApplication>
#include <QMessageBox>

#include "console/gui/PasswordDialog.h"

namespace tarvex {

namespace {

// Shows the console's messages and questions as blocking message boxes, picking a parent window
// afresh each time one opens. Answers come back as plain bool or optional values, so callers need
// no Qt types.
const QString kTitle = "Tarvex Configuration";

}  // namespace

// The modal widget is tried first, so a box raised while a dialog runs belongs to that dialog. The
// fallback reads as null once its widget is destroyed.
QWidget* QtConsoleUi::Parent() const {
    if (QWidget* active = QApplication::activeModalWidget()) return active;
    if (QWidget* active = QApplication::activeWindow()) return active;
    return fallback_.data();
}

void QtConsoleUi::ShowMessage(const std::string& text) {
    QMessageBox::information(Parent(), kTitle, QString::fromStdString(text));
}

void QtConsoleUi::ShowWarning(const std::string& text) {
    QMessageBox::warning(Parent(), kTitle, QString::fromStdString(text));
}

bool QtConsoleUi::AskYesNo(const std::string& question) {
    return QMessageBox::question(Parent(), kTitle, QString::fromStdString(question),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool QtConsoleUi::AskOkCancel(const std::string& question) {
    return QMessageBox::question(Parent(), kTitle, QString::fromStdString(question),
                                 QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

std::optional<std::string> QtConsoleUi::AskPassword(const std::string& accounts) {
    PasswordDialog dialog(accounts, Parent());
    // Cancelling gives nullopt, which callers can tell apart from any password string.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Password();
}

}  // namespace tarvex
