// The local domains' DKIM keys as last read, for the signers of every
// session thread: nothing is read from the store or the disk for a message
// while nothing changed, and a re-keyed domain is seen by the next message.
// An entry keeps what its domain's look-up answered (the key bytes,
// selector and type, or none) with the stamps of what the answer rests on,
// taken before it was read: the files of the settings store (any write to
// the store changes them), the key directory (a key added or removed: a new
// selector) and the key file itself (replaced or written).  A look-up
// compares them with a stat of each and reads afresh when one differs, or
// when the entry's stamps were too recent to prove anything (a change within
// the file system's time granularity would not show); a temporary answer is
// never kept.  Safe to call from any thread; the loader runs on the caller's
// thread, outside the cache's lock, and may run for one domain on several
// threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "msgauth/DkimSigner.h"
#include "msgauth/FileStamp.h"

namespace tarvex {

class DkimKeyCache {
  public:
    // A domain's answer read afresh (whether it is local, its settings and
    // key file), with the path and stamp of the key file it read (none
    // without a key); a temporary answer (the store or the disk could not
    // tell) is not kept.
    struct Loaded {
        DkimKeyAnswer answer;
        std::string keyPath;
        FileStamp keyFile;
    };
    using Loader = std::function<Loaded(const std::string& domain)>;

    // A stamp newer than this proves nothing (ext4 and tmpfs keep
    // nanoseconds but tick with the kernel's clock).
    static constexpr int64_t kRacyNs = 2'000'000'000;

    // `watched`: the files whose change may change any answer (the store's
    // database and its write-ahead log, the key directory).
    DkimKeyCache(std::vector<std::string> watched, Loader loader, int64_t racyNs = kRacyNs);

    // `domain`'s answer, from the cache when nothing it rests on changed.
    DkimKeyAnswer Find(const std::string& domain);

    // How many look-ups read afresh so far (for tests and the log).
    uint64_t Loads() const;

  private:
    struct Entry {
        DkimKeyAnswer answer;
        std::vector<FileStamp> watched;
        std::string keyPath;
        FileStamp keyFile;
        bool proven = false;  // the stamps were old enough to be trusted
    };
    std::vector<FileStamp> StampWatched() const;

    const std::vector<std::string> watched_;
    const Loader loader_;
    const int64_t racyNs_;
    mutable std::shared_mutex lock_;
    std::map<std::string, std::shared_ptr<const Entry>> entries_;
    uint64_t loads_ = 0;
};

}  // namespace tarvex
