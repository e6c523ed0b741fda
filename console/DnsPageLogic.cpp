// DNS page: load, the two field checks, the resolv.conf fill-in and the
// write of both values.
#include "console/DnsPageLogic.h"

#include "console/FieldChecks.h"
#include "console/HostLookup.h"
#include "console/TarvexDbCalls.h"

namespace tarvex {

namespace {

// Edits two name-server values in memory and writes them to the store on Apply. Initialise loads
// them and has to run before the getters mean anything; the setters and FillKnownServers change
// the copies and raise the modified flag. Apply runs Save's checks first, so a value that fails
// them does not reach the store.
constexpr const char* kSection = "DnsResolution";

}  // namespace

DnsPageLogic::DnsPageLogic(ConsoleUi& ui, std::string resolvConf)
    : ui_(ui), resolvConf_(std::move(resolvConf)) {}

void DnsPageLogic::Initialise() {
    primary_ = GetStringProperty(kSection, "DnsHostName").value_or("");
    secondary_ = GetStringProperty(kSection, "DnsSecondHostName").value_or("");
    modified_ = false;
}

void DnsPageLogic::SetPrimary(const std::string& value) {
    // The flag is raised but not lowered here: typing a value and then restoring the old one still
    // counts as modified.
    if (value != primary_) modified_ = true;
    primary_ = value;
}

void DnsPageLogic::SetSecondary(const std::string& value) {
    if (value != secondary_) modified_ = true;
    secondary_ = value;
}

void DnsPageLogic::FillKnownServers() {
    std::vector<std::string> servers = ResolvConfNameServers(resolvConf_);
    if (servers.empty()) servers = {kPublicPrimary, kPublicSecondary};
    SetPrimary(servers[0]);
    // With a single server listed, the secondary is cleared instead of keeping an earlier entry.
    // The public pair comes in only when the list is empty.
    SetSecondary(servers.size() > 1 ? servers[1] : std::string());
}

// Stops at the first failing field, so one warning is shown at a time. `failedField` is left
// untouched on success.
bool DnsPageLogic::Save(int* failedField) {
    const struct {
        const char* label;
        const std::string& value;
        bool required;
    } fields[] = {{"Primary Host name", primary_, true}, {"Secondary Host name", secondary_, false}};
    for (int i = 0; i < 2; ++i) {
        std::string warning = CheckDomainOrAddressField(fields[i].label, fields[i].value, fields[i].required);
        if (!warning.empty()) {
            ui_.ShowWarning(warning);
            if (failedField) *failedField = i;
            return false;
        }
    }
    return true;
}

bool DnsPageLogic::Apply() {
    if (!Save()) return false;
    // The flag is cleared only once both writes have succeeded.
    if (!SetStringProperty(kSection, "DnsHostName", primary_) ||
        !SetStringProperty(kSection, "DnsSecondHostName", secondary_)) {
        ui_.ShowMessage(WithReason("Unable to write the name servers.", ConsoleError::FromLibrary()));
        return false;
    }
    modified_ = false;
    return true;
}

}  // namespace tarvex
