// "Domain Information": a domain's name, description and mapping, virtual
// or an IPv4 address (DomainInfoLogic holds the rules).  OK checks the
// fields and stays open on the first that fails.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "console/ConsoleUi.h"
#include "console/DomainInfoLogic.h"

namespace tarvex {

class DomainInfoDialog : public QDialog {
    Q_OBJECT
  public:
    DomainInfoDialog(DomainInfoLogic logic, ConsoleUi& ui, QWidget* parent);

    const DomainInfoLogic& Logic() const { return logic_; }
    QLineEdit* NameField() const { return name_; }
    QLineEdit* DescriptionField() const { return description_; }
    QLineEdit* AddressField() const { return address_; }
    QRadioButton* VirtualButton() const { return virtual_; }
    QRadioButton* AddressButton() const { return mapped_; }

    void accept() override;

  private:
    void UpdateMapping();

    DomainInfoLogic logic_;
    ConsoleUi& ui_;
    QLineEdit* name_;
    QLineEdit* description_;
    QRadioButton* virtual_;
    QRadioButton* mapped_;
    QLabel* addressLabel_;
    QLineEdit* address_;
};

}  // namespace tarvex
