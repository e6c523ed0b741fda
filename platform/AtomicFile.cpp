// Whole-file replacement through a temporary name, fsync and rename.
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/UniqueFd.h"
#include "platform/WriteAll.h"

namespace tarvex {
namespace {
std::atomic<int> failCount{0};
std::atomic<int> failError{0};
std::atomic<bool> failAfterRename{false};
std::atomic<int> failSyncCount{0};
std::atomic<int> failSyncError{0};

// Yields "a" for "a/b", "." for a bare "b", and "/" for "/b", where cutting at the slash would
// leave an empty string.
std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
}  // namespace

void AtomicFile::FailNextWrites(int count, int error, bool afterRename) {
    failError = error;
    failAfterRename = afterRename;
    // Stored last, so a writer that sees the new count also finds its error and flag.
    failCount = count;
}

void AtomicFile::FailNextDirectorySyncs(int count, int error) {
    failSyncError = error;
    failSyncCount = count;
}

int AtomicFile::TakeDirectorySyncFailure() {
    // The load keeps unarmed calls from counting down; fetch_sub settles races. With a count of 1,
    // two callers may both pass the load, but one gets 1 and fails while the other gets 0 and goes
    // on. The -1 left behind still reads as unarmed.
    if (failSyncCount.load() > 0 && failSyncCount.fetch_sub(1) > 0) return failSyncError.load();
    return 0;
}

int AtomicFile::SyncDirectory(const std::string& dir) {
    if (const int error = TakeDirectorySyncFailure()) return error;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    if (::fsync(fd.Get()) != 0) return errno;
    return 0;
}

int AtomicFile::Write(const std::string& path, std::string_view content, unsigned mode, bool* replaced) {
    if (replaced != nullptr) *replaced = false;
    bool failLate = false;
    if (failCount.load() > 0 && failCount.fetch_sub(1) > 0) {
        if (!failAfterRename.load()) return failError.load();
        failLate = true;
    }

    // The temporary name is unique per process and call, so that concurrent
    // writers never share one.
    static std::atomic<unsigned> serial{0};
    // Staying in the target's directory keeps the rename within one filesystem.
    std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return errno;
    // open() applies the umask; the caller's mode (0600 for secrets) must hold.
    if (::fchmod(fd.Get(), mode) != 0) {
        // Saved first, since unlink may overwrite errno.
        int e = errno;
        ::unlink(temp.c_str());
        return e;
    }
    if (int e = WriteAll(fd.Get(), content); e != 0) {
        ::unlink(temp.c_str());
        return e;
    }
    // The content must be on disk before the rename, or a crash could leave the target's name on
    // incomplete data. If fsync fails, close is skipped and the descriptor stays with fd.
    if (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return e;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return e;
    }
    if (replaced != nullptr) *replaced = true;
    // Returns before SyncDirectory, so a late failure uses up none of the armed directory sync
    // failures.
    if (failLate) return failError.load();
    return SyncDirectory(DirectoryOf(path));
}

}  // namespace tarvex
