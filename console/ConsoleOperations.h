// The configuration operations that every console of Tarvex offers (the Qt
// console and tarvexctl): the primary domain and host name, domains together
// with their mailbox directories, and accounts with their type's property.
// Everything is stored through TarvexDb; names are checked by the library,
// and again here where a name becomes a directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "console/MailboxDirectories.h"
#include "console/TarvexDbCalls.h"
#include "util/KvString.h"  // EqualsNoCase, as the store compares names

namespace tarvex {

class ConsoleOperations {
  public:
    // Answers a yes/no question of an operation (true: yes).
    using Question = std::function<bool(const std::string& question)>;

    ConsoleOperations(MailboxDirectories mailboxes, Question ask);

    // The mailbox root: "BaseDir" of "Main", else the parent of the
    // program's directory (`programDirectory` ends with '/').
    static std::string MailboxRootFromStore(const std::string& programDirectory);

    const MailboxDirectories& Mailboxes() const { return mailboxes_; }

    // The first domain whose "IsPrimary" is "yes", else the first domain,
    // else empty.
    std::string GetPrimaryDomain() const;
    // The name of the domain as the store holds it (its first spelling),
    // which is the name of its directory on disk; `name` itself when no
    // domain has that name.
    std::string StoredDomainName(const std::string& name) const;
    std::string GetSmtpHostName() const;
    bool SetSmtpHostName(const std::string& name);
    // A host name, a name server and at least one domain are configured.
    bool IsConfigured() const;

    // Adds the domain and creates its mailbox directory; a directory that
    // cannot be made takes the domain away again.
    bool AddDomainWithDirectory(const std::string& name, const std::string& description, ConsoleError& error);
    // Renames the domain and moves its mailbox directory; a directory that
    // already exists under the new name is reused only when the question is
    // answered yes.  Any failure after the store's rename undoes it.
    bool RenameDomainWithDirectory(const std::string& oldName, const std::string& newName,
                                   ConsoleError& error);
    // Deletes the domain and its mailbox directory.  True once the domain is
    // gone; `warning` is set when its directory had to be left on disk.
    bool DeleteDomainWithDirectory(const std::string& name, std::string& warning, ConsoleError& error);

    // "root" ("Root User") and "postmaster" ("Postmaster"), both users with
    // `password`.
    bool AddInitialAccounts(const std::string& domain, const std::string& password, ConsoleError& error);

    // Each adds the account and then sets its type's property; when that
    // fails the account is removed again and the property's error returned.
    bool AddUserAccount(const std::string& domain, const std::string& name, const std::string& description,
                        const std::string& password, ConsoleError& error);
    bool AddAliasAccount(const std::string& domain, const std::string& name, const std::string& description,
                         const std::string& target, ConsoleError& error);
    bool AddForwardAccount(const std::string& domain, const std::string& name, const std::string& description,
                           const std::string& address, ConsoleError& error);
    bool RemoveAccount(const std::string& domain, const std::string& name, ConsoleError& error);

  private:
    bool AddAccount(const std::string& domain, const std::string& name, int type,
                    const std::string& description, const std::string& property, const std::string& value,
                    ConsoleError& error);
    // The mailbox directory of a domain name that passed the domain-name
    // check, else empty with `error` set.
    std::string CheckedDomainDirectory(const std::string& name, ConsoleError& error) const;
    bool IsPrimaryName(const std::string& name) const;

    MailboxDirectories mailboxes_;
    Question ask_;
};

}  // namespace tarvex
