// A file as one stat call sees it: which file the name leads to (device and
// inode), its size and its times.  A file replaced under its name (a new
// inode), written (size, modification time) or changed in its metadata
// (change time) reads differently; a missing file reads as missing.  The
// times have the file system's granularity: a change within the same tick
// as the stamp may not show, so a stamp that is Recent() proves nothing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tarvex {

struct FileStamp {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;

    static FileStamp Of(const struct stat& status);
    // Of the file at `path` (following links); missing when stat fails.
    static FileStamp Of(const std::string& path);
    // Whether the file was modified or changed less than `ns` before `nowNs`
    // (CLOCK_REALTIME).
    bool Recent(int64_t nowNs, int64_t ns) const;

    bool operator==(const FileStamp&) const = default;
};

}  // namespace tarvex
