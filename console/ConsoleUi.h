// What the console's page logic needs from a front end: message boxes and
// questions.  The Qt console shows them as QMessageBox and dialogs,
// tarvexctl prints the messages and answers the questions from its options,
// and tests script the answers.  Texts are the console's own; the answers
// are the operator's.
#pragma once

#include <optional>
#include <string>

namespace tarvex {

class ConsoleUi {
  public:
    virtual ~ConsoleUi() = default;

    // A message box with an OK button: a failure or a notice.
    virtual void ShowMessage(const std::string& text) = 0;
    // The warning box of a field check that failed.
    virtual void ShowWarning(const std::string& text) = 0;
    // Questions with Yes and No, or OK and Cancel buttons; true: Yes or OK.
    virtual bool AskYesNo(const std::string& question) = 0;
    virtual bool AskOkCancel(const std::string& question) = 0;
    // The initial password of new accounts (`accounts` names them, e.g.
    // "root and postmaster of example.org"); nullopt when the operator
    // cancels.  Never empty otherwise.
    virtual std::optional<std::string> AskPassword(const std::string& accounts) = 0;
};

}  // namespace tarvex
