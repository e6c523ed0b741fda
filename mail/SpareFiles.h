// Finished incoming files kept for the next messages to be written into,
// so that a received message costs no inode allocation and no inode
// release (on ext4 without a journal, making an inode passes over every one
// released in the last minutes, which grows with the message rate).  A
// file is kept only once every delivery made from it is durable (the
// queue's remover hands it over instead of unlinking it); it is renamed to
// a spare name ("spare_<n>.msg", which no queue scan takes for a
// message) in the same directory, and a new message overwrites it from its
// start and cuts it to its own length before it is flushed and renamed to
// its normal name.  Spares left by an earlier run are removed at the start.
// Thread-safe; names come from this class, never from outside input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace tarvex {

class SpareFiles {
  public:
    static constexpr size_t kCapacity = 512;
    static constexpr const char* kPattern = "spare_*.msg";

    // Makes the file at `path` a spare of its directory; false (the file is
    // where it was) when the pool is full or the rename failed: the caller
    // removes the file.
    bool Keep(const std::string& path);
    // A spare of `directory` opened for reading and writing at its start,
    // and its name; an empty descriptor when there is none, or when the
    // spare cannot be opened now (it stays in the pool).
    UniqueFd Take(const std::string& directory, std::string& name);
    size_t Count();
    // Forgets the spares (they stay on disk, for the start to remove).
    void Clear();

  private:
    std::mutex lock_;
    std::string directory_;
    std::vector<std::string> names_;
    uint64_t counter_ = 0;
};

}  // namespace tarvex
