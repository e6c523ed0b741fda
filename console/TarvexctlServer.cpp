// `tarvexctl server start|stop|status [NAME]`: the console's server control
// on the command line (NAME defaults to "Tarvex-Smtp"; "smtp", "pop3" and
// "imap" name the three servers, and "all" is all three in that order).  status exits 0 when
// the server runs and 3 when it does not; start and stop wait until the
// server has started or its process has ended.  Names that are not channel names are refused.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "console/ConsoleCore.h"
#include "console/ProcessWatch.h"
#include "console/ServerControl.h"
#include "console/TarvexctlCommands.h"
#include "platform/ControlChannel.h"

namespace tarvex::ctl {

namespace {

// Runs one server command per invocation: each handler checks the name, works through its own
// ServerControl and returns the exit code. Presence and process are watched separately, since a
// server can drop its presence before its process is gone, and a new process exists before it
// shows presence. So stop waits for both to end, while start polls its child and its presence
// together. The error text "Remote not active." is what tells a server that is not running from a
// query that failed. AddServerCommands binds the options and hands each handler to the parser.
constexpr int kExitNotRunning = 3;
using Clock = std::chrono::steady_clock;

struct ServerOptions {
    std::string name = "Tarvex-Smtp";
    // Seconds, counted from the moment the start or stop request has been accepted.
    unsigned timeout = 60;
    // These three are filled by install alone; the path is required there, the other two may stay
    // empty.
    std::string path;
    std::string directory;
    std::string parameters;
};

// The servers a NAME stands for: the short names, "all", or itself.
std::vector<std::string> ServersOf(const std::string& name) {
    static const std::pair<const char*, const char*> kShort[] = {
        {"smtp", "Tarvex-Smtp"}, {"pop3", "Tarvex-Pop3"}, {"imap", "Tarvex-Imap"}};
    if (name == "all") return {kShort[0].second, kShort[1].second, kShort[2].second};
    for (const auto& [shortName, full] : kShort) {
        if (name == shortName) return {full};
    }
    return {name};
}

// Prints the refusal itself, so a caller only has to return kExitFailure.
bool CheckName(const std::string& name) {
    if (IsValidChannelName(name)) return true;
    Fail(fmt::format("\"{}\" is not a server name.", name));
    return false;
}

int Status(Context&, const ServerOptions& options) {
    if (!CheckName(options.name)) return kExitFailure;
    ServerControl server(options.name);
    std::string error;
    if (server.IsServerRunning(error)) {
        std::cout << options.name << " running";
        if (server.GetServerPid() > 0) std::cout << " (pid " << server.GetServerPid() << ")";
        std::cout << '\n';
        return kExitOk;
    }
    // The text is compared exactly, so it has to stay in step with ServerControl. With another
    // error the state is unknown, and a script must not read that as exit 3.
    if (error != "Remote not active.")
        return Fail(fmt::format("Cannot tell whether {} runs: {}", options.name, error));
    std::cout << options.name << " not running\n";
    return kExitNotRunning;
}

int Stop(Context&, const ServerOptions& options) {
    if (!CheckName(options.name)) return kExitFailure;
    ServerControl server(options.name);
    std::string error;
    // Success here means only that the request went through; the loop below does the waiting.
    if (!server.StopServer(error)) {
        // Stopping a server that does not run is silent in the console too.
        if (error == "Remote not active.") {
            std::cout << options.name << " not running\n";
            return kExitOk;
        }
        return Fail(ConsoleCore::StopFailureText(options.name, error, server.GetLastSystemError()));
    }
    const pid_t pid = server.GetServerPid();
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeout);
    // Tested before the deadline, so a server that is already gone counts as stopped even with a
    // timeout of 0. Without a pid, presence alone decides.
    while (server.IsServerRunning(error) || (pid > 0 && ProcessRuns(pid))) {
        const auto now = Clock::now();
        // Leaving here keeps the remaining time passed to the wait below positive.
        if (now >= deadline)
            return Fail(fmt::format("{} was asked to stop but still runs after {} s.", options.name,
                                    options.timeout));
        // The process's end wakes the wait; without a pid, look again soon.
        if (pid > 0)
            WaitForProcessEnd(pid, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << options.name << " stopped\n";
    return kExitOk;
}

int Start(Context&, const ServerOptions& options) {
    if (!CheckName(options.name)) return kExitFailure;
    ServerControl server(options.name);
    std::string error;
    // A server that already runs is a success and no second process is started.
    if (server.IsServerRunning(error)) {
        std::cout << options.name << " already running (pid " << server.GetServerPid() << ")\n";
        return kExitOk;
    }
    // From here on the server is a child of this process, which is what lets waitpid report its
    // end.
    if (!server.StartServer(error)) return Fail(ConsoleCore::StartFailureText(options.name, error));
    // Started when its presence has been up for a moment; a start that
    // fails ends the process, usually at once.
    const pid_t child = server.GetStartedPid();
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeout);
    // Empty until the presence is first seen.
    std::optional<Clock::time_point> presentSince;
    for (;;) {
        int status = 0;
        // WNOHANG makes this a look without waiting: it returns 0 while the child runs and the pid
        // once it has ended. It comes before the presence test, so an ended child is reported as a
        // failure first.
        if (::waitpid(child, &status, WNOHANG) == child) {
            // A signal is shown the way shells do it: exit 1 gives 1, death by signal 9 gives 128
            // + 9 = 137.
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return Fail(
                fmt::format("{} did not start (exit status {}); its log tells why.", options.name, code));
        }
        if (server.IsServerRunning(error)) {
            // Set at the first sighting only; success follows at least one second later, and that
            // second counts against the timeout.
            if (!presentSince) presentSince = Clock::now();
            if (Clock::now() - *presentSince >= std::chrono::seconds(1)) break;
        }
        // The child is not stopped when the time runs out; only the waiting ends.
        if (Clock::now() >= deadline)
            return Fail(fmt::format("{} did not show up within {} s.", options.name, options.timeout));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << options.name << " started (pid " << child << ")\n";
    return kExitOk;
}

// The start values of a server, as its installer writes them; a sibling
// server (POP3, IMAP) needs them before the console can start it.
// Without --path, the three servers are the programs beside tarvexctl.
int Install(Context& context, const ServerOptions& given) {
    if (!CheckName(given.name)) return kExitFailure;
    ServerOptions options = given;
    if (options.path.empty()) {
        static const std::tuple<const char*, const char*, const char*> kPrograms[] = {
            {"Tarvex-Smtp", "Tarvex_Gui", ""},
            {"Tarvex-Imap", "Tarvex_MailAccess", "imap"},
            {"Tarvex-Pop3", "Tarvex_MailAccess", "pop3"},
        };
        for (const auto& [name, program, parameters] : kPrograms) {
            if (options.name != name) continue;
            options.path = context.ProgramDirectory() + program;
            if (options.parameters.empty()) options.parameters = parameters;
        }
    }
    if (options.path.empty() || options.path.front() != '/')
        return Fail("The program path must be absolute.");
    std::string directory = options.directory;
    if (directory.empty())
        directory = options.path.substr(0, std::max<std::size_t>(options.path.rfind('/'), 1));
    ServerControl server(options.name);
    if (!server.SetStartValues(options.path, directory, options.parameters)) {
        return Fail(fmt::format("Cannot write the start values of {} in the store.", options.name));
    }
    return kExitOk;
}

// Each server of the name in turn; the first failure ends the run, and a
// server that does not run makes the status of "all" 3.
int RunEach(Context& context, const ServerOptions& given, int (*run)(Context&, const ServerOptions&)) {
    int result = kExitOk;
    for (const std::string& name : ServersOf(given.name)) {
        ServerOptions one = given;
        one.name = name;
        const int status = run(context, one);
        if (status == kExitFailure) return status;
        if (status != kExitOk) result = status;
    }
    return result;
}

}  // namespace

void AddServerCommands(CLI::App& app, Context& context) {
    CLI::App* server = app.add_subcommand("server", "Start, stop and watch a server");
    server->require_subcommand(1);
    auto add = [&](const char* name, const char* description, int (*run)(Context&, const ServerOptions&),
                   bool waits) {
        auto options = std::make_shared<ServerOptions>();
        CLI::App* command = server->add_subcommand(name, description);
        command->add_option("NAME", options->name,
                            "The server (default Tarvex-Smtp; smtp, pop3, imap or all)");
        if (waits) command->add_option("--timeout", options->timeout, "Seconds to wait (default 60)");
        command->callback([&context, options, run] {
            context.SetAction([&context, options, run] { return RunEach(context, *options, run); });
        });
    };
    add("status", "Tell whether the server runs (exit 0) or not (exit 3)", Status, false);
    add("start", "Start the server from the \"Path\", \"Directory\" and \"Parameters\" of its key", Start,
        true);
    add("stop", "Ask the server to stop and wait until it has ended", Stop, true);

    auto options = std::make_shared<ServerOptions>();
    CLI::App* install = server->add_subcommand(
        "install", "Write the \"Path\", \"Directory\" and \"Parameters\" the console starts a server from");
    install->add_option("NAME", options->name, "The server (default Tarvex-Smtp; smtp, pop3, imap or all)");
    install->add_option("--path", options->path,
                        "The server's program (absolute; default for smtp, pop3, imap and all: the "
                        "program beside tarvexctl)");
    install->add_option("--directory", options->directory, "Its current directory (default: the program's)");
    install->add_option("--parameters", options->parameters,
                        "Its command line: blanks separate, double quotes group; never run by a shell");
    install->callback([&context, options] {
        context.SetAction([&context, options] { return RunEach(context, *options, Install); });
    });
}

}  // namespace tarvex::ctl
