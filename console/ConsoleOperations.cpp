// The consoles' configuration operations on TarvexDb and the mailbox
// directories.  The order of calls is the console's: the store first, then
// the disk, undoing the store's change when the disk refuses.
#include "console/ConsoleOperations.h"

#include <algorithm>
#include <cctype>

#include "userdb/TarvexDb.h"
#include "util/KvDirectory.h"

namespace tarvex {

namespace {

// Carries out the consoles' changes to domains, accounts and the SMTP host name, keeping the store
// and the mailbox directories in step. A domain change first turns the name into a checked
// directory path, then changes the store and last the disk. The user, alias and forward accounts
// share one routine that differs only in account type and property. Store failures are reported
// through ConsoleError::FromLibrary, disk failures as message text. Names are compared without
// regard to case, but paths need the stored spelling.
constexpr const char* kReceiverSection = "SmtpReceiver";
constexpr const char* kHostNameKey = "SmtpHostName";
constexpr const char* kPrimaryNameKey = "PrimaryName";

}  // namespace

// An empty `ask` is accepted: the rename tests it before the call and then takes the answer as no.
ConsoleOperations::ConsoleOperations(MailboxDirectories mailboxes, Question ask)
    : mailboxes_(std::move(mailboxes)), ask_(std::move(ask)) {}

std::string ConsoleOperations::MailboxRootFromStore(const std::string& programDirectory) {
    std::string base = GetStringProperty("Main", "BaseDir").value_or("");
    if (base.empty()) base = "../";
    // back() here and front() below need a non-empty string, which the "../" default ensures.
    // "/var/mail" becomes "/var/mail/".
    if (base.back() != '/') base.push_back('/');
    // As the server's mail store takes it: a relative "BaseDir" is below the
    // program's directory, wherever the console was started from.
    std::string root, error;
    // An absolute path returns before NormalisePath is tried. When NormalisePath refuses a
    // relative one, the unresolved `base` is returned and the error text is dropped.
    if (base.front() == '/' || !KvDirectory::NormalisePath(base, root, error, programDirectory, true, false))
        return base;
    return root;
}

// A failed enumeration and a store without domains both give an empty name. The "yes" is matched
// in any case, and the first match in the store's order wins.
std::string ConsoleOperations::GetPrimaryDomain() const {
    auto domains = EnumerateDomains();
    if (!domains || domains->empty()) return {};
    for (const auto& domain : *domains) {
        if (EqualsNoCase(GetDomainProperty(domain, "IsPrimary").value_or(""), "yes")) return domain;
    }
    return domains->front();
}

// With "Example.org" stored, "EXAMPLE.ORG" returns "Example.org". A failed enumeration looks like
// no match, so the caller gets its own spelling back.
std::string ConsoleOperations::StoredDomainName(const std::string& name) const {
    auto domains = EnumerateDomains();
    if (domains) {
        for (const auto& domain : *domains) {
            if (EqualsNoCase(domain, name)) return domain;
        }
    }
    return name;
}

std::string ConsoleOperations::GetSmtpHostName() const {
    return GetStringProperty(kReceiverSection, kHostNameKey).value_or("");
}

bool ConsoleOperations::SetSmtpHostName(const std::string& name) {
    // The comparison is exact, so a change of case alone is still written. A missing key differs
    // from an empty name, so setting "" on a missing key writes too.
    if (GetStringProperty(kReceiverSection, kHostNameKey) == name) return true;
    return SetStringProperty(kReceiverSection, kHostNameKey, name);
}

bool ConsoleOperations::IsConfigured() const {
    auto domains = EnumerateDomains();
    // `domains` is tested before it is dereferenced; a failed enumeration counts as not
    // configured.
    return !GetSmtpHostName().empty() &&
           !GetStringProperty("DnsResolution", "DnsHostName").value_or("").empty() && domains &&
           !domains->empty();
}

// An empty return is the sign of failure that callers test, before they touch the store or the
// disk.
std::string ConsoleOperations::CheckedDomainDirectory(const std::string& name, ConsoleError& error) const {
    // An empty name passes the library's domain-name check, so it is refused here.
    if (name.empty()) {
        error = ConsoleError::Message("Domain name cannot be empty.");
        return {};
    }
    Verification check = VerifyValue(TarvexVerify_DomainName, name);
    if (!check.ok) {
        error = {TarvexUserDbError_InvalidProperty, check.message};
        return {};
    }
    std::string directory = mailboxes_.DomainDirectory(name);
    if (directory.empty())
        error = ConsoleError::Message("The mailbox directory of '" + name + "' cannot be placed under '" +
                                      mailboxes_.Root() + "'.");
    return directory;
}

// Reads the store-wide "PrimaryName", not the per-domain "IsPrimary" that GetPrimaryDomain looks
// at.
bool ConsoleOperations::IsPrimaryName(const std::string& name) const {
    return EqualsNoCase(GetStringProperty("", kPrimaryNameKey).value_or(""), name);
}

bool ConsoleOperations::AddDomainWithDirectory(const std::string& name, const std::string& description,
                                               ConsoleError& error) {
    std::string directory = CheckedDomainDirectory(name, error);
    if (directory.empty()) return false;
    // The directory is made only after the store has accepted the domain, so a refused name leaves
    // nothing on disk.
    if (!TarvexUserDb_AddDomain(name.c_str(), description.c_str(), 0)) {
        error = ConsoleError::FromLibrary();
        return false;
    }
    std::string message;
    if (!MailboxDirectories::Create(directory, message)) {
        TarvexUserDb_DeleteDomain(name.c_str());
        error = ConsoleError::Message("Unable to create the directory for this domain: " + message);
        return false;
    }
    return true;
}

bool ConsoleOperations::RenameDomainWithDirectory(const std::string& oldName, const std::string& newName,
                                                  ConsoleError& error) {
    // Names on disk are case-sensitive: the old directory carries the name
    // as stored, the new one the name as given, which the store keeps.
    std::string oldDirectory = CheckedDomainDirectory(StoredDomainName(oldName), error);
    if (oldDirectory.empty()) return false;
    std::string newDirectory = CheckedDomainDirectory(newName, error);
    if (newDirectory.empty()) return false;
    if (!TarvexUserDb_RenameDomain(oldName.c_str(), newName.c_str())) {
        error = ConsoleError::FromLibrary();
        return false;
    }

    std::string message;
    bool moved = false;
    bool declined = false;
    // Three cases: without an old directory a new one is created; with both present the operator
    // decides; with only the old one it is moved. In each, `moved` false leads to the undo below.
    if (!MailboxDirectories::Exists(oldDirectory)) {
        moved = MailboxDirectories::Create(newDirectory, message);
        if (!moved) message = "Unable to create the directory for this domain: " + message;
    } else if (MailboxDirectories::Exists(newDirectory)) {
        std::string question = "A directory already exists with the name '" + newDirectory + "'.  Reuse it?";
        // On yes nothing is moved: the directory under the new name is used as it is, and the old
        // one stays on disk.
        moved = ask_ && ask_(question);
        if (!moved) {
            // Lets the caller tell an operator's no from a disk failure; the store's rename is
            // undone for both.
            declined = true;
            message = "A directory already exists with the name '" + newDirectory + "'.";
        }
    } else {
        moved = MailboxDirectories::MoveDirectory(oldDirectory, newDirectory, message);
        if (!moved) message = "Unable to rename mailbox directory: " + message;
    }
    if (!moved) {
        TarvexUserDb_RenameDomain(newName.c_str(), oldName.c_str());
        error = ConsoleError::Message(message);
        error.declined = declined;
        return false;
    }
    // The store's rename leaves "PrimaryName" alone; a renamed primary
    // domain must stay the primary one.
    if (IsPrimaryName(oldName)) SetStringProperty("", kPrimaryNameKey, newName);
    return true;
}

bool ConsoleOperations::DeleteDomainWithDirectory(const std::string& name, std::string& warning,
                                                  ConsoleError& error) {
    // The stored spelling must be looked up before the delete. Afterwards the domain is no longer
    // found, and the given spelling could name a different directory.
    std::string directory = CheckedDomainDirectory(StoredDomainName(name), error);
    if (directory.empty()) return false;
    if (!TarvexUserDb_DeleteDomain(name.c_str())) {
        error = ConsoleError::FromLibrary();
        return false;
    }
    // Without a primary name the store picks the first domain again.
    if (IsPrimaryName(name)) SetStringProperty("", kPrimaryNameKey, "");
    std::string message;
    // `warning` is written only on this failure, so a caller that tests it must pass it in empty.
    if (!MailboxDirectories::RemoveDirectoryTree(directory, message)) {
        warning = "Unable to delete the directory for this domain: " + message;
    }
    return true;
}

// The accounts are added in order, and "postmaster" is tried only once "root" has succeeded.
bool ConsoleOperations::AddInitialAccounts(const std::string& domain, const std::string& password,
                                           ConsoleError& error) {
    return AddUserAccount(domain, "root", "Root User", password, error) &&
           AddUserAccount(domain, "postmaster", "Postmaster", password, error);
}

bool ConsoleOperations::AddAccount(const std::string& domain, const std::string& name, int type,
                                   const std::string& description, const std::string& property,
                                   const std::string& value, ConsoleError& error) {
    // The store makes the account's directory; a refused account takes it
    // along, unless it was there before (a deleted account's mailbox stays).
    // The store takes only names that are one plain path component.
    const std::string domainDirectory = mailboxes_.DomainDirectory(StoredDomainName(domain));
    // Relies on DomainDirectory ending in '/': "/mail/example.org/" and "root" give
    // "/mail/example.org/root/".
    const std::string directory = domainDirectory.empty() ? std::string() : domainDirectory + name + "/";
    // Must be read before the account is added, since the store then makes the directory. An empty
    // path counts as existing, so the undo below never removes a tree by an empty path.
    const bool existed = directory.empty() || MailboxDirectories::Exists(directory);
    if (!TarvexUserDb_AddUserToDomain(domain.c_str(), name.c_str(), type, description.c_str(), 0)) {
        error = ConsoleError::FromLibrary();
        return false;
    }
    if (!SetAccountProperty(domain, name, property, value)) {
        // Taken before the removal, which is itself a library call and could replace the
        // property's error.
        error = ConsoleError::FromLibrary();
        TarvexUserDb_RemoveUserFromDomain(domain.c_str(), name.c_str());
        std::string message;
        // A failure to remove the directory is dropped, since `error` already holds the reason the
        // caller needs.
        if (!existed) MailboxDirectories::RemoveDirectoryTree(directory, message);
        return false;
    }
    return true;
}

bool ConsoleOperations::AddUserAccount(const std::string& domain, const std::string& name,
                                       const std::string& description, const std::string& password,
                                       ConsoleError& error) {
    return AddAccount(domain, name, TarvexUserType_User, description, "Password", password, error);
}

bool ConsoleOperations::AddAliasAccount(const std::string& domain, const std::string& name,
                                        const std::string& description, const std::string& target,
                                        ConsoleError& error) {
    return AddAccount(domain, name, TarvexUserType_Alias, description, "AliasTo", target, error);
}

bool ConsoleOperations::AddForwardAccount(const std::string& domain, const std::string& name,
                                          const std::string& description, const std::string& address,
                                          ConsoleError& error) {
    return AddAccount(domain, name, TarvexUserType_Forward, description, "ForwardTo", address, error);
}

// Only the store is changed here. A mailbox left on disk is what a later account of the same name
// meets, the case `existed` covers in AddAccount.
bool ConsoleOperations::RemoveAccount(const std::string& domain, const std::string& name,
                                      ConsoleError& error) {
    if (!TarvexUserDb_RemoveUserFromDomain(domain.c_str(), name.c_str())) {
        error = ConsoleError::FromLibrary();
        return false;
    }
    return true;
}

}  // namespace tarvex
