// Presence and stop files of the control channel, and the start of a server
// process with posix_spawn.
#include "console/ServerControl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/ControlChannel.h"
#include "platform/RegistryStore.h"
#include "util/KvRegistry.h"

// Drives one server process from outside: presence is queried and a stop requested through the
// channel in runDirectory_, while a start reads program, directory and parameters from the
// registry and spawns the process. StopServer queries presence itself; StartServer does not, so a
// caller that wants a single instance asks IsServerRunning first. Both only set things going, and
// whether the server has ended or come up is for the caller to check. The pids and
// lastSystemError_ describe earlier calls, so read them right after the call concerned.
extern char** environ;

ServerControl::ServerControl(std::string serverName)
    : ServerControl(serverName, tarvex::ControlRunDirectory()) {}

// The file names are made from the member, as the parameter has been moved from by then. This
// depends on serverName_ being declared before them.
ServerControl::ServerControl(std::string serverName, std::string runDirectory)
    : serverName_(std::move(serverName)),
      presenceName_(tarvex::PresenceFileName(serverName_)),
      stopName_(tarvex::StopFileName(serverName_)),
      runDirectory_(std::move(runDirectory)) {}

bool ServerControl::IsServerRunning(std::string& error) {
    error.clear();
    // Cleared first, so that a failed query never leaves the pid of an earlier server behind.
    serverPid_ = 0;
    const tarvex::PresenceStatus status = tarvex::QueryPresence(serverName_, runDirectory_);
    if (status.running) {
        serverPid_ = status.pid;
        return true;
    }
    error = status.error == 0 ? "Remote not active." : fmt::format("not open: {}", status.error);
    return false;
}

bool ServerControl::StopServer(std::string& error) {
    lastSystemError_ = 0;
    if (!IsServerRunning(error)) return false;
    lastSystemError_ = tarvex::RequestStop(serverName_, runDirectory_);
    return lastSystemError_ == 0;
}

std::string ServerControl::GetRegistryString(const std::string& valueName, bool* exists) const {
    if (exists) *exists = false;
    // The name becomes part of the key path, so an invalid one is turned away before the lookup.
    if (!tarvex::IsValidChannelName(serverName_)) return {};
    try {
        auto value =
            tarvex::RegistryStore::Default()->GetValue("SOFTWARE\\Moxtrell\\" + serverName_, valueName);
        if (!value) return {};
        if (exists) *exists = true;
        // A value of another type counts as existing but gives an empty text, and a store error
        // looks like a missing value.
        return value->type == tarvex::RegistryStore::Type::String ? value->text : std::string();
    } catch (const tarvex::RegistryStore::Error&) {
        return {};
    }
}

bool ServerControl::IsServerInstalled() {
    bool exists = false;
    GetRegistryString("Directory", &exists);
    return exists;
}

bool ServerControl::SetStartValues(const std::string& path, const std::string& directory,
                                   const std::string& parameters) {
    if (!tarvex::IsValidChannelName(serverName_)) return false;
    KvRegistry registry;
    registry.SetBaseKey("SOFTWARE\\Moxtrell");
    // Stops at the first failed write; values written before it stay.
    return registry.SetString(serverName_, "Path", path) &&
           registry.SetString(serverName_, "Directory", directory) &&
           registry.SetString(serverName_, "Parameters", parameters);
}

// Quotes are dropped and may open inside an argument: a"b c"d gives ab cd. There is no escape
// character, and an unclosed quote runs to the end of the text.
std::vector<std::string> ServerControl::SplitParameters(const std::string& parameters) {
    std::vector<std::string> arguments;
    std::string current;
    bool inQuotes = false;
    bool inArgument = false;
    for (const char c : parameters) {
        if (c == '"') {
            inQuotes = !inQuotes;
            // A quote alone begins an argument, so "" yields an empty one and isn't lost.
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (inArgument) arguments.push_back(std::move(current));
            // Needed after the move above, which leaves the string in an unspecified state.
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

bool ServerControl::StartServer(std::string& error) {
    error.clear();
    startedPid_ = 0;
    const std::string path = GetRegistryString("Path");
    const std::string directory = GetRegistryString("Directory");
    const std::string parameters = GetRegistryString("Parameters");
    // A missing value and one that isn't a string both arrive here as empty. "Parameters" may be
    // empty; the program then gets its own path as the only argument.
    if (path.empty() || directory.empty()) {
        error = "Unable to obtain starting parameters.";
        return false;
    }
    std::vector<std::string> arguments = SplitParameters(parameters);
    arguments.insert(arguments.begin(), path);
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, which must not change until posix_spawn
    // has returned.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    // Blocked and ignored signals would pass through exec to the server, so it starts with none
    // blocked and the default action for each.
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Without these flags the mask and the defaults set above would be ignored. The new session
    // detaches the server from the console's terminal.
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // No handle of the console is inherited: a descriptor opened without
    // close-on-exec would otherwise stay open in the server for its lifetime.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    pid_t pid = 0;
    // The error number is the return value, not errno; a program that isn't found gives "Cannot
    // start remote: 2" on Linux.
    const int result =
        posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (result != 0) {
        lastSystemError_ = result;
        error = fmt::format("Cannot start remote: {}", result);
        return false;
    }
    // The process remains a child of the console despite its own session, so its exit status has
    // to be collected once it ends.
    startedPid_ = pid;
    return true;
}
