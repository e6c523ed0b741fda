// The Domain Information dialog without its widgets: a domain's name,
// description and mapping (virtual, or an IPv4 address).  The primary
// domain cannot be virtual.  The values are the operator's and are checked
// when the dialog closes with OK.
#pragma once

#include <string>

#include "console/ConsoleUi.h"

namespace tarvex {

class DomainInfoLogic {
  public:
    enum class Field { None, Name, Description, Address };

    // `address` is the stored "IpAddress" ("virtual" or empty for a virtual
    // domain).
    DomainInfoLogic(std::string name, std::string description, const std::string& address, bool isPrimary);

    std::string name;
    std::string description;
    std::string address;

    bool IsVirtual() const { return virtual_; }
    // Choosing "Virtual" is refused for the primary domain.
    void SetVirtual(bool on);
    bool VirtualEnabled() const { return !primary_; }
    // The address field and its label.
    bool AddressEnabled() const { return !virtual_; }

    // OK: the field checks; a failure shows its warning and names the field
    // to go back to.  On success the address is "virtual" for a virtual
    // domain.
    Field Accept(ConsoleUi& ui);

  private:
    bool virtual_ = false;
    bool primary_ = false;
};

}  // namespace tarvex
