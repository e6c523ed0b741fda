// `tarvexctl init`: makes a store the server can start from, as the console
// does for a first host name: the primary domain with its mailbox directory
// and its "root" and "postmaster" users, the host name, port and name server,
// and both queue directories.  Reads /etc/resolv.conf and the system
// resolver; everything it writes is checked by the store first.

#include <fmt/format.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "console/FieldChecks.h"
#include "console/HostLookup.h"
#include "console/TarvexctlCommands.h"
#include "platform/Directories.h"
#include "userdb/TarvexDb.h"

namespace tarvex::ctl {

namespace {

// RunInit refuses a store that is already configured, checks the host, addresses and password, and
// then writes in a fixed order: domain and directory, the two users, the address, the settings,
// the queue directory and the server's installation values. The first step that fails ends the run
// with a message, and the earlier writes stay. The steps therefore cope with what is already
// present: an existing domain is kept and EnsureUser resets the password of an existing user, so a
// run with --force can complete a store that is partly set up.
struct InitOptions {
    std::string host;
    std::string ip;
    std::string dns;
    std::string password;
    int port = 25;
    bool force = false;
};

// Gives an existing user the password; adds the user when it is missing.
bool EnsureUser(ConsoleOperations& operations, const std::string& domain, const std::string& name,
                const std::string& description, const std::string& password) {
    // Filled by whichever attempt fails below and printed once at the end. Since the failure is
    // reported in here, RunInit adds no message of its own.
    ConsoleError error;
    int type = 0;
    // The description itself is not used: the read tells whether the account exists and, through
    // `type`, of what kind it is.
    if (GetAccountProperty(domain, name, "Description", &type)) {
        // An account of another kind is not turned into a user; the name has to be freed first.
        if (type != TarvexUserType_User) {
            Fail(fmt::format("The account '{}' of '{}' exists and is not a user.", name, domain));
            return false;
        }
        // Just the password changes; the description passed in applies to a new user alone.
        if (SetAccountProperty(domain, name, "Password", password)) return true;
        error = ConsoleError::FromLibrary();
    } else if (operations.AddUserAccount(domain, name, description, password, error)) {
        return true;
    }
    Fail(error);
    return false;
}

int RunInit(Context& context, const InitOptions& options) {
    ConsoleOperations& operations = context.Operations();

    // An existing configuration: a host name is set or a domain is present.
    std::string oldHost = operations.GetSmtpHostName();
    auto domains = EnumerateDomains();
    if (!domains) return Fail(ConsoleError::FromLibrary());
    // Either sign is enough: an empty host name with two domains is refused just like a host name
    // without domains.
    if (!options.force && (!oldHost.empty() || !domains->empty())) {
        return Fail(
            fmt::format("The store {} is already configured (host name '{}', {} domain(s)); "
                        "pass --force to write over it.",
                        context.RegistryPath(), oldHost, domains->size()));
    }

    if (!CheckDomainName("Host name", options.host)) return kExitFailure;
    if (!options.ip.empty() && !CheckIpAddress("Ip Address", options.ip)) return kExitFailure;
    std::vector<std::string> servers = ResolvConfNameServers();
    // --dns wins, then the first server of the file, then nothing, which the next line reports.
    // Whatever was chosen still passes the field check below, so an entry from the file is held to
    // the same rule as a typed one.
    std::string dns = !options.dns.empty() ? options.dns : servers.empty() ? std::string() : servers.front();
    if (dns.empty()) return Fail("No IPv4 name server in /etc/resolv.conf; pass --dns ADDRESS.");
    if (!Passes(CheckDomainOrAddressField("Primary Host name", dns, true))) return kExitFailure;
    std::string ip = options.ip;
    // The lookup counts only when --ip is absent. A host name that does not resolve is no error:
    // `ip` stays empty, the address is not written, and the summary says "none".
    if (auto found = SystemLookup(options.host); ip.empty() && found) ip = found->front();

    bool generated = options.password.empty();
    std::optional<std::string> password = generated ? GeneratePassword() : ReadSecret(options.password);
    if (!password) return Fail("The password cannot be empty.");

    // Placed after the input checks and before the domain is added, so a store that cannot be
    // opened is reported as such and not as a failed add.
    if (!TarvexDb_EnsureDatabaseValidity())
        return Fail("Cannot open the store " + context.RegistryPath() + ".");

    ConsoleError error;
    const std::string& host = options.host;
    // The directory carries the domain's name as stored, which may differ
    // in case from --host.
    std::string mailboxes = operations.Mailboxes().DomainDirectory(operations.StoredDomainName(host));
    // An existing domain gets this far only under --force, because the check at the top refuses a
    // store that has any.
    if (!DomainExists(host)) {
        if (!operations.AddDomainWithDirectory(host, "Primary Domain", error)) return Fail(error);
    } else {
        std::string message;
        // AddDomainWithDirectory, which provides the directory of a new domain, is skipped on this
        // path, so the directory is asked for here.
        if (!MailboxDirectories::Create(mailboxes, message)) {
            return Fail("Unable to create the directory for this domain: " + message);
        }
    }
    // Both users get the same password; postmaster is not tried when root fails.
    if (!EnsureUser(operations, host, "root", "Root User", *password) ||
        !EnsureUser(operations, host, "postmaster", "Postmaster", *password)) {
        return kExitFailure;
    }
    // Without an address the property is not touched, so one that an existing domain already has
    // survives a --force run.
    if (!ip.empty() && !SetDomainProperty(host, "IpAddress", ip)) return Fail(ConsoleError::FromLibrary());

    // InstallRoot ends with '/', so a root of "/srv/tarvex/" gives "/srv/tarvex/out". Both queue
    // settings below name this one directory, and the `queue` commands list it once.
    const std::string queue = context.InstallRoot() + "out";
    struct Setting {
        const char* section;
        const char* key;
        std::string value;
    };
    const Setting settings[] = {
        {"", "PrimaryName", host},
        {"SmtpReceiver", "SmtpHostName", host},
        {"DnsResolution", "DnsHostName", dns},
        {"IncomingQueue", "IncomingFileDirectory", queue},
        {"OutgoingQueue", "OutgoingFileDirectory", queue},
    };
    // Stops at the first value that cannot be written and names it as section and key.
    for (const Setting& setting : settings) {
        if (!SetStringProperty(setting.section, setting.key, setting.value)) {
            return Fail(fmt::format("Cannot write {}\\{} in the store.", setting.section, setting.key));
        }
    }
    // Kept out of the table because it is stored as an integer. The parser has already limited it
    // to 1 to 65535.
    if (!SetIntegerProperty("SmtpReceiver", "SmtpHostPort", options.port)) {
        return Fail("Cannot write SmtpReceiver\\SmtpHostPort in the store.");
    }
    // Queued mail is private: the directory is made as the server makes it.
    if (int e = MakeDirectories(queue, 0700)) {
        return Fail(fmt::format("Cannot create the queue directory {}: {}", queue, std::strerror(e)));
    }

    // Tests the function's address without calling it; the call follows inside.
    if (WriteServerInstallation) {
        InitSettings install{context.InstallRoot(), context.ProgramDirectory(), host, options.force};
        std::string message;
        if (!WriteServerInstallation(install, message)) return Fail(message);
    }

    PrintRows(std::cout, {
                             {"store", context.RegistryPath()},
                             {"host name", host},
                             {"ip address", ip.empty() ? "none" : ip},
                             {"port", std::to_string(options.port)},
                             {"name server", dns},
                             {"mailboxes", mailboxes},
                             {"queue", queue},
                         });
    // Shown after everything has been written, and only when the password was generated here.
    if (generated) std::cout << "Password of root and postmaster: " << *password << '\n';
    return kExitOk;
}

}  // namespace

void AddInitCommand(CLI::App& app, Context& context) {
    auto options = std::make_shared<InitOptions>();
    CLI::App* init = app.add_subcommand(
        "init",
        "Make a store the server can start from. Refuses when the store already has a host name or a "
        "domain, unless --force is given; --force keeps other domains and all mail.");
    init->add_option("--host", options->host, "Host name and primary domain")->required();
    init->add_option("--ip", options->ip,
                     "Address of the primary domain (default: what the host name resolves to)");
    init->add_option("--dns", options->dns, "Name server (default: the first of /etc/resolv.conf)");
    // A port outside the range, such as 0 or 70000, is a usage error with exit 2, and RunInit does
    // not run.
    init->add_option("--port", options->port, "SMTP port (default 25)")->check(CLI::Range(1, 65535));
    init->add_option("--password", options->password,
                     "Password of root and postmaster ('-' reads it from standard input; default: a new one, "
                     "printed once)");
    init->add_flag("--force", options->force, "Write over an existing configuration");
    init->callback(ActionOf(context, options, RunInit));
}

}  // namespace tarvex::ctl
