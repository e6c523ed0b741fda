// `tarvexctl server start|stop|status [NAME]`: the console's server control
// on the command line (NAME defaults to "Tarvex-Smtp").  status exits 0 when
// the server runs and 3 when it does not; start and stop wait until the
// server has started or its process has ended.  Names that are not channel names are refused.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "console/ServerControl.h"
#include "console/TarvexctlCommands.h"
#include "platform/ControlChannel.h"

namespace tarvex::ctl {

namespace {

constexpr int kExitNotRunning = 3;
using Clock = std::chrono::steady_clock;

struct ServerOptions {
    std::string name = "Tarvex-Smtp";
    unsigned timeout = 60;
};

// "smtp" for the console's own messages of the three known servers.
std::string ShortName(const std::string& name) {
    if (name == "Tarvex-Smtp") return "smtp";
    if (name == "Tarvex-Pop3") return "pop3";
    if (name == "Tarvex-Imap") return "imap";
    return name;
}

// Whether process `pid` still runs; a zombie has ended.  The server drops
// its presence at the start of its shut-down, so the process outlives it.
bool ProcessRuns(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ||
           (text[end + 2] != 'Z' && text[end + 2] != 'X');
}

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
    if (error != "Remote not active.")
        return Fail(fmt::format("Cannot tell whether {} runs: {}", options.name, error));
    std::cout << options.name << " not running\n";
    return kExitNotRunning;
}

int Stop(Context&, const ServerOptions& options) {
    if (!CheckName(options.name)) return kExitFailure;
    ServerControl server(options.name);
    std::string error;
    if (!server.StopServer(error)) {
        // Stopping a server that does not run is silent in the console too.
        if (error == "Remote not active.") {
            std::cout << options.name << " not running\n";
            return kExitOk;
        }
        if (error.empty()) error = fmt::format("System error code: {}", server.GetLastSystemError());
        return Fail(fmt::format("Unable to stop {} server: {}", ShortName(options.name), error));
    }
    const pid_t pid = server.GetServerPid();
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeout);
    while (server.IsServerRunning(error) || (pid > 0 && ProcessRuns(pid))) {
        if (Clock::now() >= deadline)
            return Fail(fmt::format("{} was asked to stop but still runs after {} s.", options.name,
                                    options.timeout));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << options.name << " stopped\n";
    return kExitOk;
}

int Start(Context&, const ServerOptions& options) {
    if (!CheckName(options.name)) return kExitFailure;
    ServerControl server(options.name);
    std::string error;
    if (server.IsServerRunning(error)) {
        std::cout << options.name << " already running (pid " << server.GetServerPid() << ")\n";
        return kExitOk;
    }
    if (!server.StartServer(error))
        return Fail(fmt::format("Unable to start {} server: {}", ShortName(options.name), error));
    // Started when its presence has been up for a moment; a start that
    // fails ends the process, usually at once.
    const pid_t child = server.GetStartedPid();
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeout);
    std::optional<Clock::time_point> presentSince;
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return Fail(
                fmt::format("{} did not start (exit status {}); its log tells why.", options.name, code));
        }
        if (server.IsServerRunning(error)) {
            if (!presentSince) presentSince = Clock::now();
            if (Clock::now() - *presentSince >= std::chrono::seconds(1)) break;
        }
        if (Clock::now() >= deadline)
            return Fail(fmt::format("{} did not show up within {} s.", options.name, options.timeout));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << options.name << " started (pid " << child << ")\n";
    return kExitOk;
}

}  // namespace

void AddServerCommands(CLI::App& app, Context& context) {
    CLI::App* server = app.add_subcommand("server", "Start, stop and watch a server");
    server->require_subcommand(1);
    auto add = [&](const char* name, const char* description, int (*run)(Context&, const ServerOptions&),
                   bool waits) {
        auto options = std::make_shared<ServerOptions>();
        CLI::App* command = server->add_subcommand(name, description);
        command->add_option("NAME", options->name, "The server (default Tarvex-Smtp)");
        if (waits) command->add_option("--timeout", options->timeout, "Seconds to wait (default 60)");
        command->callback(ActionOf(context, options, run));
    };
    add("status", "Tell whether the server runs (exit 0) or not (exit 3)", Status, false);
    add("start", "Start the server from the \"Path\", \"Directory\" and \"Parameters\" of its key", Start,
        true);
    add("stop", "Ask the server to stop and wait until it has ended", Stop, true);
}

}  // namespace tarvex::ctl
