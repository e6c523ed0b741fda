// `tarvexctl autostart [on|off]`: whether the console starts the three
// servers when it starts ("AutoStart" of "Tarvex_Config").
#include <iostream>
#include <memory>

#include "console/ConsoleCore.h"
#include "console/TarvexctlCommands.h"

namespace tarvex::ctl {

namespace {

// Stores the autostart setting if a state was given, then prints the setting as read back, so the
// output shows what is in effect and not merely what was typed.
struct AutoStartOptions {
    std::string state;
};

int Run(Context& context, const AutoStartOptions& options) {
    context.Operations();
    // An omitted STATE stays empty and skips the write. The parser lets only "on" and "off"
    // through, so whatever is not "on" here means off.
    if (!options.state.empty() && !ConsoleCore::WriteAutoStart(options.state == "on")) {
        return Fail("Cannot write Tarvex_Config\\AutoStart in the store.");
    }
    std::cout << (ConsoleCore::ReadAutoStart() ? "on" : "off") << '\n';
    return kExitOk;
}

}  // namespace

void AddAutoStartCommand(CLI::App& app, Context& context) {
    // Shared with the callback, which uses it after this function has returned.
    auto options = std::make_shared<AutoStartOptions>();
    CLI::App* command = app.add_subcommand(
        "autostart", "Whether the console starts the servers when it starts (prints on or off)");
    command->add_option("STATE", options->state, "on or off (default: print only)")
        ->check(CLI::IsMember({"on", "off"}));
    command->callback(ActionOf(context, options, Run));
}

}  // namespace tarvex::ctl
