// Domain Information dialog: the mapping rules and the checks at OK.
#include "console/DomainInfoLogic.h"

#include "console/FieldChecks.h"
#include "util/KvString.h"

namespace tarvex {

DomainInfoLogic::DomainInfoLogic(std::string nameValue, std::string descriptionValue,
                                 const std::string& addressValue, bool isPrimary)
    : name(std::move(nameValue)),
      description(std::move(descriptionValue)),
      address(addressValue),
      primary_(isPrimary) {
    if ((name.empty() && address.empty()) || EqualsNoCase(address, "virtual")) {
        virtual_ = true;
        if (EqualsNoCase(address, "virtual")) address.clear();
    }
    // A primary domain stored as virtual is shown with its (empty) address.
    if (primary_) virtual_ = false;
}

void DomainInfoLogic::SetVirtual(bool on) {
    virtual_ = on && !primary_;
}

DomainInfoLogic::Field DomainInfoLogic::Accept(ConsoleUi& ui) {
    struct Check {
        Field field;
        std::string warning;
    };
    // An empty name passes the domain-name check but names no domain.
    const Check checks[] = {
        {Field::Name, CheckNotEmptyField("Domain name", name)},
        {Field::Name, CheckDomainNameField("Domain name", name)},
        {Field::Description, CheckNotEmptyField("Description", description)},
        {Field::Address, virtual_ ? std::string() : CheckIpAddressField("Ip Address", address)},
    };
    for (const Check& check : checks) {
        if (!check.warning.empty()) {
            ui.ShowWarning(check.warning);
            return check.field;
        }
    }
    if (virtual_) address = "virtual";
    return Field::None;
}

}  // namespace tarvex
