// Passing faults and free space.
#include "platform/ResourceErrors.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace tarvex {

// Sorts errno values by fixed lists, where an unlisted one, 0 included, is not temporary and both
// storage-full codes are, and asks statvfs for free space.
bool IsTemporaryError(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EIO:
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case EAGAIN:
        case EINTR:
        case EBUSY:
        case ETIMEDOUT:
        case ENOLCK:
        case ESTALE:
            return true;
        default:
            return false;
    }
}

bool IsStorageFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

std::optional<uint64_t> AvailableBytes(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize, not f_bsize; the cast keeps the product 64-bit even where
    // the fields are narrower: 2000000 blocks of 4096 give 8192000000.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace tarvex
