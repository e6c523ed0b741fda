// File stamps from stat.
#include "msgauth/FileStamp.h"

namespace tarvex {

namespace {

// Turns stat results into comparable stamps, with the modification time as one 64-bit count of
// nanoseconds.
int64_t Nanoseconds(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& status) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modifiedNs = Nanoseconds(status.st_mtim);
    return stamp;
}

FileStamp FileStamp::Of(const std::string& path) {
    struct stat status {};
    // Any stat failure reads as missing, so two failed stamps compare equal.
    if (::stat(path.c_str(), &status) != 0) return {};
    return Of(status);
}

// A time after nowNs gives a negative difference and counts as recent; an age of exactly ns does
// not.
bool FileStamp::Recent(int64_t nowNs, int64_t ns) const {
    return exists && nowNs - modifiedNs < ns;
}

}  // namespace tarvex
