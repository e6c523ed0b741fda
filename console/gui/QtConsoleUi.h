// The Qt console's messages and questions: QMessageBox with the console's
// texts and buttons, and a password dialog for the initial passwords of new
// accounts (asked twice; never empty).  The boxes are modal to `parent`.
#pragma once

#include <QPointer>
#include <QWidget>

#include "console/ConsoleUi.h"

namespace tarvex {

class QtConsoleUi : public ConsoleUi {
  public:
    // Boxes belong to the active window, else to `fallback` (may be null).
    explicit QtConsoleUi(QWidget* fallback = nullptr) : fallback_(fallback) {}
    void SetFallbackParent(QWidget* parent) { fallback_ = parent; }

    void ShowMessage(const std::string& text) override;
    void ShowWarning(const std::string& text) override;
    bool AskYesNo(const std::string& question) override;
    bool AskOkCancel(const std::string& question) override;
    std::optional<std::string> AskPassword(const std::string& accounts) override;

  private:
    QWidget* Parent() const;
    QPointer<QWidget> fallback_;
};

}  // namespace tarvex
