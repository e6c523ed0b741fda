// `tarvexctl ip`: the registrations of client addresses that may relay
// (what a login server writes after a successful login).  Addresses are
// checked as dotted IPv4 addresses before they reach the store.
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "console/TarvexctlCommands.h"
#include "userdb/TarvexDb.h"

namespace tarvex::ctl {

namespace {

struct IpOptions {
    std::string address;
    unsigned maxAge = 900;
    bool noExpiry = false;
};

int Register(Context& context, const IpOptions& options) {
    context.Operations();
    if (!CheckIpAddress(options.address, options.address)) return kExitFailure;
    if (!TarvexUserDb_RegisterIpAddress(options.address.c_str(), options.noExpiry ? 1 : 0)) {
        return Fail(fmt::format("Cannot register {} in the store.", options.address));
    }
    return kExitOk;
}

int Unregister(Context& context, const IpOptions& options) {
    context.Operations();
    if (!CheckIpAddress(options.address, options.address)) return kExitFailure;
    if (!TarvexUserDb_UnregisterIpAddress(options.address.c_str())) {
        return Fail(fmt::format("{} is not registered.", options.address));
    }
    return kExitOk;
}

// Exit 0 with "registered", or 1 with "not registered" (never registered or
// older than --max-age), so that a script can test it.
int Check(Context& context, const IpOptions& options) {
    context.Operations();
    if (!CheckIpAddress(options.address, options.address)) return kExitFailure;
    bool registered = TarvexUserDb_IsIpAddressRegistered(options.address.c_str(), options.maxAge) != 0;
    std::cout << options.address << (registered ? " registered" : " not registered") << '\n';
    return registered ? kExitOk : kExitFailure;
}

}  // namespace

void AddIpCommands(CLI::App& app, Context& context) {
    auto options = std::make_shared<IpOptions>();
    CLI::App* ip = app.add_subcommand("ip", "Register, unregister and check client addresses that may relay");
    ip->require_subcommand(1);

    CLI::App* add = ip->add_subcommand("register", "Register an address now");
    add->add_option("ADDRESS", options->address, "Dotted IPv4 address")->required();
    add->add_flag("--no-expiry", options->noExpiry, "The registration never expires");
    add->callback(ActionOf(context, options, Register));

    CLI::App* remove = ip->add_subcommand("unregister", "Remove an address's registration");
    remove->add_option("ADDRESS", options->address, "Dotted IPv4 address")->required();
    remove->callback(ActionOf(context, options, Unregister));

    CLI::App* check =
        ip->add_subcommand("check", "Tell whether an address is registered (exit 0) or not (exit 1)");
    check->add_option("ADDRESS", options->address, "Dotted IPv4 address")->required();
    check->add_option("--max-age", options->maxAge,
                      "Registrations older than this many seconds have expired "
                      "(default 900)");
    check->callback(ActionOf(context, options, Check));
}

}  // namespace tarvex::ctl
