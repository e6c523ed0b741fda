// `tarvexctl dns`: the name servers of the server's DNS client, as the
// console's DNS page edits them, with its checks and its "Don't Know DNS
// Servers" fill-in (`dns auto`).
#include <iostream>
#include <memory>

#include "console/DnsPageLogic.h"
#include "console/TarvexctlCommands.h"

namespace tarvex::ctl {

namespace {

// The handlers are thin wrappers around the page logic: each one calls Context::Operations, then
// builds its own DnsPageLogic and initialises it. Set and Auto change the page's fields and finish
// with Apply, whose result decides the exit code, while Show just prints the fields. No page
// outlives its handler.
struct DnsOptions {
    std::string primary;
    // Set touches the secondary server just when this holds a value; otherwise Apply works with
    // what Initialise put there.
    std::optional<std::string> secondary;
};

void PrintServers(const DnsPageLogic& page) {
    PrintRows(std::cout, {{"primary", page.Primary()}, {"secondary", page.Secondary()}});
}

int Show(Context& context) {
    // Called for its effect: it selects the server's context in the store, which must happen
    // before the page is initialised.
    context.Operations();
    DnsPageLogic page(context.Ui());
    page.Initialise();
    PrintServers(page);
    return kExitOk;
}

int Set(Context& context, const DnsOptions& options) {
    context.Operations();
    DnsPageLogic page(context.Ui());
    page.Initialise();
    page.SetPrimary(options.primary);
    if (options.secondary) page.SetSecondary(*options.secondary);
    return page.Apply() ? kExitOk : kExitFailure;
}

int Auto(Context& context) {
    context.Operations();
    DnsPageLogic page(context.Ui());
    page.Initialise();
    page.FillKnownServers();
    // Printing waits for Apply, so a refused change does not show servers as though they had been
    // set.
    if (!page.Apply()) return kExitFailure;
    PrintServers(page);
    return kExitOk;
}

}  // namespace

void AddDnsCommands(CLI::App& app, Context& context) {
    auto options = std::make_shared<DnsOptions>();
    CLI::App* dns = app.add_subcommand("dns", "The name servers of the server's DNS client");
    // Exactly one subcommand is needed; a bare `dns` is a parse error and ends with kExitUsage.
    dns->require_subcommand(1);
    dns->add_subcommand("show", "Print the primary and the secondary name server")
        ->callback(ActionOf(context, Show));
    CLI::App* set =
        dns->add_subcommand("set", "Set the name servers (a domain name or an IPv4 address each)");
    set->add_option("PRIMARY", options->primary, "Primary name server")->required();
    set->add_option("SECONDARY", options->secondary,
                    "Secondary name server (\"\" for none; default: unchanged)");
    set->callback(ActionOf(context, options, Set));
    dns->add_subcommand(
           "auto",
           "Take the IPv4 name servers of /etc/resolv.conf, or two public resolvers when it names none")
        ->callback(ActionOf(context, Auto));
}

}  // namespace tarvex::ctl
