// The process control channel between a server and the console, as files in
// the runtime directory ($TARVEX_RUN_DIR, else <root>/var/run, mode 0700):
// presence "MxCtl-<name>-Watcher", held with an exclusive flock by the
// running server and holding its pid (the kernel drops the lock when the
// process dies), and the stop request "MxCtl-<name>-Controller", a file the
// console creates.  SIGTERM and SIGINT count as a stop request as well.
// Trusts the directory's mode to keep other users out; names are not paths.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/UniqueFd.h"

namespace tarvex {

std::string ControlRunDirectory();
std::string PresenceFileName(const std::string& name);
std::string StopFileName(const std::string& name);
// A name that can be part of a file name and of a registry key name
// ("Tarvex-Smtp"): no '/', '\\' or NUL, not empty, not "." or "..", at
// most 200 bytes.
bool IsValidChannelName(const std::string& name);

// The server's side: holds the presence while it exists and reports stop
// requests.
class ControlChannel {
  public:
    explicit ControlChannel(std::string name, std::string runDirectory = ControlRunDirectory());
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // 0 when the channel is open; EWOULDBLOCK when another live process of
    // the same name holds the presence (its pid in GetOtherPid); else errno.
    int GetError() const { return error_; }
    // What was wrong with the run directory, when that was the error.
    const std::string& GetErrorText() const { return errorText_; }
    pid_t GetOtherPid() const { return otherPid_; }

    // Waits up to timeoutMs.  true: no stop was requested; false: a stop
    // was requested (the stop file, which is removed, or SIGTERM/SIGINT), or
    // the channel is not open.
    bool WaitForStopRequest(unsigned timeoutMs);
    // The same without a time-out, and true as soon as `fd` is readable (or
    // hung up) with no stop requested: the caller then looks at what `fd`
    // watches and waits again.
    bool WaitForStopRequestOr(int fd);
    // Gives SIGTERM and SIGINT back their earlier handlers while the
    // presence stays: a second Ctrl-C during a slow stop ends the process.
    void ReleaseSignals();

    const std::string& GetPresencePath() const { return presencePath_; }
    const std::string& GetStopPath() const { return stopPath_; }

  private:
    // No `timeout`: until a stop is requested or `fd` (if not -1) is readable.
    bool Wait(std::optional<std::chrono::milliseconds> timeout, int fd);
    bool TakeStopFile();

    std::string name_;
    std::string runDirectory_;
    std::string presencePath_;
    std::string stopPath_;
    UniqueFd presence_;
    UniqueFd inotify_;
    bool signalsHeld_ = true;
    int error_ = 0;
    std::string errorText_;
    pid_t otherPid_ = 0;
};

namespace detail {
// Creates the run directory (and its missing parents) or takes an existing
// one, which must be a directory of this user whose parents are safe
// (CheckRunDirectoryParents); it is closed to others.  Returns 0 or errno,
// with the reason in `why` for a directory refused (EPERM).  `makeDirectory`
// is mkdir(2) except in tests.
int MakeRunDirectory(const std::string& dir, int (*makeDirectory)(const char*, mode_t) = ::mkdir,
                     std::string* why = nullptr);
// EPERM (and the reason) when a parent of `dir` belongs to a user other than
// root and us, or may be written by all and is not sticky; 0 when safe.
int CheckRunDirectoryParents(const std::string& dir, std::string* why = nullptr);
}  // namespace detail

// The console's side.
struct PresenceStatus {
    bool running = false;
    int error = 0;  // errno when the presence could not be examined
    pid_t pid = 0;  // the running server's pid, when known
};
// Running once the server's channel is ready for stop requests: its presence
// is held and names a live process.  A server still starting is not running.
PresenceStatus QueryPresence(const std::string& name,
                             const std::string& runDirectory = ControlRunDirectory());
// Creates the stop file.  0 or errno.
int RequestStop(const std::string& name, const std::string& runDirectory = ControlRunDirectory());

}  // namespace tarvex
