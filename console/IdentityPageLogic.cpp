// The Domain page's save: a new host name must resolve; the first one adds
// the primary domain, a later one renames it, and the domain's "IpAddress"
// becomes the name's first address.
#include "console/IdentityPageLogic.h"

#include "console/FieldChecks.h"
#include "console/TarvexDbCalls.h"

namespace tarvex {

IdentityPageLogic::IdentityPageLogic(ConsoleCore& core) : core_(core) {}

IdentityPageLogic::~IdentityPageLogic() {
    core_.RemoveListener(this);
}

void IdentityPageLogic::Initialise() {
    core_.AddListener(this);
    value_ = core_.CachedHostName();
    text_ = value_;
    core_.AskStopServers();
    saved_ = value_;
}

void IdentityPageLogic::Activate() {
    if (!EqualsNoCase(text_, value_)) text_ = value_;
}

bool IdentityPageLogic::Save(const Resolver& resolve) {
    std::string warning = CheckDomainNameField("Host name", text_);
    if (!warning.empty()) {
        core_.Ui().ShowWarning(warning);
        return false;
    }
    value_ = text_;
    if (value_.empty()) return SaveEmptyName();
    if (value_ != saved_) return SaveNewName(value_, resolve);
    return true;
}

bool IdentityPageLogic::SaveNewName(const std::string& name, const Resolver& resolve) {
    ConsoleUi& ui = core_.Ui();
    auto addresses = resolve(name);
    if (!addresses || addresses->empty()) {
        ui.ShowMessage(
            "Unable to determine address for domain name.  Cannot set the domain name as we are unable to "
            "validate it.");
        return false;
    }
    auto domains = EnumerateDomains();
    if (!domains) {
        ui.ShowMessage(WithReason("Unable to read the domains.", ConsoleError::FromLibrary()));
        return false;
    }
    ConsoleOperations& operations = core_.Operations();
    if (domains->empty()) {
        // The accounts' password is asked first, so that a cancel leaves
        // nothing half made.
        auto password = ui.AskPassword("root and postmaster of " + name);
        if (!password) return false;
        ConsoleError error;
        if (!core_.AddDomainWithDirectory(name, "Primary Domain", error)) {
            ui.ShowMessage(WithReason("Error occured adding new domain.", error));
            return false;
        }
        // The first domain is the primary one from now on, whatever
        // domains come later.
        SetStringProperty("", "PrimaryName", name);
        core_.AddInitialAccounts(name, *password);
    } else {
        // The domain to rename is the primary one: the saved host name, or
        // when none was saved, the store's primary domain.
        std::string primary = operations.GetPrimaryDomain();
        if (!EqualsNoCase(primary, name)) {
            std::string old = saved_.empty() ? primary : saved_;
            ConsoleError error;
            if (!core_.RenameDomainWithDirectory(old, name, error)) {
                ui.ShowMessage(error.code != 0 ? WithReason("Renaming the domain has failed.", error)
                                               : "Renaming the domain has failed.");
                return false;
            }
        }
    }
    SetDomainProperty(operations.GetPrimaryDomain(), "IpAddress", addresses->front());
    core_.SetSmtpHostName(name);
    saved_ = name;
    return true;
}

bool IdentityPageLogic::SaveEmptyName() {
    ConsoleUi& ui = core_.Ui();
    auto domains = EnumerateDomains();
    if (!domains) {
        ui.ShowMessage(WithReason("Unable to read the domains.", ConsoleError::FromLibrary()));
        return false;
    }
    if (domains->size() > 1) {
        ui.ShowMessage(
            "Cannot delete the primary domain while other domains still exist.  To delete the primary "
            "domain, please go to the Multiple Domains tabs and delete all other domains first.");
        value_ = text_ = saved_;
        return false;
    }
    if (!saved_.empty()) {
        if (!ui.AskOkCancel(
                "Setting the identity to nothing will cause all  domain information to be cleared.  "
                "Are you sure you wish to  do this?")) {
            return false;
        }
        ConsoleError error;
        if (!domains->empty() && !core_.DeleteDomainWithDirectory(saved_, error)) {
            ui.ShowMessage(WithReason("Unable to remove domain.", error));
            return false;
        }
    }
    core_.SetSmtpHostName("");
    saved_.clear();
    return true;
}

void IdentityPageLogic::Apply() {
    core_.SetSmtpHostName(value_);
}

void IdentityPageLogic::HostNameChanged(const std::string& name) {
    if (!EqualsNoCase(text_, name)) {
        text_ = name;
        value_ = name;
    }
}

}  // namespace tarvex
