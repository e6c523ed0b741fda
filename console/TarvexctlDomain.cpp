// `tarvexctl domain`: lists, adds, renames and deletes domains with their
// mailbox directories, and reads and writes domain properties, as the
// console's domain pages do.  A domain is primary, virtual (no address of its
// own, "IpAddress" "virtual") or secondary (bound to an address).
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "console/TarvexctlCommands.h"
#include "userdb/TarvexDb.h"

namespace tarvex::ctl {

namespace {

// Each handler takes the store's context from Context::Operations, works through the console
// operations or the property functions, and returns an exit code. The subcommands share one
// DomainOptions that the parser fills, and a handler reads the fields its own options set.
// AddDomain writes in several steps and takes the domain away again when a later step fails. The
// SMTP host name is kept in line with the primary domain: the first add sets it, a rename carries
// it along when it matches the old name, and deleting the primary domain clears it.
constexpr const char* kVirtual = "virtual";

struct DomainOptions {
    std::string name;
    std::string newName;
    std::string description;
    std::string ip;
    // Empty asks for a generated password, which AddDomain prints once the domain is complete.
    std::string password;
    std::string property;
    std::string value;
    bool isVirtual = false;
    bool reuse = false;
};

int ListDomains(Context& context) {
    ConsoleOperations& operations = context.Operations();
    auto domains = EnumerateDomains();
    if (!domains) return Fail(ConsoleError::FromLibrary());
    // The primary domain first, then the others in the store's order.
    std::string primary = operations.GetPrimaryDomain();
    std::vector<std::vector<std::string>> rows;
    // The list is walked twice, so the primary domain comes out first without sorting. With b, a,
    // c in the store and a as primary, pass 0 skips b and c and emits a; pass 1 skips a and emits
    // b, c.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& domain : *domains) {
            bool isPrimary = EqualsNoCase(domain, primary);
            if (isPrimary != (pass == 0)) continue;
            std::string ip = GetDomainProperty(domain, "IpAddress").value_or("");
            // A missing address and an empty one are shown alike, and the kind below is derived
            // from this text. A primary domain without an address is therefore listed as "primary"
            // with "virtual" in the address column.
            if (ip.empty()) ip = kVirtual;
            const char* kind = isPrimary ? "primary" : EqualsNoCase(ip, kVirtual) ? "virtual" : "secondary";
            rows.push_back({domain, kind, ip, GetDomainProperty(domain, "Description").value_or("")});
        }
    }
    PrintRows(std::cout, rows);
    return kExitOk;
}

int AddDomain(Context& context, const DomainOptions& options) {
    ConsoleOperations& operations = context.Operations();
    // The address, the domain list and the password are all dealt with before
    // AddDomainWithDirectory, so a failure up to there leaves no new domain to undo.
    if (!options.ip.empty() && !CheckIpAddress("Ip Address", options.ip)) return kExitFailure;
    auto domains = EnumerateDomains();
    if (!domains) return Fail(ConsoleError::FromLibrary());
    // The first domain becomes the primary one, which cannot be virtual.
    bool first = domains->empty();
    // The flag matters just here: a later domain without --ip is marked virtual further down
    // whether or not the flag was given.
    if (first && options.isVirtual) return Fail("The primary domain cannot be virtual.");

    bool generated = options.password.empty();
    std::optional<std::string> password = generated ? GeneratePassword() : ReadSecret(options.password);
    // GeneratePassword yields a string in any case, so nullopt can come from ReadSecret alone,
    // when the line it read was empty.
    if (!password) return Fail("The password cannot be empty.");

    std::string description = options.description;
    // `domain add b.example` without a description stores "b.example" when other domains exist,
    // and "Primary Domain" when it is the first.
    if (description.empty()) description = first ? "Primary Domain" : options.name;
    // A directory that is already there may hold mail of an earlier domain
    // of this name: undoing a failed add must not take it away.
    std::string directory = operations.Mailboxes().DomainDirectory(options.name);
    // Has to be found out before the add, which makes the directory itself. An empty path counts
    // as not there.
    bool directoryExisted = !directory.empty() && MailboxDirectories::Exists(directory);
    ConsoleError error;
    if (!operations.AddDomainWithDirectory(options.name, description, error)) return Fail(error);

    // Carries the outcome through the steps below: once it is false the later steps are skipped,
    // and `error` keeps the reason of the step that failed.
    bool done = true;
    if (!options.ip.empty()) {
        done = SetDomainProperty(options.name, "IpAddress", options.ip);
        if (!done) error = ConsoleError::FromLibrary();
    } else if (!first) {
        // A virtual domain is marked with the word "virtual"; a domain with no
        // address at all reads as virtual too.
        SetDomainProperty(options.name, "IpAddress", kVirtual);
    }
    done = done && operations.AddInitialAccounts(options.name, *password, error);
    if (done && first) {
        // The host name is tried only after PrimaryName has been written; either failure gives the
        // same message and leads to the undo below.
        done = SetStringProperty("", "PrimaryName", options.name) && operations.SetSmtpHostName(options.name);
        if (!done) error = ConsoleError::Message("Cannot write the host name in the store.");
    }
    if (!done) {
        // No half-made domain: take it away again, with its directory when
        // this add made it.
        if (directoryExisted) {
            // Goes to the store directly and not through DeleteDomainWithDirectory, because the
            // directory that was there before has to stay.
            TarvexUserDb_DeleteDomain(options.name.c_str());
            // PrimaryName may already be written when SetSmtpHostName fails; left alone, it would
            // name a domain that has just been removed.
            if (first) SetStringProperty("", "PrimaryName", "");
        } else {
            std::string warning;
            // A separate object, so that trouble while undoing does not replace the reason of the
            // failed add, which is what the user gets to see.
            ConsoleError ignored;
            operations.DeleteDomainWithDirectory(options.name, warning, ignored);
        }
        return Fail(error);
    }
    // Reached only when no step failed, so an add that was undone announces no password. A
    // password given by the user is not echoed.
    if (generated) std::cout << "Password of root and postmaster: " << *password << '\n';
    return kExitOk;
}

int RenameDomain(Context& context, const DomainOptions& options) {
    ConsoleOperations& operations = context.Operations();
    // Must be set before the rename, which needs this answer if a directory already exists under
    // the new name.
    context.SetReuseDirectories(options.reuse);
    ConsoleError error;
    if (!operations.RenameDomainWithDirectory(options.name, options.newName, error)) {
        // Just a rename that stopped at the reuse question gets the hint; for other errors the
        // option would not help.
        if (error.declined) {
            error.text += "  Pass --reuse-directory to keep it as the domain's directory.";
        }
        return Fail(error);
    }
    // The host name is the primary domain's name.
    if (EqualsNoCase(operations.GetSmtpHostName(), options.name)) operations.SetSmtpHostName(options.newName);
    return kExitOk;
}

int DeleteDomain(Context& context, const DomainOptions& options) {
    ConsoleOperations& operations = context.Operations();
    // The store counts a missing domain as deleted; a mistyped name should
    // not pass for a deletion here.
    if (!DomainExists(options.name)) return Fail(ConsoleError::FromLibrary());
    auto domains = EnumerateDomains();
    if (!domains) return Fail(ConsoleError::FromLibrary());
    // Read before the deletion, because the host name step at the end still needs to know it.
    bool primary = EqualsNoCase(operations.GetPrimaryDomain(), options.name);
    // The primary domain may go when it is the last one: a list of three refuses it, a list of one
    // lets it through.
    if (primary && domains->size() > 1) {
        return Fail(
            "Cannot delete the primary domain while other domains still exist.  "
            "Delete all other domains first.");
    }
    std::string warning;
    ConsoleError error;
    if (!operations.DeleteDomainWithDirectory(options.name, warning, error)) return Fail(error);
    // A warning comes with a deletion that succeeded, so it goes to standard error and the exit
    // code stays 0.
    if (!warning.empty()) Warn(warning);
    // With a host name left behind, `init` would still take the store for configured and ask for
    // --force.
    if (primary) operations.SetSmtpHostName("");
    return kExitOk;
}

int GetProperty(Context& context, const DomainOptions& options) {
    context.Operations();
    auto value = GetDomainProperty(options.name, options.property);
    // An empty value is not a failure: it prints an empty line and exits 0.
    if (!value) return Fail(ConsoleError::FromLibrary());
    std::cout << *value << '\n';
    return kExitOk;
}

int SetProperty(Context& context, const DomainOptions& options) {
    context.Operations();
    if (!SetDomainProperty(options.name, options.property, options.value)) {
        return Fail(ConsoleError::FromLibrary());
    }
    return kExitOk;
}

}  // namespace

void AddDomainCommands(CLI::App& app, Context& context) {
    // The parser writes into these fields by reference after this function has returned; the
    // shared pointers held by the callbacks keep them alive until then. Sharing one object works
    // because a run takes one subcommand.
    auto options = std::make_shared<DomainOptions>();
    CLI::App* domain = app.add_subcommand("domain", "List, add, rename and delete domains");
    domain->require_subcommand(1);

    domain
        ->add_subcommand("list",
                         "One line per domain: name, kind (primary, secondary, virtual), IpAddress, "
                         "description")
        ->callback(ActionOf(context, ListDomains));

    CLI::App* add = domain->add_subcommand(
        "add",
        "Add a domain with its mailbox directory and its root and postmaster users; the first domain "
        "becomes the primary one");
    add->add_option("NAME", options->name, "Domain name")->required();
    add->add_option("--description", options->description, "Description (default: the name)");
    CLI::Option* ip =
        add->add_option("--ip", options->ip, "The address the domain is bound to (a secondary domain)");
    // Giving both --virtual and --ip is a usage error found by the parser, so AddDomain does not
    // have to settle which one wins.
    add->add_flag("--virtual", options->isVirtual, "A domain without an address of its own (the default)")
        ->excludes(ip);
    add->add_option("--password", options->password,
                    "Password of root and postmaster ('-' reads it from standard input; default: a new one, "
                    "printed once)");
    add->callback(ActionOf(context, options, AddDomain));

    CLI::App* rename = domain->add_subcommand("rename", "Rename a domain and move its mailbox directory");
    rename->add_option("OLD", options->name, "Current name")->required();
    rename->add_option("NEW", options->newName, "New name")->required();
    rename->add_flag("--reuse-directory", options->reuse,
                     "Keep a directory that already exists under the new name as the domain's directory");
    rename->callback(ActionOf(context, options, RenameDomain));

    CLI::App* remove =
        domain->add_subcommand("delete", "Delete a domain, its accounts and its mailbox directory");
    remove->add_option("NAME", options->name, "Domain name")->required();
    remove->callback(ActionOf(context, options, DeleteDomain));

    CLI::App* get = domain->add_subcommand("get",
                                           "Print a domain property (Description, IpAddress, AliasList, "
                                           "IsPrimary, ...)");
    get->add_option("NAME", options->name, "Domain name")->required();
    get->add_option("PROPERTY", options->property, "Property name")->required();
    get->callback(ActionOf(context, options, GetProperty));

    CLI::App* set = domain->add_subcommand("set", "Set a domain property");
    set->add_option("NAME", options->name, "Domain name")->required();
    set->add_option("PROPERTY", options->property, "Property name")->required();
    set->add_option("VALUE", options->value, "Value")->required();
    set->callback(ActionOf(context, options, SetProperty));
}

}  // namespace tarvex::ctl
