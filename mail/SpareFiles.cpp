// The pool of finished incoming files kept for reuse.
#include "mail/SpareFiles.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace tarvex {

bool SpareFiles::Keep(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string directory = path.substr(0, slash);
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string name;
        {
            std::lock_guard hold(lock_);
            if (directory != directory_) {
                directory_ = directory;
                names_.clear();
            }
            if (names_.size() >= kCapacity) return false;
            name = "spare_" + std::to_string(++counter_) + ".msg";
        }
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (directory + "/" + name).c_str(),
                        RENAME_NOREPLACE) == 0) {
            std::lock_guard hold(lock_);
            if (directory == directory_) names_.push_back(std::move(name));
            return true;
        }
        if (errno != EEXIST) return false;  // a name of an earlier run: the next one
    }
    return false;
}

UniqueFd SpareFiles::Take(const std::string& directory, std::string& name) {
    for (;;) {
        {
            std::lock_guard hold(lock_);
            if (directory != directory_ || names_.empty()) return UniqueFd();
            name = std::move(names_.back());
            names_.pop_back();
        }
        UniqueFd fd(::open((directory + "/" + name).c_str(), O_RDWR | O_CLOEXEC));
        if (fd) return fd;
        if (errno == ENOENT) continue;  // removed by hand: the next one
        // Any other failure (no descriptor left, I/O) is the moment's: the
        // spare stays in the pool for a later message.
        std::lock_guard hold(lock_);
        if (directory == directory_) names_.push_back(std::move(name));
        name.clear();
        return UniqueFd();
    }
}

size_t SpareFiles::Count() {
    std::lock_guard hold(lock_);
    return names_.size();
}

void SpareFiles::Clear() {
    std::lock_guard hold(lock_);
    names_.clear();
    directory_.clear();
}

}  // namespace tarvex
