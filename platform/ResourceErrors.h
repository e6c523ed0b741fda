// Which system errors are passing faults of the machine (a full disk, an
// I/O error, no descriptors or memory left, a busy lock), so that the mail
// they hit waits and is tried again instead of failing for good, and how
// much room a file system has left.  Trusts nothing: errno values and paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvex {

// ENOSPC, EDQUOT, EIO, EMFILE, ENFILE, ENOMEM, EAGAIN, EINTR, EBUSY,
// ETIMEDOUT, ENOLCK, ESTALE: the cause may be gone at the next try.
bool IsTemporaryError(int error);

// ENOSPC and EDQUOT: nothing more can be written there for now.
bool IsStorageFull(int error);

// Bytes an unprivileged writer may still put on the file system of `path`;
// nullopt when it cannot be told.
std::optional<uint64_t> AvailableBytes(const std::string& path);

}  // namespace tarvex
