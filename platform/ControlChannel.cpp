// Presence by flock, stop requests by a file watched with inotify, and
// SIGTERM/SIGINT through a self-pipe, all waited on with one poll(2).
#include "platform/ControlChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/Directories.h"
#include "platform/InstallRoot.h"

namespace tarvex {
namespace {

// The stop signals are process-wide by nature: one self-pipe and one flag.
std::atomic<int> signalWriteFd{-1};
std::atomic<bool> stopSignalled{false};

extern "C" void OnStopSignal(int) {
    const int saved = errno;
    stopSignalled.store(true);
    const int fd = signalWriteFd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

struct SignalPipe {
    int readFd = -1;
    int error = 0;
    int users = 0;
    struct sigaction oldTerm {};
    struct sigaction oldInt {};
};

std::mutex signalLock;
SignalPipe signalPipe;

// Installs the handlers with the first channel; returns the read end.
int AcquireSignalPipe(int& error) {
    std::lock_guard lock(signalLock);
    if (signalPipe.users++ == 0) {
        stopSignalled.store(false);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            signalPipe.error = errno;
        } else {
            signalPipe.readFd = fds[0];
            signalWriteFd.store(fds[1]);
            signalPipe.error = 0;
            struct sigaction action {};
            action.sa_handler = OnStopSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            ::sigaction(SIGTERM, &action, &signalPipe.oldTerm);
            ::sigaction(SIGINT, &action, &signalPipe.oldInt);
        }
    }
    error = signalPipe.error;
    return signalPipe.readFd;
}

// The last channel restores the handlers: a second Ctrl-C during the rest
// of the shut-down ends the process as usual.
void ReleaseSignalPipe() {
    std::lock_guard lock(signalLock);
    if (--signalPipe.users > 0 || signalPipe.readFd < 0) return;
    ::sigaction(SIGTERM, &signalPipe.oldTerm, nullptr);
    ::sigaction(SIGINT, &signalPipe.oldInt, nullptr);
    const int writeFd = signalWriteFd.exchange(-1);
    ::close(writeFd);
    ::close(signalPipe.readFd);
    signalPipe.readFd = -1;
}

pid_t ReadPid(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return 0;
    return static_cast<pid_t>(std::strtol(buffer, nullptr, 10));
}

bool SameFile(int fd, const std::string& path) {
    struct stat byFd {};
    struct stat byPath {};
    if (::fstat(fd, &byFd) != 0 || ::stat(path.c_str(), &byPath) != 0) return false;
    return byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
}

}  // namespace

// A user who may rename an entry of a parent could put a directory of his
// own in the run directory's place: every parent must belong to root or to
// us, and be closed to others' writes unless it is sticky (/tmp).
int detail::CheckRunDirectoryParents(const std::string& dir, std::string* why) {
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) return 0;
    char* canonical = ::realpath(slash == 0 ? "/" : dir.substr(0, slash).c_str(), nullptr);
    if (!canonical) return errno;
    std::string path = canonical;
    std::free(canonical);
    for (;;) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return errno;
        const bool foreign = st.st_uid != 0 && st.st_uid != ::geteuid();
        const bool open = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
        if (foreign || open) {
            if (why)
                *why = "The run directory " + dir + " is not safe: its parent " + path +
                       (foreign ? " belongs to another user (uid " + std::to_string(st.st_uid) + ")."
                                : " may be written by every user and is not sticky.");
            return EPERM;
        }
        if (path == "/") return 0;
        const size_t up = path.find_last_of('/');
        path = up == 0 ? "/" : path.substr(0, up);
    }
}

// Only the server's user (or root) may stop it, and the directory's mode is
// what sees to that: whatever stands at the path once mkdir has run (made
// by us, or by someone else a moment before) must be our directory and is
// closed to others.
int detail::MakeRunDirectory(const std::string& dir, int (*makeDirectory)(const char*, mode_t),
                             std::string* why) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        const size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos && slash > 0)
            if (const int e = MakeDirectories(dir.substr(0, slash), 0755)) return e;
        if (makeDirectory(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (::lstat(dir.c_str(), &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != ::geteuid()) {
        if (why)
            *why = "The run directory " + dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                   ").";
        return EPERM;
    }
    if (const int e = CheckRunDirectoryParents(dir, why)) return e;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errno;
    return 0;
}

std::string ControlRunDirectory() {
    if (const char* dir = std::getenv("TARVEX_RUN_DIR"); dir && *dir) return dir;
    return InstallRoot() + "/var/run";
}

std::string PresenceFileName(const std::string& name) {
    return "MxCtl-" + name + "-Watcher";
}
std::string StopFileName(const std::string& name) {
    return "MxCtl-" + name + "-Controller";
}

bool IsValidChannelName(const std::string& name) {
    return !name.empty() && name.size() <= 200 && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

ControlChannel::ControlChannel(std::string name, std::string runDirectory)
    : name_(std::move(name)),
      runDirectory_(std::move(runDirectory)),
      presencePath_(runDirectory_ + "/" + PresenceFileName(name_)),
      stopPath_(runDirectory_ + "/" + StopFileName(name_)) {
    int pipeError = 0;
    AcquireSignalPipe(pipeError);
    if (!IsValidChannelName(name_)) {
        error_ = EINVAL;
        return;
    }
    if ((error_ = detail::MakeRunDirectory(runDirectory_, ::mkdir, &errorText_)) != 0) return;
    // A console that looks at the presence holds a shared lock for a moment,
    // and an ending server unlinks the file it held: retry both for a while.
    for (int attempt = 0; attempt < 40; ++attempt) {
        UniqueFd fd(::open(presencePath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) {
            error_ = errno;
            return;
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            error_ = errno;
            if (error_ != EWOULDBLOCK) return;
            otherPid_ = ReadPid(fd.Get());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (!SameFile(fd.Get(), presencePath_)) continue;
        error_ = 0;
        otherPid_ = 0;
        // Held without our pid, the presence says "starting", not running
        // (QueryPresence): our pid goes in only once a stop file of an
        // earlier run is gone, so that no stop requested meanwhile is taken
        // for that one and removed unseen.
        if (::ftruncate(fd.Get(), 0) != 0) {
            error_ = errno;
            ::unlink(presencePath_.c_str());
            return;
        }
        presence_ = std::move(fd);
        break;
    }
    if (!presence_) {
        if (error_ == 0) error_ = ESTALE;
        return;
    }
    if (pipeError != 0) {
        error_ = pipeError;
        return;
    }
    // Without inotify the stop file is still seen at the end of each wait.
    inotify_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (inotify_ && ::inotify_add_watch(inotify_.Get(), runDirectory_.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        inotify_.Reset();
    // A stop file left from an earlier run is stale.
    ::unlink(stopPath_.c_str());
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::pwrite(presence_.Get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        error_ = errno != 0 ? errno : EIO;
        ::unlink(presencePath_.c_str());
        presence_.Reset();
    }
}

ControlChannel::~ControlChannel() {
    // Unlink before the lock goes, so that nobody sees an unlocked file of a
    // server that still runs.
    if (presence_) ::unlink(presencePath_.c_str());
    presence_.Reset();
    ReleaseSignals();
}

void ControlChannel::ReleaseSignals() {
    if (!std::exchange(signalsHeld_, false)) return;
    ReleaseSignalPipe();
}

bool ControlChannel::TakeStopFile() {
    return ::unlink(stopPath_.c_str()) == 0;
}

bool ControlChannel::WaitForStopRequest(unsigned timeoutMs) {
    return Wait(std::chrono::milliseconds(timeoutMs), -1);
}

bool ControlChannel::WaitForStopRequestOr(int fd) {
    return Wait(std::nullopt, fd);
}

bool ControlChannel::Wait(std::optional<std::chrono::milliseconds> timeout, int fd) {
    if (error_ != 0 || !signalsHeld_) return false;
    if (stopSignalled.load() || TakeStopFile()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        // Without inotify the stop file is seen only when a wait ends: an
        // endless wait looks every 250 ms then.
        int waitMs = inotify_ ? -1 : 250;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            waitMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        // poll(2) skips the entries of a negative descriptor.
        pollfd fds[3] = {{signalPipe.readFd, POLLIN, 0}, {inotify_.Get(), POLLIN, 0}, {fd, POLLIN, 0}};
        const int n = ::poll(fds, 3, waitMs);
        if (n < 0 && errno != EINTR) return false;
        char drain[4096];
        if (fds[0].revents & POLLIN)
            while (::read(signalPipe.readFd, drain, sizeof drain) > 0) {
            }
        if (inotify_ && (fds[1].revents & POLLIN))
            while (::read(inotify_.Get(), drain, sizeof drain) > 0) {
            }
        if (stopSignalled.load() || TakeStopFile()) return false;
        if (fds[2].revents != 0) return true;
    }
    return !TakeStopFile();
}

PresenceStatus QueryPresence(const std::string& name, const std::string& runDirectory) {
    PresenceStatus status;
    if (!IsValidChannelName(name)) return status;
    const std::string path = runDirectory + "/" + PresenceFileName(name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) status.error = errno;
        return status;
    }
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return status;  // nobody holds it: a stale file
    if (errno != EWOULDBLOCK) {
        status.error = errno;
        return status;
    }
    // Held, but without the pid of a live process: a server that is still
    // starting (or, for a moment, one taking over a dead server's file).
    const pid_t pid = ReadPid(fd.Get());
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return status;
    status.running = true;
    status.pid = pid;
    return status;
}

int RequestStop(const std::string& name, const std::string& runDirectory) {
    if (!IsValidChannelName(name)) return EINVAL;
    const std::string path = runDirectory + "/" + StopFileName(name);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    return fd ? 0 : errno;
}

}  // namespace tarvex
