// mkdir and mkdir -p, each new level synced into its parent.
#include "platform/Directories.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/AtomicFile.h"

namespace tarvex {
namespace {

// Each missing level is made with mkdir, then synced, and then its parent is synced so that the
// new entry is durable too. MakeDirectories climbs through ParentOf until it meets an existing
// directory, "/" or ".", and creates the levels on the way back down through MakeDirectory. A
// directory that already exists returns 0 without a sync.
std::string ParentOf(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    // Trailing slashes are skipped first: in "/a/b//" the last other character is at 3, the slash
    // before it at 2, so the parent is "/a".
    return path.substr(0, slash);
}

}  // namespace

bool IsDirectory(const std::string& path, int& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    error = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return error == 0;
}

int MakeDirectory(const std::string& path, unsigned mode) {
    if (path.empty()) return ENOENT;
    int error = 0;
    if (IsDirectory(path, error)) return 0;
    if (error != ENOENT) return error;
    if (::mkdir(path.c_str(), mode) != 0) {
        // Made by another process a moment ago: that one syncs it.
        if (errno == EEXIST) return IsDirectory(path, error) ? 0 : error;
        return errno;
    }
    if (const int e = AtomicFile::SyncDirectory(path)) return e;
    return AtomicFile::SyncDirectory(ParentOf(path));
}

int MakeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return ENOENT;
    int error = 0;
    if (IsDirectory(path, error)) return 0;
    if (error != ENOENT) return error;
    const std::string parent = ParentOf(path);
    if (parent != path && parent != "/" && parent != ".")
        if (const int e = MakeDirectories(parent, mode)) return e;
    return MakeDirectory(path, mode);
}

}  // namespace tarvex
