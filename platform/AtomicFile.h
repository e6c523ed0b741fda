// Whole-file replacement: content goes to a temporary file beside the
// target, is fsync'ed, renamed over the target, and the directory is fsync'ed,
// so that a reader sees the old file or the new one, never a part, and a crash
// leaves one of the two.  Tests can make the next write fail (FailNextWrites).
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

class AtomicFile {
  public:
    // Replaces `path` with `content`, creating the file with `mode` (the mode
    // of a new file; an existing one keeps nothing: the new inode has `mode`).
    // Returns 0 on success, else the errno of the failing step.  `replaced`,
    // when given, tells whether the target holds the new content (true also
    // when only the directory fsync after the rename failed), so that a
    // caller that retries does not apply the same change twice.
    static int Write(const std::string& path, std::string_view content, unsigned mode = 0644,
                     bool* replaced = nullptr);

    // fsync of a directory, so that a rename or a new name in it survives a crash.
    static int SyncDirectory(const std::string& dir);

    // Test hook: the next `count` writes fail with `error` before touching
    // disk or, with `afterRename`, in the directory fsync after the rename.
    static void FailNextWrites(int count, int error, bool afterRename = false);
    // Test hook: the next `count` directory syncs fail with `error`.
    static void FailNextDirectorySyncs(int count, int error);
    // The error the hook has for the next directory sync (0: none), for a
    // sync that makes a new name durable without an fsync of its directory.
    static int TakeDirectorySyncFailure();
};

}  // namespace tarvex
