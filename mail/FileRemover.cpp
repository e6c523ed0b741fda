// The queue's background file removal.
#include "mail/FileRemover.h"

#include <unistd.h>

#include <cerrno>

#include "platform/AtomicFile.h"

namespace tarvex {

FileRemover::FileRemover(ErrorHandler onError, Keeper keeper)
    : onError_(std::move(onError)), keeper_(std::move(keeper)) {}

FileRemover::~FileRemover() {
    {
        std::lock_guard hold(lock_);
        // Set under the lock, so that Run cannot test the flag and then miss the wake-up.
        stop_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FileRemover::Remove(std::string path) {
    {
        std::lock_guard hold(lock_);
        paths_.push_back(std::move(path));
        // The thread starts with the first file, hence the joinable test in the destructor.
        if (!thread_.joinable()) thread_ = std::thread(&FileRemover::Run, this);
    }
    ready_.notify_one();
}

void FileRemover::SyncDirectorySoon(std::string directory) {
    {
        std::lock_guard hold(lock_);
        syncDirectory_ = std::move(directory);
        if (!thread_.joinable()) thread_ = std::thread(&FileRemover::Run, this);
    }
    ready_.notify_one();
}

void FileRemover::Drain() {
    std::unique_lock hold(lock_);
    idle_.wait(hold, [this] { return paths_.empty() && syncDirectory_.empty() && !busy_; });
}

void FileRemover::Run() {
    std::unique_lock hold(lock_);
    for (;;) {
        ready_.wait(hold, [this] { return stop_ || !paths_.empty() || !syncDirectory_.empty(); });
        if (paths_.empty() && syncDirectory_.empty()) return;
        std::deque<std::string> batch;
        batch.swap(paths_);
        std::string directory;
        directory.swap(syncDirectory_);
        busy_ = true;
        hold.unlock();
        for (const std::string& path : batch)
            if (!(keeper_ && keeper_(path)) && ::unlink(path.c_str()) != 0 && errno != ENOENT && onError_)
                onError_(path, errno);
        if (!directory.empty())
            if (int e = AtomicFile::SyncDirectory(directory); e != 0 && onError_) onError_(directory, e);
        hold.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

}  // namespace tarvex
