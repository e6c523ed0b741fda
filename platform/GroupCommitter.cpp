// Group commit: leader-run passes of data flush, publish, directory flush,
// and the one-flush passes of journalled ext4 (a lone file, a batch).
#include "platform/GroupCommitter.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/AtomicFile.h"

namespace tarvex {

namespace {

constexpr unsigned long kExt4Magic = 0xEF53;  // also ext2 and ext3

// Whether the ext4 driver serves the file system of `fd`.  The magic is
// shared with the ext2 driver, whose fsync does not write the parent
// directory, so the driver's own entry in /sys/fs/ext4 decides.
bool ServedByExt4(const struct stat& file, int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kExt4Magic) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(file.st_dev), minor(file.st_dev));
    char device[PATH_MAX];
    if (!::realpath(link, device)) return false;
    const char* name = std::strrchr(device, '/');
    if (!name || ::access((std::string("/sys/fs/ext4/") + (name + 1)).c_str(), F_OK) != 0) return false;
    // Only with a journal: without one, a power loss during the single
    // flush could keep the new name while the device lost the data written
    // just before it, which the data flush ahead of the rename rules out.
    // The journal of the file system is /proc/fs/jbd2/<device>-<inode>.
    const std::string prefix = std::string(name + 1) + "-";
    std::unique_ptr<DIR, int (*)(DIR*)> journals(::opendir("/proc/fs/jbd2"), ::closedir);
    if (!journals) return false;
    while (const dirent* entry = ::readdir(journals.get()))
        if (std::string_view(entry->d_name).starts_with(prefix)) return true;
    return false;
}

// Runs the request's publication; false (with its outcome set) on failure.
bool Publish(GroupCommitter::Outcome& outcome, const std::function<int()>& publish) {
    if (!publish) return true;
    int e = 0;
    try {
        e = publish();
    } catch (...) {
        e = EIO;  // another caller's failure must not end this pass
    }
    if (e == 0) return true;
    outcome = {GroupCommitter::Outcome::Step::kPublish, e};
    return false;
}

}  // namespace

GroupCommitter::Outcome GroupCommitter::Commit(int fd, const std::string& directory,
                                               const std::function<int()>& publish) {
    Request request{fd, &directory, &publish, {}};
    std::vector<Request*> batch;
    {
        std::lock_guard lock(lock_);
        ++counters_.commits;
        // Room for one more pass: this caller runs it at once.
        if (passesRunning_ < passesAtOnce_) {
            ++passesRunning_;
            batch.push_back(&request);
        } else {
            pending_.push_back(&request);
        }
    }
    if (batch.empty()) {
        request.woken.acquire();
        if (request.batch.empty()) return request.outcome;  // its pass has completed
        batch = std::move(request.batch);                   // this caller runs the next pass
    }
    try {
        RunPass(batch);
    } catch (...) {
        // Whatever happened, nobody of this batch may count on a flush,
        // and the next pass must still run.
        for (Request* r : batch) r->outcome = {Outcome::Step::kData, EIO};
    }
    std::vector<Request*> next;
    {
        std::lock_guard lock(lock_);
        ++counters_.passes;
        // The callers that arrived meanwhile are the next pass, run by the first of them.
        if (pending_.empty())
            --passesRunning_;
        else
            next.swap(pending_);
    }
    const Outcome outcome = request.outcome;
    for (Request* r : batch)
        if (r != &request) r->woken.release();  // `r` may be gone from here on
    if (!next.empty()) {
        Request* leader = next.front();
        leader->batch = std::move(next);
        leader->woken.release();
    }
    return outcome;
}

GroupCommitter::Counters GroupCommitter::GetCounters() const {
    std::lock_guard lock(lock_);
    return counters_;
}

void GroupCommitter::RunPass(const std::vector<Request*>& batch) {
    uint64_t calls = 0;
    const bool journalled = std::all_of(batch.begin(), batch.end(),
                                        [this](const Request* r) { return FileFlushCoversNewName(r->fd); });
    if (batch.size() == 1 && journalled) {
        calls = RunLonePass(*batch.front());
    } else if (journalled) {
        calls = RunJournalPass(batch);
    } else {
        // The data must be durable before the name is published: a name
        // that survives a crash never stands for a file cut short.
        calls = FlushData(batch);
        std::map<std::string, std::vector<Request*>> directories;
        for (Request* r : batch)
            if (r->outcome.Ok() && Publish(r->outcome, *r->publish)) directories[*r->directory].push_back(r);
        for (auto& [directory, requests] : directories) {
            int error = 0;
            calls += FlushDirectory(directory, error);
            if (error != 0)
                for (Request* r : requests) r->outcome = {Outcome::Step::kDirectory, error};
        }
    }
    std::lock_guard lock(lock_);
    counters_.flushCalls += calls;
}

// One flush for a lone file on journalled ext4, in this order:
//  1. WriteData: sync_file_range writes the data and waits for it, so its
//     blocks are allocated, the size and extents are in the inode (in the
//     running journal transaction)
//     and the data has reached the device, perhaps only its volatile
//     cache.  Nothing is flushed yet.
//  2. The publication: the rename adds the new entry (ext4_add_entry, which
//     marks the inode EXT4_STATE_NEWENTRY) and changes the file's inode
//     (its ctime), in the transaction after or with those of step 1.
//  3. FlushFileAndName: fsync of the file.
//     - With a journal it commits the transaction of the file's last change
//       (i_sync_tid: the rename) and so every one before it (the create,
//       the allocation).  The commit record is written with a cache flush
//       ahead of it (a synchronous commit, the default), so the data of
//       step 1 is on stable storage before the transaction that names the
//       file can be found committed: after a crash the name stands for the
//       whole file, or it is not there.
//     Without a journal the pass is not taken (see ServedByExt4): a power
//     loss during the single flush could keep a name whose data the device
//     had not yet stored.
// Nobody is answered before step 3 returns.
uint64_t GroupCommitter::RunLonePass(Request& request) {
    if (const int error = WriteData(request.fd)) {
        request.outcome = {Outcome::Step::kData, error};
        return 0;
    }
    if (!Publish(request.outcome, *request.publish)) return 0;
    // It stands for the directory's flush: its failure leaves the name
    // without a guarantee.
    if (const int error = FlushFileAndName(request.fd)) request.outcome = {Outcome::Step::kDirectory, error};
    return 1;
}

// Several files on journalled ext4: the lone pass's argument for a batch.
// Every file's data is written and waited for (allocated, in the running
// transaction or one before it, on the device), every file is published,
// then one fsync per directory commits the transaction of the directory's
// last rename, and with it every one before (all files' allocations, all
// renames), behind a cache flush.  So a pass costs one flush, instead of a
// syncfs (which writes back every other writer of the file system too)
// and a directory flush, each a journal commit of its own.
uint64_t GroupCommitter::RunJournalPass(const std::vector<Request*>& batch) {
    // Writeback of all files is started before the first waits, so that
    // their blocks go to the disk together.
    for (Request* r : batch) ::sync_file_range(r->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    std::map<std::string, std::vector<Request*>> directories;
    for (Request* r : batch) {
        if (const int error = WriteData(r->fd))
            r->outcome = {Outcome::Step::kData, error};
        else if (Publish(r->outcome, *r->publish))
            directories[*r->directory].push_back(r);
    }
    uint64_t calls = 0;
    for (auto& [directory, requests] : directories) {
        int error = 0;
        calls += FlushDirectory(directory, error);
        if (error != 0)
            for (Request* r : requests) r->outcome = {Outcome::Step::kDirectory, error};
    }
    return calls;
}

bool GroupCommitter::TakesOneFlush(int fd) {
    struct stat file {};
    return ::fstat(fd, &file) == 0 && ServedByExt4(file, fd);
}

bool GroupCommitter::FileFlushCoversNewName(int fd) {
    struct stat file {};
    if (::fstat(fd, &file) != 0) return false;  // the data step reports it
    std::lock_guard hold(coversLock_);
    auto known = coversNewName_.find(file.st_dev);
    if (known == coversNewName_.end())
        known = coversNewName_.emplace(file.st_dev, ServedByExt4(file, fd)).first;
    return known->second;
}

int GroupCommitter::WriteData(int fd) {
    if (::sync_file_range(
            fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return errno;
    return 0;
}

int GroupCommitter::FlushFileAndName(int fd) {
    if (const int error = AtomicFile::TakeDirectorySyncFailure()) return error;
    return ::fsync(fd) == 0 ? 0 : errno;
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
