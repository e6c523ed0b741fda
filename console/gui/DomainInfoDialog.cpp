// The Domain Information dialog's fields over its logic.
#include "console/gui/DomainInfoDialog.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "console/gui/OkCancelButtons.h"

namespace tarvex {

// Lets the operator edit a copy of a DomainInfoLogic. The constructor fills the fields from it,
// the radio buttons write the mapping back at once through UpdateMapping, and accept() copies the
// text fields back and lets the logic judge them. Logic() is meant to be read after the dialog was
// accepted, since a refused OK also leaves the typed values in logic_.
DomainInfoDialog::DomainInfoDialog(DomainInfoLogic logic, ConsoleUi& ui, QWidget* parent)
    : QDialog(parent),
      logic_(std::move(logic)),
      ui_(ui),
      name_(new QLineEdit(QString::fromStdString(logic_.name), this)),
      description_(new QLineEdit(QString::fromStdString(logic_.description), this)),
      virtual_(new QRadioButton("Virtual", this)),
      mapped_(new QRadioButton("Address", this)),
      addressLabel_(new QLabel("Ip Address:", this)),
      address_(new QLineEdit(QString::fromStdString(logic_.address), this)) {
    setWindowTitle("Domain Information");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Domain name:", name_);
    form->addRow("Description:", description_);
    layout->addLayout(form);
    auto* mapping = new QGroupBox("Mapping", this);
    auto* mappingLayout = new QHBoxLayout(mapping);
    mappingLayout->addWidget(virtual_);
    mappingLayout->addWidget(mapped_);
    mappingLayout->addWidget(addressLabel_);
    mappingLayout->addWidget(address_);
    layout->addWidget(mapping);
    AddOkCancelButtons(this, layout);

    (logic_.IsVirtual() ? virtual_ : mapped_)->setChecked(true);
    virtual_->setEnabled(logic_.VirtualEnabled());
    // One signal is enough: both radio buttons sit in the same group box and exclude each other,
    // so choosing either one toggles virtual_.
    connect(virtual_, &QRadioButton::toggled, this, &DomainInfoDialog::UpdateMapping);
    // The initial setChecked came before the connect, so the address field's state is set here.
    UpdateMapping();
}

void DomainInfoDialog::UpdateMapping() {
    // The choice goes into logic_ before AddressEnabled is asked, so that the answer fits the
    // button now checked.
    logic_.SetVirtual(virtual_->isChecked());
    addressLabel_->setEnabled(logic_.AddressEnabled());
    address_->setEnabled(logic_.AddressEnabled());
}

void DomainInfoDialog::accept() {
    logic_.name = name_->text().toStdString();
    logic_.description = description_->text().toStdString();
    logic_.address = address_->text().toStdString();
    logic_.SetVirtual(virtual_->isChecked());
    // Accept names the field it refuses; the dialog then stays open with the focus there, and only
    // None closes it.
    switch (logic_.Accept(ui_)) {
        case DomainInfoLogic::Field::None:
            QDialog::accept();
            return;
        case DomainInfoLogic::Field::Name:
            name_->setFocus();
            return;
        case DomainInfoLogic::Field::Description:
            description_->setFocus();
            return;
        case DomainInfoLogic::Field::Address:
            address_->setFocus();
            return;
    }
}

}  // namespace tarvex
