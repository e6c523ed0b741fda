// "Add New Account": the name and type (User, Alias or Forward) of a new
// account.  OK is refused with the page's warning while the name is empty
// or already taken in the domain.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QRadioButton>

#include <functional>
#include <string>

namespace tarvex {

class AddAccountDialog : public QDialog {
    Q_OBJECT
  public:
    // `check` returns the warning for a name, or empty when it may be added;
    // `warn` shows it.
    AddAccountDialog(std::function<std::string(const std::string&)> check,
                     std::function<void(const std::string&)> warn, QWidget* parent);

    QLineEdit* NameEdit() const { return name_; }
    QRadioButton* TypeButton(int type) const;
    std::string Name() const { return name_->text().toStdString(); }
    int Type() const;

    void accept() override;

  private:
    std::function<std::string(const std::string&)> check_;
    std::function<void(const std::string&)> warn_;
    QLineEdit* name_;
    QRadioButton* user_;
    QRadioButton* alias_;
    QRadioButton* forward_;
};

}  // namespace tarvex
