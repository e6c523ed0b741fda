// Group commit: leader-run passes of data flush, publish, directory flush.
#include "platform/GroupCommitter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/AtomicFile.h"

namespace tarvex {

GroupCommitter::Outcome GroupCommitter::Commit(int fd, const std::string& directory,
                                               const std::function<int()>& publish) {
    Request request{fd, &directory, &publish, {}};
    std::unique_lock lock(lock_);
    pending_.push_back(&request);
    ++counters_.commits;
    while (!request.done) {
        if (passRunning_) {
            passEnded_.wait(lock);
            continue;
        }
        // Nobody flushes: this caller runs the pass for all that wait.
        passRunning_ = true;
        std::vector<Request*> batch;
        batch.swap(pending_);
        lock.unlock();
        try {
            RunPass(batch);
        } catch (...) {
            // Whatever happened, nobody of this batch may count on a flush,
            // and the next pass must still run.
            for (Request* r : batch) r->outcome = {Outcome::Step::kData, EIO};
        }
        lock.lock();
        passRunning_ = false;
        ++counters_.passes;
        for (Request* r : batch) r->done = true;
        passEnded_.notify_all();
    }
    return request.outcome;
}

GroupCommitter::Counters GroupCommitter::GetCounters() const {
    std::lock_guard lock(lock_);
    return counters_;
}

void GroupCommitter::RunPass(const std::vector<Request*>& batch) {
    // The data must be durable before the name is published: a name that
    // survives a crash never stands for a file cut short.
    uint64_t calls = FlushData(batch);
    std::map<std::string, std::vector<Request*>> directories;
    for (Request* r : batch) {
        if (!r->outcome.Ok()) continue;
        if (*r->publish) {
            int e = 0;
            try {
                e = (*r->publish)();
            } catch (...) {
                e = EIO;  // another caller's failure must not end this pass
            }
            if (e != 0) {
                r->outcome = {Outcome::Step::kPublish, e};
                continue;
            }
        }
        directories[*r->directory].push_back(r);
    }
    for (auto& [directory, requests] : directories) {
        int error = 0;
        calls += FlushDirectory(directory, error);
        if (error != 0)
            for (Request* r : requests) r->outcome = {Outcome::Step::kDirectory, error};
    }
    std::lock_guard lock(lock_);
    counters_.flushCalls += calls;
}

uint64_t GroupCommitter::FlushData(const std::vector<Request*>& batch) {
    uint64_t calls = 0;
    if (mode_.load() == Mode::kSyncfs && batch.size() > 1) {
        // One syncfs per file system.  It reports the file system's
        // writeback errors only as far as the descriptor it is given has not
        // seen them (one that came before that file was opened is lost to
        // it), so each file's own error is asked for as well.  A failed
        // syncfs may speak of any file of the file system: each file of the
        // batch is then flushed on its own, and fails only with its own error.
        std::map<dev_t, std::vector<Request*>> devices;
        for (Request* r : batch) {
            struct stat st {};
            if (::fstat(r->fd, &st) != 0)
                r->outcome = {Outcome::Step::kData, errno};
            else
                devices[st.st_dev].push_back(r);
        }
        for (auto& [device, requests] : devices) {
            ++calls;
            const bool synced = SyncFileSystem(requests.front()->fd) == 0;
            for (Request* r : requests) {
                int error;
                if (synced) {
                    error = FileWritebackError(r->fd);  // its pages are clean: waits for nothing
                } else {
                    ++calls;
                    error = SyncFileData(r->fd);
                }
                if (error != 0) r->outcome = {Outcome::Step::kData, error};
            }
        }
        return calls;
    }
    // Writeback of all files is started before the first waits, so that
    // their blocks go to the disk together.
    for (Request* r : batch) ::sync_file_range(r->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (Request* r : batch) {
        ++calls;
        if (const int error = SyncFileData(r->fd); error != 0) r->outcome = {Outcome::Step::kData, error};
    }
    return calls;
}

int GroupCommitter::SyncFileSystem(int fd) {
    return ::syncfs(fd) == 0 ? 0 : errno;
}

int GroupCommitter::SyncFileData(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

int GroupCommitter::FileWritebackError(int fd) {
    // Waiting on the file's writeback reports (and clears) the error that
    // its descriptor has not seen yet.
    constexpr unsigned kWait =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    return ::sync_file_range(fd, 0, 0, kWait) == 0 ? 0 : errno;
}

uint64_t GroupCommitter::FlushDirectory(const std::string& directory, int& error) {
    error = AtomicFile::SyncDirectory(directory);
    return 1;
}

}  // namespace tarvex
