// A scratch directory for fuzz targets that work on files: under /dev/shm
// when the machine has it (a flush costs nothing there), else under
// $TMPDIR, made on first use and removed when the process exits normally.
// One per process; the targets are single-threaded.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvex::fuzz {

inline const std::string& ScratchDirectory() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string& directory = *new std::string([] {
        std::string base = "/dev/shm";
        if (::access(base.c_str(), W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            base = tmp && *tmp ? tmp : "/tmp";
        }
        std::string pattern = base + "/tarvex-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchDirectory(), ignored);
        });
        return pattern;
    }());
    return directory;
}

// The names in `directory` (none when it cannot be read).
inline size_t CountEntries(const std::string& directory) {
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

}  // namespace tarvex::fuzz
