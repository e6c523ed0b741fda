// The console's main object: start steps, server commands, menu states,
// domain operations with their notifications, and the exit's lock removal.
#include "console/ConsoleCore.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "console/ProcessWatch.h"
#include "console/StaleMailboxLocks.h"
#include "console/TarvexDbCalls.h"
#include "userdb/TarvexDb.h"

namespace tarvex {

namespace {

// The order must match the values of ServerId, because the constructor fills servers_ by position
// and Server() indexes it with the enum value. ShortServerName relies on the same positions.
constexpr const char* kServerNames[] = {"Tarvex-Smtp", "Tarvex-Pop3", "Tarvex-Imap"};
constexpr const char* kConsoleSection = "Tarvex_Config";
constexpr const char* kAutoStartKey = "AutoStart";
// Used when the store reports no version or an empty one.
constexpr const char* kDefaultVersion = "0.9.6";

// Ties a server to its two menu commands. GetMenuItemState and RunCommand both search this table,
// so a command's state and its action cannot refer to different servers.
struct ServerCommand {
    int start;
    int stop;
    ServerId server;
};
constexpr ServerCommand kServerCommands[] = {
    {kCommandStartSmtp, kCommandStopSmtp, ServerId::Smtp},
    {kCommandStartPop3, kCommandStopPop3, ServerId::Pop3},
    {kCommandStartImap, kCommandStopImap, ServerId::Imap},
};

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. The empty entries take the default id 0 and become separators.
const std::vector<MenuItem>& PopupMenuItems() {
    static const std::vector<MenuItem> items = {
        {kCommandOpen, "Open"},
        {},
        {kCommandStartSmtp, "Start Smtp"},
        {kCommandStopSmtp, "Stop Smtp"},
        {kCommandStartPop3, "Start Pop3"},
        {kCommandStopPop3, "Stop Pop3"},
        {kCommandStartImap, "Start IMAP"},
        {kCommandStopImap, "Stop IMAP"},
        {},
        {kCommandAutoStart, "AutoStart Servers"},
        {},
        {kCommandExit, "Exit"},
    };
    return items;
}

// options is moved from, so the resolver is taken from options_. This works because options_ is
// declared before resolver_ in the class, and members are initialised in that order; swapping the
// declarations would read an unconstructed member.
ConsoleCore::ConsoleCore(ConsoleUi& ui, Options options)
    : ui_(ui), options_(std::move(options)), resolver_(options_.resolver ? options_.resolver : SystemLookup) {
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        // An empty directory is not passed on; the shorter constructor leaves the choice to
        // ServerControl.
        servers_[i] = options_.runDirectory.empty()
                          ? std::make_unique<ServerControl>(kServerNames[i])
                          : std::make_unique<ServerControl>(kServerNames[i], options_.runDirectory);
    }
}

ConsoleCore::~ConsoleCore() = default;

std::string ConsoleCore::GetString(const std::string& section, const std::string& key) {
    // A missing value and an empty one look the same to the caller.
    return GetStringProperty(section, key).value_or("");
}

int ConsoleCore::GetInteger(const std::string& section, const std::string& key, int fallback) {
    // The fallback replaces only an absent value; a stored 0 is returned as 0.
    return GetIntegerProperty(section, key).value_or(fallback);
}

// Must run before Operations(), IsConfigured() or a domain operation is used, since operations_ is
// null until then. The context is set before the first property is read.
void ConsoleCore::Initialise() {
    TarvexDb_SetContext("Tarvex-Smtp");
    std::string directory = GetString("", "StartingDirectory");
    if (directory.empty()) directory = options_.programDirectory;
    // The separator is added only where it is missing: "/srv/mail" and "/srv/mail/" both give
    // "/srv/mail/stats.ini". If both directories are empty the name stays relative, "stats.ini".
    if (!directory.empty() && directory.back() != '/') directory.push_back('/');
    statisticsFile_ = directory + "stats.ini";
    // The path is kept in a member, so the pointer handed over stays valid as long as this object
    // lives and the string is not changed.
    TarvexDb_SetStatisticsFile(statisticsFile_.c_str());
    operations_ = std::make_unique<ConsoleOperations>(
        MailboxDirectories(ConsoleOperations::MailboxRootFromStore(options_.programDirectory)),
        [this](const std::string& question) { return ui_.AskYesNo(question); });

    // The repair runs before the version, AutoStart and host name are read, so those values come
    // from the repaired store.
    TarvexDb_EnsureDatabaseValidity();
    std::string version;
    int size = 0;
    // The first call, without a buffer, only asks for the size. A size of 1 would be the
    // terminator alone, so it counts as no version.
    if (TarvexDb_GetVersion(nullptr, &size) && size > 1) {
        version.resize(static_cast<std::size_t>(size));
        if (TarvexDb_GetVersion(version.data(), &size)) {
            // Cuts the text at the first zero byte. For "1.2.3" the size is 6 with its terminator,
            // the zero is found at index 5, and five characters remain. A buffer without a zero is
            // kept whole.
            version.resize(version.find('\0') == std::string::npos ? version.size() : version.find('\0'));
        } else {
            version.clear();
        }
    }
    version_ = version.empty() ? kDefaultVersion : version;
    autoStart_ = ReadAutoStart();
    hostName_ = GetString("SmtpReceiver", "SmtpHostName");
}

// Every change of a domain or of the host name passes through here after it was made. The loop
// runs over a copy, so listeners may register or unregister during their call without breaking it;
// one that joins during a round is not told of that change.
template <typename Call>
void ConsoleCore::Notify(Call call) {
    // A listener may go away while it is told (a page closing the sheet).
    for (DomainListener* listener : std::vector<DomainListener*>(listeners_)) {
        // The copy may hold a pointer that was removed a moment ago, perhaps by the previous
        // listener, so each one is looked up in the live list before it is called.
        if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) call(*listener);
    }
}

void ConsoleCore::SetSmtpHostName(const std::string& name) {
    if (name == hostName_) return;
    // The cached name changes before the listeners are told, so one that asks CachedHostName()
    // during its call sees the new name.
    hostName_ = name;
    SetStringProperty("SmtpReceiver", "SmtpHostName", name);
    Notify([&](DomainListener& listener) { listener.HostNameChanged(name); });
}

bool ConsoleCore::IsConfigured() {
    return operations_->IsConfigured();
}

bool ConsoleCore::AddDomainWithDirectory(const std::string& name, const std::string& description,
                                         ConsoleError& error) {
    // Listeners hear only of changes that succeeded, so a refused operation leaves the open pages
    // as they were.
    if (!operations_->AddDomainWithDirectory(name, description, error)) return false;
    Notify([&](DomainListener& listener) { listener.DomainAdded(name); });
    return true;
}

bool ConsoleCore::RenameDomainWithDirectory(const std::string& oldName, const std::string& newName,
                                            ConsoleError& error) {
    // A failure takes one of three ways: a declined question stays silent, an error with code 0 is
    // shown here, and any other code is left to the caller to show. A caller that reports every
    // failure would show the second kind twice.
    if (!operations_->RenameDomainWithDirectory(oldName, newName, error)) {
        // The directory's own failures; the store's are the caller's.
        if (error.code == 0 && !error.declined) ui_.ShowMessage(error.text);
        return false;
    }
    Notify([&](DomainListener& listener) { listener.DomainRenamed(oldName, newName); });
    return true;
}

bool ConsoleCore::DeleteDomainWithDirectory(const std::string& name, ConsoleError& error) {
    std::string warning;
    if (!operations_->DeleteDomainWithDirectory(name, warning, error)) return false;
    // A warning does not mean failure: the domain is gone from the store, so the listeners must
    // still be told.
    if (!warning.empty()) ui_.ShowMessage(warning);
    Notify([&](DomainListener& listener) { listener.DomainDeleted(name); });
    return true;
}

// The failure is shown here, so a caller may ignore the result, as the Accounts page does.
bool ConsoleCore::AddInitialAccounts(const std::string& domain, const std::string& password) {
    ConsoleError error;
    if (operations_->AddInitialAccounts(domain, password, error)) return true;
    ui_.ShowMessage(WithReason("An error occurred adding the account.", error));
    return false;
}

// Adding a listener twice has no effect, so it hears each change once. The pointer is not owned,
// and a listener must remove itself before it is destroyed.
void ConsoleCore::AddListener(DomainListener* listener) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void ConsoleCore::RemoveListener(DomainListener* listener) {
    std::erase(listeners_, listener);
}

// The server is asked anew on every call and the error text is dropped, so a failed query that
// returns false looks like a stopped server.
bool ConsoleCore::IsServerRunning(ServerId id) {
    std::string error;
    return Server(id).IsServerRunning(error);
}

bool ConsoleCore::AnyServerRunning() {
    return std::any_of(kAllServers.begin(), kAllServers.end(),
                       [this](ServerId id) { return IsServerRunning(id); });
}

// Expects the exact, case-sensitive server name; any other name comes back unchanged and so still
// reads sensibly in a message.
std::string ConsoleCore::ShortServerName(const std::string& serverName) {
    if (serverName == kServerNames[0]) return "smtp";
    if (serverName == kServerNames[1]) return "pop3";
    if (serverName == kServerNames[2]) return "imap";
    return serverName;
}

std::string ConsoleCore::StartFailureText(const std::string& serverName, const std::string& error) {
    return fmt::format("Unable to start {} server: {}", ShortServerName(serverName), error);
}

// The silent case depends on the exact text of the error; any other wording produces a message.
// With no error text and system error 5, "Tarvex-Smtp" gives "Unable to stop smtp server: System
// error code: 5".
std::string ConsoleCore::StopFailureText(const std::string& serverName, const std::string& error,
                                         int systemError) {
    if (error == "Remote not active.") return {};
    // A stop request that could not be made has no text of its own.
    std::string reason = error.empty() ? fmt::format("System error code: {}", systemError) : error;
    return fmt::format("Unable to stop {} server: {}", ShortServerName(serverName), reason);
}

bool ConsoleCore::StartServer(ServerId id) {
    // A second start of a running server would only fail in the new
    // process; the running one is left alone.
    if (IsServerRunning(id)) return true;
    ServerControl& server = Server(id);
    std::string error;
    if (!server.StartServer(error)) {
        ui_.ShowMessage(StartFailureText(server.GetServerName(), error));
        return false;
    }
    // Reached only for a process started by this call. A server that was already running returned
    // earlier, so its pid is never reported.
    if (started_) started_(server.GetStartedPid());
    return true;
}

bool ConsoleCore::StopServer(ServerId id) {
    ServerControl& server = Server(id);
    std::string error;
    // A success means that the request was made, not that the process has ended. A pid that is not
    // positive is left out, since there would be no process to wait for.
    if (server.StopServer(error)) {
        // Its process is waited for at exit.
        if (pid_t pid = server.GetServerPid(); pid > 0) stopping_.push_back(pid);
        return true;
    }
    // An empty text marks a server that was not running: no message is shown, yet the result is
    // still false because nothing was stopped.
    std::string text = StopFailureText(server.GetServerName(), error, server.GetLastSystemError());
    if (!text.empty()) ui_.ShowMessage(text);
    return false;
}

// The three requests are independent, so one failure does not keep the others from being made. It
// does not wait; WaitForServersToEnd does that.
void ConsoleCore::StopAllServers() {
    RunCommand(kCommandStopSmtp);
    RunCommand(kCommandStopPop3);
    RunCommand(kCommandStopImap);
}

bool ConsoleCore::WaitForServersToEnd(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers all servers and rounds. With 500 ms, a first process that takes 400 ms
    // leaves about 100 ms for the next. The steady clock keeps changes of the system time out of
    // it.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // A server drops its presence before its process has ended: the
        // processes asked to stop are waited for too, each wait waking the
        // moment its process ends.
        for (pid_t pid : stopping_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Once the deadline has passed the remaining time is negative and is raised to 0, so a
            // process that has already ended can still be recognised. On a timeout stopping_ is
            // kept, and a later call waits for those processes again.
            if (!WaitForProcessEnd(pid, std::max(left, std::chrono::milliseconds(0)))) return false;
            ReapChild(pid);
        }
        // The list is emptied before the servers are checked, so the next round waits only for
        // pids collected below.
        stopping_.clear();
        if (!AnyServerRunning()) return true;
        if (Clock::now() >= deadline) return false;
        // A server still present whose pid we did not have: wait for it too.
        for (ServerId id : kAllServers) {
            if (IsServerRunning(id) && Server(id).GetServerPid() > 0)
                stopping_.push_back(Server(id).GetServerPid());
        }
        // Without a pid there is nothing to block on, and the loop would spin at full speed. With
        // one, the wait at the top of the next round does the blocking.
        if (stopping_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ConsoleCore::AskStopServers() {
    // With no server running there is nothing to stop, so the operator is not asked.
    if (!AnyServerRunning()) return;
    if (ui_.AskYesNo(
            "Please note that changing domain information may cause problems with messages received during "
            "the changes.  The server should be stopped during the changes and can be restarted after the "
            "changes are complete.  Would you like the servers stopped now?")) {
        StopAllServers();
    }
}

MenuItemState ConsoleCore::GetMenuItemState(int id) {
    // Open and Exit are answered before IsConfigured() is called, so they are available on an
    // unconfigured system too.
    if (id == kCommandOpen || id == kCommandExit) return {true, false};
    bool configured = IsConfigured();
    if (id == kCommandAutoStart) return {configured, configured && autoStart_};
    for (const ServerCommand& command : kServerCommands) {
        if (id == command.start) {
            // Smtp counts as installed without a check; the other two are asked. Start and stop
            // exclude each other: while Pop3 runs, its stop item is enabled and its start item is
            // not.
            bool installed = command.server == ServerId::Smtp || Server(command.server).IsServerInstalled();
            return {configured && installed && !IsServerRunning(command.server), false};
        }
        if (id == command.stop) return {configured && IsServerRunning(command.server), false};
    }
    // Separators, with id 0, and unknown ids end here.
    return {false, false};
}

// True means that the id was recognised, not that the server started or stopped; those failures
// are shown by StartServer and StopServer.
bool ConsoleCore::RunCommand(int id) {
    if (id == kCommandAutoStart) {
        SetAutoStart(!autoStart_);
        return true;
    }
    for (const ServerCommand& command : kServerCommands) {
        if (id == command.start) {
            StartServer(command.server);
            return true;
        }
        if (id == command.stop) {
            StopServer(command.server);
            return true;
        }
    }
    return false;
}

bool ConsoleCore::ReadAutoStart() {
    // A missing entry reads as 0, so AutoStart is off until it has been stored; any other number
    // counts as on.
    return GetInteger(kConsoleSection, kAutoStartKey, 0) != 0;
}

bool ConsoleCore::WriteAutoStart(bool on) {
    return SetIntegerProperty(kConsoleSection, kAutoStartKey, on ? 1 : 0);
}

void ConsoleCore::SetAutoStart(bool on) {
    // The menu and RunAutoStart use this copy in memory; the stored value is read back by the next
    // Initialise.
    autoStart_ = on;
    WriteAutoStart(on);
}

void ConsoleCore::RunAutoStart() {
    if (!autoStart_) return;
    RunCommand(kCommandStartSmtp);
    RunCommand(kCommandStartPop3);
    RunCommand(kCommandStartImap);
}

std::optional<std::vector<std::string>> ConsoleCore::GetStatisticsEntries() {
    // The namespace is needed: the bare name would find this member first and call itself without
    // end.
    return tarvex::GetStatisticsEntries();
}

int ConsoleCore::RemoveStaleLocks() {
    // A running server may hold its locks rightfully, so none is touched while one is up. The null
    // check covers an exit before Initialise has created the operations.
    if (!operations_ || AnyServerRunning()) return 0;
    return RemoveStaleMailboxLocks(operations_->Mailboxes());
}

}  // namespace tarvex
