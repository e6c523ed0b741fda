// The console's main object without its widgets: the store's context and
// files, the three servers it controls ("Tarvex-Smtp", "Tarvex-Pop3",
// "Tarvex-Imap"), the popup menu's states and commands, AutoStart, the
// domain operations that keep the open pages in step, and the removal of
// stale mailbox locks at exit.  Server states are never cached.  Every
// failure reaches the operator through the ConsoleUi.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/ConsoleOperations.h"
#include "console/ConsoleUi.h"
#include "console/HostLookup.h"
#include "console/ServerControl.h"

namespace tarvex {

enum class ServerId { Smtp = 0, Pop3 = 1, Imap = 2 };
inline constexpr std::array<ServerId, 3> kAllServers = {ServerId::Smtp, ServerId::Pop3, ServerId::Imap};

// The commands of the popup menu (menu resource 129).
inline constexpr int kCommandOpen = 32771;
inline constexpr int kCommandExit = 32772;
inline constexpr int kCommandStartSmtp = 32773;
inline constexpr int kCommandStopSmtp = 32774;
inline constexpr int kCommandStartPop3 = 32775;
inline constexpr int kCommandStopPop3 = 32776;
inline constexpr int kCommandStartImap = 32777;
inline constexpr int kCommandStopImap = 32778;
inline constexpr int kCommandAutoStart = 32781;

// One item of the popup menu; id 0 is a separator.
struct MenuItem {
    int id = 0;
    const char* text = "";
};
// The items in their order.
const std::vector<MenuItem>& PopupMenuItems();

struct MenuItemState {
    bool enabled = true;
    bool checked = false;
};

// Told by the console when the host name or the domains change, so that
// the open pages stay in step.
class DomainListener {
  public:
    virtual ~DomainListener() = default;
    virtual void HostNameChanged(const std::string& name) {}
    virtual void DomainAdded(const std::string& name) {}
    virtual void DomainRenamed(const std::string& oldName, const std::string& newName) {}
    virtual void DomainDeleted(const std::string& name) {}
};

class ConsoleCore {
  public:
    struct Options {
        // The console program's directory, ending with '/'.
        std::string programDirectory;
        // The control channel's directory; empty: $TARVEX_RUN_DIR, else
        // <root>/var/run.
        std::string runDirectory;
        // Lookups of host names; empty: the system resolver.
        Resolver resolver;
    };

    ConsoleCore(ConsoleUi& ui, Options options);
    ~ConsoleCore();
    ConsoleCore(const ConsoleCore&) = delete;
    ConsoleCore& operator=(const ConsoleCore&) = delete;

    // The start's store steps: the context, the statistics file, the
    // mailbox root, the store's repair, the version, AutoStart and the
    // cached host name.
    void Initialise();

    ConsoleUi& Ui() { return ui_; }
    ConsoleOperations& Operations() { return *operations_; }
    const Resolver& Resolve() const { return resolver_; }
    const std::string& Version() const { return version_; }
    const std::string& StatisticsFile() const { return statisticsFile_; }

    // Property-store values of the server's key (nullopt-free forms).
    static std::string GetString(const std::string& section, const std::string& key);
    static int GetInteger(const std::string& section, const std::string& key, int fallback);

    // The cached "SmtpHostName"; setting a different one writes it and
    // tells the listeners.
    const std::string& CachedHostName() const { return hostName_; }
    void SetSmtpHostName(const std::string& name);
    bool IsConfigured();

    // Domain operations with their mailbox directories; they tell the
    // listeners.  A failed directory move, and a directory left behind by a
    // deleted domain, are shown here; the rest is the caller's to report.
    bool AddDomainWithDirectory(const std::string& name, const std::string& description, ConsoleError& error);
    bool RenameDomainWithDirectory(const std::string& oldName, const std::string& newName,
                                   ConsoleError& error);
    bool DeleteDomainWithDirectory(const std::string& name, ConsoleError& error);
    // "root" and "postmaster" with `password`; false when one could not be
    // added (the operator was told).
    bool AddInitialAccounts(const std::string& domain, const std::string& password);

    void AddListener(DomainListener* listener);
    void RemoveListener(DomainListener* listener);

    // Servers.
    ServerControl& Server(ServerId id) { return *servers_[static_cast<int>(id)]; }
    bool IsServerRunning(ServerId id);
    bool AnyServerRunning();
    // Starts the server unless it runs already; a failure is shown.
    bool StartServer(ServerId id);
    // Asks a running server to stop; a failure other than its not running
    // is shown.
    bool StopServer(ServerId id);
    void StopAllServers();
    // Waits up to `timeout` until no server runs and the processes asked to
    // stop have ended.  True when none is left.
    bool WaitForServersToEnd(std::chrono::milliseconds timeout);
    // The stop-servers question of the pages that edit domains and access.
    void AskStopServers();
    // Told the pid of every server process this console starts, so that
    // the front end reaps it.
    void SetStartedHandler(std::function<void(pid_t)> handler) { started_ = std::move(handler); }

    // Menu and commands.
    MenuItemState GetMenuItemState(int id);
    // Runs a server command or the AutoStart toggle; Open and Exit belong to
    // the front end.  False for an unknown id.
    bool RunCommand(int id);
    bool AutoStart() const { return autoStart_; }
    void SetAutoStart(bool on);
    // Starts the three servers when AutoStart is set (skipping running ones).
    void RunAutoStart();

    static bool ReadAutoStart();
    static bool WriteAutoStart(bool on);

    // The texts of failed starts and stops, for every front end.
    static std::string StartFailureText(const std::string& serverName, const std::string& error);
    // Empty when the failure is silent (the server does not run).
    static std::string StopFailureText(const std::string& serverName, const std::string& error,
                                       int systemError);
    // "smtp", "pop3", "imap" for the three known servers, else the name.
    static std::string ShortServerName(const std::string& serverName);

    // Statistics entries of the statistics file; nullopt when unreadable.
    std::optional<std::vector<std::string>> GetStatisticsEntries();

    // At exit: removes the lock files that crashed servers left on the
    // mailboxes, unless a server still runs.  Returns how many were removed.
    int RemoveStaleLocks();

  private:
    template <typename Call>
    void Notify(Call call);

    ConsoleUi& ui_;
    Options options_;
    Resolver resolver_;
    std::unique_ptr<ConsoleOperations> operations_;
    std::array<std::unique_ptr<ServerControl>, 3> servers_;
    std::vector<DomainListener*> listeners_;
    std::function<void(pid_t)> started_;
    std::vector<pid_t> stopping_;  // servers asked to stop
    std::string version_;
    std::string hostName_;
    std::string statisticsFile_;
    bool autoStart_ = false;
};

}  // namespace tarvex
