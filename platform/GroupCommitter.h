// Group commit of new files: the threads that finish a file at the same
// moment share one flush.  Each caller's file is made durable (its data),
// then published (typically renamed into place), then its directory entry
// is made durable; a call returns only once the flush that covers its file
// has completed.  There is no committer thread: a caller that finds room
// for a pass (kPassesAtOnce may run at the same time) runs one at once; the
// callers that arrive while none has room wait together, and the first pass
// to end hands them over as the next pass, run by the first of them.  Each
// waiting caller is woken once, by its own semaphore: when its pass has
// completed, or to run the next one.  On a file system whose fsync of a file also makes the
// file's new name durable (ext4 with a journal), a pass costs one flush
// instead of two: that of the lone file (see RunLonePass), or one per
// directory for a batch (see RunJournalPass), and flushes nothing but the
// pass's files and names.  Trusts its callers' descriptors and directories.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

namespace tarvex {

class GroupCommitter {
  public:
    // How a pass makes file data durable where the journal passes do not
    // apply (they are taken in both modes).  kSyncfs: one syncfs(2) per file
    // system for the whole batch (a pass of one file fdatasyncs it, which
    // costs less than writing back the whole file system), then each file's
    // own writeback error is asked for, since syncfs reports those of the
    // file system only as far as the descriptor it is given has not seen
    // them; when syncfs fails, each file is fdatasync'ed on its own, so an
    // error elsewhere does not fail the batch.  kFdatasync: writeback of
    // every file is started first, then each is fdatasync'ed.
    // Measured here (bench/mail, 32 threads, 1 KB, three runs): syncfs
    // finished 1.1 to 4.8 times as many messages with an eighth of the
    // flush calls, since fdatasyncs in a row each wait for a journal commit
    // and a disk cache flush of their own, while syncfs writes the batch
    // back together and flushes once.
    enum class Mode { kSyncfs, kFdatasync };

    struct Outcome {
        enum class Step { kNone, kData, kPublish, kDirectory };
        Step failed = Step::kNone;
        int error = 0;  // errno of the failed step
        bool Ok() const { return failed == Step::kNone; }
    };

    struct Counters {
        uint64_t commits = 0;     // calls of Commit
        uint64_t passes = 0;      // flush passes run
        uint64_t flushCalls = 0;  // syncfs, fdatasync and fsync calls made
    };

    // `passesAtOnce`: how many passes may run at the same time (at least 1).
    explicit GroupCommitter(Mode mode = Mode::kSyncfs, int passesAtOnce = kPassesAtOnce)
        : mode_(mode), passesAtOnce_(passesAtOnce < 1 ? 1 : passesAtOnce) {}
    virtual ~GroupCommitter() = default;
    GroupCommitter(const GroupCommitter&) = delete;
    GroupCommitter& operator=(const GroupCommitter&) = delete;

    // Makes the data of `fd` durable, then runs `publish` (0 or errno; may
    // be empty), then fsyncs `directory`.  `publish` runs in whichever
    // caller's thread runs the pass, while this caller waits.
    Outcome Commit(int fd, const std::string& directory, const std::function<int()>& publish = {});

    Counters GetCounters() const;
    // Whether a file alone in its pass, on the file system of `fd`, costs
    // one flush rather than two.
    static bool TakesOneFlush(int fd);
    Mode GetMode() const { return mode_.load(); }
    // Takes effect from the next pass.
    void SetMode(Mode mode) { mode_.store(mode); }

    // Two passes may run at the same time: one's data flush overlaps the
    // other's directory flush.  Each pass is whole in itself (data, names,
    // directory), so they need no order between them.  Measured here
    // (compare.sh, 1 KB into one mailbox, 4 alternating rounds): 13% to 19%
    // more messages per second than one pass at a time, 2% more CPU.
    static constexpr int kPassesAtOnce = 2;

  protected:
    struct Request {
        int fd;
        const std::string* directory;
        const std::function<int()>* publish;
        Outcome outcome;
        // Released once: the request's pass has completed, or (with `batch`
        // set, this request first in it) its caller is to run that pass.
        std::binary_semaphore woken{0};
        std::vector<Request*> batch;
    };
    // The steps of a pass, for tests to watch; each returns the number of
    // flush calls it made and sets the outcome of the requests it failed.
    virtual uint64_t FlushData(const std::vector<Request*>& batch);
    virtual uint64_t FlushDirectory(const std::string& directory, int& error);
    // The system calls of FlushData: 0 or errno.
    virtual int SyncFileSystem(int fd);
    virtual int SyncFileData(int fd);
    // The writeback error of `fd`'s file not yet reported through `fd`.
    virtual int FileWritebackError(int fd);

    // A lone file: whether one fsync of the file, after its publication,
    // makes its data and its new name durable (file systems known to write
    // a new name with the file); then the writing of its data without a
    // flush, and that one fsync (0 or errno).
    virtual bool FileFlushCoversNewName(int fd);
    virtual int WriteData(int fd);
    virtual int FlushFileAndName(int fd);

  private:
    void RunPass(const std::vector<Request*>& batch);
    uint64_t RunLonePass(Request& request);
    uint64_t RunJournalPass(const std::vector<Request*>& batch);

    std::atomic<Mode> mode_;
    mutable std::mutex lock_;
    std::vector<Request*> pending_;
    const int passesAtOnce_;
    int passesRunning_ = 0;
    Counters counters_;
    // What FileFlushCoversNewName found per file system.
    std::mutex coversLock_;
    std::map<dev_t, bool> coversNewName_;
};

}  // namespace tarvex
