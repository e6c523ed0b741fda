// The command groups of tarvexctl.  Each group file adds its subcommands to
// the program's CLI11 app and, from their callbacks, sets the one action
// that main() runs after parsing.  A new group is one function here and one
// line in the table of TarvexctlMain.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "console/TarvexctlContext.h"

namespace tarvex::ctl {

using CommandGroup = void (*)(CLI::App& app, Context& context);

void AddInitCommand(CLI::App& app, Context& context);
void AddDomainCommands(CLI::App& app, Context& context);
void AddUserCommands(CLI::App& app, Context& context);
void AddConfigCommands(CLI::App& app, Context& context);
void AddStatsCommand(CLI::App& app, Context& context);
void AddIpCommands(CLI::App& app, Context& context);
void AddServerCommands(CLI::App& app, Context& context);
void AddQueueCommands(CLI::App& app, Context& context);

void AddDnsCommands(CLI::App& app, Context& context);
void AddAccessCommands(CLI::App& app, Context& context);
void AddAutoStartCommand(CLI::App& app, Context& context);
void AddTlsCommands(CLI::App& app, Context& context);
void AddDkimCommands(CLI::App& app, Context& context);

// What `init` knows when it has written the configuration.
struct InitSettings {
    std::string installRoot;       // ends with '/'
    std::string programDirectory;  // ends with '/'
    std::string hostName;
    bool force = false;
};

// Writes what a console needs to start the server of this install tree (the
// server key's "Path", "Directory" and "Parameters").  It lives in its own
// file, TarvexctlInstall.cpp; the declaration is weak so that `init` runs
// without it in a build that does not have that file yet.  Returns false
// with `error` set when it could not write them.
[[gnu::weak]] bool WriteServerInstallation(const InitSettings& settings, std::string& error);

}  // namespace tarvex::ctl
