// The console's side of the process control channel for one server
// ("Tarvex-Smtp", "Tarvex-Pop3", "Tarvex-Imap"): is it running, ask it to
// stop, start it from the "Path", "Directory" and "Parameters" values of its
// registry key.  Server states are never cached.  Trusts the registry
// values as the installation wrote them; "Parameters" is split into
// arguments and never run through a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ServerControl {
  public:
    explicit ServerControl(std::string serverName);
    // A channel in another runtime directory (tests).
    ServerControl(std::string serverName, std::string runDirectory);
    virtual ~ServerControl() = default;

    // true when the server's presence is held.  Otherwise `error` is
    // "Remote not active." or "not open: %d" with the errno.
    bool IsServerRunning(std::string& error);
    // Asks a running server to stop.  false with the error of
    // IsServerRunning when it does not run, or with an empty error when the
    // request could not be made (GetLastSystemError has the errno).
    bool StopServer(std::string& error);
    // Starts the program "Path" in "Directory" with the arguments of
    // "Parameters", in a session of its own, standard input, output and
    // error on /dev/null.  Errors: "Unable to obtain starting parameters.",
    // "Cannot start remote: %d" with the errno.  No other descriptor is inherited.
    bool StartServer(std::string& error);
    // Whether the value "Directory" exists for the server.
    bool IsServerInstalled();
    // Writes "Path", "Directory" and "Parameters" as an installer does.
    bool SetStartValues(const std::string& path, const std::string& directory, const std::string& parameters);

    const std::string& GetServerName() const { return serverName_; }
    const std::string& GetPresenceName() const { return presenceName_; }
    const std::string& GetStopName() const { return stopName_; }
    // The pid of the running server from the last IsServerRunning, or 0.
    pid_t GetServerPid() const { return serverPid_; }
    // The pid of the process the last StartServer created.
    pid_t GetStartedPid() const { return startedPid_; }
    int GetLastSystemError() const { return lastSystemError_; }

    // "Parameters" as arguments: blanks separate, double quotes group.
    static std::vector<std::string> SplitParameters(const std::string& parameters);
    // A string value of the server's key; `exists` tells whether the value
    // could be read at all, whatever its type.
    std::string GetRegistryString(const std::string& valueName, bool* exists = nullptr) const;

  private:
    std::string serverName_;
    std::string presenceName_;
    std::string stopName_;
    std::string runDirectory_;
    pid_t serverPid_ = 0;
    pid_t startedPid_ = 0;
    int lastSystemError_ = 0;
};
