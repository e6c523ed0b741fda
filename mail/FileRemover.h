// Removes the files of finished messages in a thread of its own, in the
// order given, so that a queue's thread does not wait on the directory
// (its lock is shared with every session that creates a file there).  It
// also syncs a directory on request, after the removals queued before the
// request; requests that come while one waits share its sync.  A file
// that a crash leaves behind is queued again at the next start, as any
// left-over file is.  A file may be taken by a keeper instead (kept for
// reuse); only when it declines is the file unlinked.  Paths come from the
// queue's own message events.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarvex {

class FileRemover {
  public:
    // Called in the remover's thread for a file that could not be removed
    // (errno; a file that is gone already is no failure).
    using ErrorHandler = std::function<void(const std::string& path, int error)>;
    // Called in the remover's thread before a file is unlinked: true when
    // it took the file away (renamed it), so there is nothing to remove.
    using Keeper = std::function<bool(const std::string& path)>;

    explicit FileRemover(ErrorHandler onError, Keeper keeper = {});
    // Removes what is still queued, then ends the thread.
    ~FileRemover();
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

    void Remove(std::string path);
    // Makes the names of `directory` durable soon (renames into it, the
    // removals queued so far); a failure goes to the handler.
    void SyncDirectorySoon(std::string directory);
    // Waits until every file queued so far is removed and a sync asked
    // for is done.
    void Drain();

  private:
    void Run();

    ErrorHandler onError_;
    Keeper keeper_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::condition_variable idle_;
    std::deque<std::string> paths_;
    std::string syncDirectory_;  // empty: no sync asked for
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tarvex
