// The cache of the local domains' DKIM keys.
#include "msgauth/DkimKeyCache.h"

#include <time.h>

#include <mutex>

#include "msgauth/MailNames.h"

namespace tarvex {

namespace {

// Answers key look-ups from memory while file stamps show no change, and calls the loader
// otherwise. Find takes the entry under a shared lock, then compares stamps and loads with no lock
// held, so slow disk work on one thread does not hold up the others. The exclusive lock covers
// just the load count and the change to the map.
int64_t NowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

DkimKeyCache::DkimKeyCache(std::vector<std::string> watched, Loader loader, int64_t racyNs)
    : watched_(std::move(watched)), loader_(std::move(loader)), racyNs_(racyNs) {}

std::vector<FileStamp> DkimKeyCache::StampWatched() const {
    std::vector<FileStamp> stamps;
    stamps.reserve(watched_.size());
    for (const std::string& path : watched_) stamps.push_back(FileStamp::Of(path));
    return stamps;
}

DkimKeyAnswer DkimKeyCache::Find(const std::string& domain) {
    const std::string name = LowerName(domain);
    // The shared pointer keeps this entry alive after the lock is released, even if another thread
    // replaces it in the map meanwhile.
    std::shared_ptr<const Entry> entry;
    {
        std::shared_lock hold(lock_);
        auto it = entries_.find(name);
        if (it != entries_.end()) entry = it->second;
    }
    // Stamped before anything is read: a change made while the answer is
    // read shows at the next look-up.
    std::vector<FileStamp> watched = StampWatched();
    // An empty keyPath means the answer came from no key file, so the watched stamps alone decide.
    if (entry && entry->proven && entry->watched == watched &&
        (entry->keyPath.empty() || FileStamp::Of(entry->keyPath) == entry->keyFile))
        return entry->answer;

    Loaded loaded = loader_(name);
    {
        std::unique_lock hold(lock_);
        ++loads_;
        if (loaded.answer.temporary) {
            // The older entry goes too, so the next look-up must load again.
            entries_.erase(name);
            return std::move(loaded.answer);
        }
    }
    auto fresh = std::make_shared<Entry>();
    fresh->answer = loaded.answer;
    fresh->keyPath = loaded.keyPath;
    fresh->keyFile = loaded.keyFile;
    const int64_t now = NowNs();
    // One recent stamp is enough to leave the entry unproven, and the next Find then loads again.
    fresh->proven = !loaded.keyFile.Recent(now, racyNs_);
    for (const FileStamp& stamp : watched) fresh->proven = fresh->proven && !stamp.Recent(now, racyNs_);
    fresh->watched = std::move(watched);
    {
        std::unique_lock hold(lock_);
        entries_[name] = std::move(fresh);
    }
    return std::move(loaded.answer);
}

uint64_t DkimKeyCache::Loads() const {
    std::shared_lock hold(lock_);
    return loads_;
}

}  // namespace tarvex
