// Durable directory creation: every directory made here is fsync'ed, and so
// is the parent it was made in, before the call returns, so that a power
// loss cannot forget a directory that mail was then written into.  Used
// wherever a directory that will hold mail or the store is created (queue,
// domain and account directories, the run and store directories).  Paths
// come from the configuration and from stored names checked by the caller.
#pragma once

#include <string>

namespace tarvex {

// Whether `path` is a directory (following links); `error` receives errno
// of the failed stat, or ENOTDIR, or 0.
bool IsDirectory(const std::string& path, int& error);

// Creates `path` (one level: its parent must exist) with `mode`.  An
// existing directory counts as made and is left as it is.  Returns 0 or
// errno (ENOTDIR when something else stands there).
int MakeDirectory(const std::string& path, unsigned mode);

// The same with every missing parent, each made with `mode`.
int MakeDirectories(const std::string& path, unsigned mode);

}  // namespace tarvex
