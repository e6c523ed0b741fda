// A file as one stat call sees it: which file the name leads to (device and
// inode), its size and its modification time.  A file replaced under its
// name (a new inode) or written (size, modification time) reads
// differently; a missing file reads as missing.  The change time is left
// out: SQLite changes it on its write-ahead log whenever a connection opens
// (it sets the log's owner), which says nothing of the content.  The time
// has the file system's granularity: a write within the same tick as the
// stamp may not show, so a stamp that is Recent() proves nothing.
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

    static FileStamp Of(const struct stat& status);
    // Of the file at `path` (following links); missing when stat fails.
    static FileStamp Of(const std::string& path);
    // Whether the file was modified less than `ns` before `nowNs`
    // (CLOCK_REALTIME).
    bool Recent(int64_t nowNs, int64_t ns) const;

    bool operator==(const FileStamp&) const = default;
};

}  // namespace tarvex
