// `tarvexctl dkim` and `tarvexctl dns-records`: a local domain's DKIM key
// (made with OpenSSL, kept 0600 under the install root, its selector and
// type in the domain's settings) and the DNS records the domain should
// publish: MX, SPF (RFC 7208), the DKIM key (RFC 6376) and DMARC (RFC 7489).
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "console/TarvexctlCommands.h"
#include "msgauth/DkimKeyFiles.h"

namespace tarvex::ctl {

namespace {

// Turns a domain's stored key and settings into zone-file lines on standard output. Each action
// first maps the DOMAIN argument to the name held in the store and stops if there is none. The key
// then takes one path: it is loaded through the domain's settings, its public half is rendered as
// record text, and that text is cut into quoted strings. Key creation writes the file, then the
// settings, and finally goes down that same path to print the result. The three subcommands fill
// one shared options object, and their actions run after parsing.
constexpr const char* kDefaultSelector = "mail";

struct DkimOptions {
    std::string domain;
    std::string selector = kDefaultSelector;
    std::string type = "rsa";
};

// A TXT record's text as zone-file strings of at most 255 bytes each (RFC
// 1035 section 3.3.14; a DKIM key of RSA 2048 needs two).
std::string TxtStrings(const std::string& text) {
    std::string out;
    // A 600-byte text gives pieces at 0, 255 and 510, the last of 90 bytes because substr stops at
    // the end. An empty text gives an empty result, without quotes.
    for (size_t at = 0; at < text.size(); at += 255) {
        if (!out.empty()) out += ' ';
        out += '"' + text.substr(at, 255) + '"';
    }
    return out;
}

// Returns the store's spelling, not the caller's: for a stored "example.org", the argument
// "Example.ORG" yields "example.org". Callers use the result for the key path, the settings and
// the printed names, so these agree however the argument was typed.
std::optional<std::string> LocalDomain(Context& context, const std::string& domain) {
    context.Operations();
    auto domains = EnumerateDomains();
    if (!domains) {
        Fail(ConsoleError::FromLibrary());
        return std::nullopt;
    }
    for (const std::string& known : *domains)
        if (EqualsNoCase(known, domain)) return known;
    Fail(fmt::format("'{}' is not a local domain.", domain));
    return std::nullopt;
}

// The DKIM record line of `domain`, or nullopt (with the reason printed).
std::optional<std::string> DkimRecord(Context& context, const std::string& domain, bool quiet) {
    std::string error;
    std::optional<DkimKey> key = DkimKeyFiles::LoadForDomain(
        context.InstallRoot(), domain,
        [](const std::string& d, const std::string& p, std::string& v) {
            // Returning false for an unset property, with v left untouched, keeps "not set"
            // distinct from "set to an empty text".
            std::optional<std::string> value = GetDomainProperty(d, p);
            if (value) v = *value;
            return value.has_value();
        },
        error);
    // An empty error means that there is no key; a filled one means that a key was found wanting,
    // and the text says why.
    if (!key) {
        if (!quiet)
            Fail(error.empty() ? fmt::format("Domain '{}' has no DKIM key (tarvexctl dkim keygen).", domain)
                               : fmt::format("The DKIM key of '{}' cannot be read: {}", domain, error));
        return std::nullopt;
    }
    std::string record = DkimKeyFiles::PublicRecord(*key, error);
    if (record.empty()) {
        if (!quiet) Fail(error);
        return std::nullopt;
    }
    // The dot after the domain makes the name absolute, so a zone file does not append its origin:
    // mail._domainkey.example.org. for selector "mail".
    return fmt::format("{}._domainkey.{}. IN TXT {}", key->selector, key->domain, TxtStrings(record));
}

// Arguments are checked before a key is generated, and the file is written before the settings, so
// a failed write leaves the domain's settings as they were.
int Keygen(Context& context, const DkimOptions& options) {
    std::optional<std::string> domain = LocalDomain(context, options.domain);
    if (!domain) return kExitFailure;
    const std::optional<DkimKey::Type> type = DkimKeyFiles::ParseType(options.type);
    if (!type) return Fail("The key type is rsa or ed25519.");
    // A dot would split the selector into several DNS labels, so it is refused on top of the
    // plain-name check.
    if (!DkimKeyFiles::IsPlainName(options.selector) || options.selector.find('.') != std::string::npos)
        return Fail(fmt::format("'{}' is not a selector (letters, digits, '-' and '_').", options.selector));
    std::string error;
    const std::string pem = DkimKeyFiles::Generate(*type, error);
    if (pem.empty()) return Fail(error);
    if (!DkimKeyFiles::Write(DkimKeyFiles::KeyPath(context.InstallRoot(), *domain, options.selector), pem,
                             error))
        return Fail(error);
    if (!SetDomainProperty(*domain, DkimKeyFiles::kSelectorProperty, options.selector) ||
        !SetDomainProperty(*domain, DkimKeyFiles::kTypeProperty, DkimKeyFiles::TypeName(*type)))
        return Fail(ConsoleError::FromLibrary());
    // Loading the new key back, as `show` does, confirms that file and settings fit together
    // before success is reported.
    std::optional<std::string> record = DkimRecord(context, *domain, false);
    if (!record) return kExitFailure;
    std::cout << *record << "\n";
    return kExitOk;
}

// Takes just the domain from the options; the selector printed is the loaded key's, not the
// default "mail".
int Show(Context& context, const DkimOptions& options) {
    std::optional<std::string> domain = LocalDomain(context, options.domain);
    if (!domain) return kExitFailure;
    std::optional<std::string> record = DkimRecord(context, *domain, false);
    if (!record) return kExitFailure;
    std::cout << *record << "\n";
    return kExitOk;
}

int DnsRecords(Context& context, const DkimOptions& options) {
    std::optional<std::string> domain = LocalDomain(context, options.domain);
    if (!domain) return kExitFailure;
    ConsoleOperations& operations = context.Operations();
    std::string host = operations.GetSmtpHostName();
    if (host.empty()) host = operations.GetPrimaryDomain();
    // The server's address: the domain's own, else the primary domain's.
    std::string address = GetDomainProperty(*domain, "IpAddress").value_or("");
    // "virtual" is a setting's value and not an address, so it counts as unset here and again
    // below, where the primary domain's value may be no better; the A line is then left out.
    if (address.empty() || EqualsNoCase(address, "virtual"))
        address = GetDomainProperty(operations.GetPrimaryDomain(), "IpAddress").value_or("");
    std::cout << fmt::format("{}. IN MX 10 {}.\n", *domain, host);
    if (!address.empty() && !EqualsNoCase(address, "virtual"))
        std::cout << fmt::format("{}. IN A {}\n", host, address);
    // Lets the hosts named by the MX record send for the domain and fails all others, so it
    // depends on the MX line above.
    std::cout << fmt::format("{}. IN TXT \"v=spf1 mx -all\"\n", *domain);
    // A domain without a key still gets its other records and exit code 0; quiet mode leaves the
    // message to the warning below.
    if (std::optional<std::string> record = DkimRecord(context, *domain, true))
        std::cout << *record << "\n";
    else
        Warn(fmt::format("Domain '{}' has no DKIM key yet: tarvexctl dkim keygen {}", *domain, *domain));
    // p=none asks receivers for reports without having them reject or quarantine mail.
    std::cout << fmt::format("_dmarc.{}. IN TXT \"v=DMARC1; p=none; rua=mailto:postmaster@{}\"\n", *domain,
                             *domain);
    return kExitOk;
}

}  // namespace

void AddDkimCommands(CLI::App& app, Context& context) {
    // CLI11 writes into these fields during parsing, after this function has returned, so the
    // callbacks share ownership of the object.
    auto options = std::make_shared<DkimOptions>();
    CLI::App* dkim = app.add_subcommand("dkim", "The DKIM keys that sign a local domain's outgoing mail");
    dkim->require_subcommand(1);
    CLI::App* keygen = dkim->add_subcommand("keygen", "Make a domain's key and print its TXT record");
    keygen->add_option("DOMAIN", options->domain, "Local domain")->required();
    keygen->add_option("--selector", options->selector, "Selector (default mail)");
    // A type outside the set is a usage error (exit 2) at parsing, before Keygen runs.
    keygen->add_option("--type", options->type, "rsa (2048 bits, default) or ed25519")
        ->check(CLI::IsMember({"rsa", "ed25519"}));
    keygen->callback(ActionOf(context, options, Keygen));
    CLI::App* show = dkim->add_subcommand("show", "Print the TXT record of a domain's key");
    show->add_option("DOMAIN", options->domain, "Local domain")->required();
    show->callback(ActionOf(context, options, Show));
    CLI::App* records = app.add_subcommand(
        "dns-records", "Print the DNS records a domain should publish (MX, SPF, DKIM, DMARC)");
    records->add_option("DOMAIN", options->domain, "Local domain")->required();
    records->callback(ActionOf(context, options, DnsRecords));
}

}  // namespace tarvex::ctl
