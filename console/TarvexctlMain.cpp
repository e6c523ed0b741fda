// tarvexctl: the configuration of Tarvex on the command line, for hosts
// without a desktop.  Parses the arguments (CLI11), points the store at
// --registry when given, then runs the chosen command.  Exit codes: 0 done,
// 1 the store or the system refused, 2 a usage error.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>

#include "console/TarvexctlCommands.h"
#include "util/KvString.h"

namespace {

using namespace tarvex::ctl;

constexpr CommandGroup kGroups[] = {
    AddInitCommand,  AddDomainCommands, AddUserCommands,   AddConfigCommands, AddStatsCommand,
    AddIpCommands,   AddServerCommands, AddQueueCommands,  AddDnsCommands,    AddAccessCommands,
    AddAutoStartCommand, AddTlsCommands,
    AddDkimCommands,
};

}  // namespace

int main(int argc, char** argv) {
    Context context(KvString::ProgramDirectory());

    CLI::App app{"Configures the Tarvex mail server: its identity, domains, accounts and settings."};
    app.name("tarvexctl");
    app.require_subcommand(1);
    // Options of the program (--registry) are accepted after any subcommand.
    app.fallthrough();
    std::string registry;
    app.add_option("--registry", registry,
                   "The store file (default: $TARVEX_REGISTRY, else <root>/var/registry.db)");

    for (CommandGroup group : kGroups) group(app, context);
    // A subcommand's help lists its own options only; say that the
    // program's option is accepted there too.
    std::function<void(CLI::App*)> addFooter = [&addFooter](CLI::App* command) {
        for (CLI::App* sub : command->get_subcommands({})) {
            sub->footer("  --registry PATH is accepted here too: the store file to use.");
            addFooter(sub);
        }
    };
    addFooter(&app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "tarvexctl: " << e.what() << "\n\n" << app.help();
        return kExitUsage;
    }

    // The library opens the store on its first call, so this must come first.
    if (!registry.empty()) {
        ::setenv("TARVEX_REGISTRY", std::filesystem::absolute(registry).c_str(), 1);
    }
    return context.RunAction();
}
