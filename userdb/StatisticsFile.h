// The statistics file: an INI file ("[section]" lines, then "key=value" lines
// with values written as "%d") of counters that the server adds to and sets
// and the console reads whole.  The content lives in memory; changes are
// coalesced and a writer thread replaces the file whole (temporary file,
// fsync, rename) within a second of the first unwritten change, and at exit.
// Other processes may replace the file too: before each write a changed file
// is read again and our pending changes are applied on top of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <sys/stat.h>
#include <sys/types.h>

#include "util/KvSyncObject.h"

namespace tarvex {

namespace detail {
class StatisticsContent;
class StatisticsChanges;
}  // namespace detail

class StatisticsFile {
  public:
    // The library's one statistics state; its destructor writes what is left.
    static StatisticsFile& Instance();

    // A separate state (tests use two to play two processes on one file).
    StatisticsFile();
    ~StatisticsFile();
    StatisticsFile(const StatisticsFile&) = delete;
    StatisticsFile& operator=(const StatisticsFile&) = delete;

    // Writes pending changes to the old file, then uses `path` (empty: none).
    void SetPath(std::string path);
    bool HasPath() const;

    // A null key deletes the section; a key "!name" sets name to value; a
    // non-zero value is added to the key (missing reads as 0); zero deletes
    // the key.  False without a path, or for a name that cannot be stored.
    bool Update(const char* section, const char* key, int value);

    // Clears buffer[0..size), then fills it with "section:key:value" entries,
    // each zero-terminated, and one final zero, when all of them fit; else
    // the buffer stays cleared.  False without a path.
    bool GetStatsInfo(char* buffer, int size);

    // Writes pending changes now, in the calling thread.
    void Flush();

  private:
    struct FileIdentity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long mtimeNs = 0;
        long long ctimeNs = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    using Clock = std::chrono::steady_clock;

    static FileIdentity IdentityOf(const struct stat& st);
    void EnsureLoaded();         // lock held
    void ReloadIfChanged();      // lock held
    void LoadFromDisk();         // lock held: content = disk + pending
    void StartWriterIfNeeded();  // lock held
    bool WriteOnce();            // takes the lock itself; writeMutex_ held
    void WriterLoop();

    mutable KvSyncObject lock_;
    mutable KvLockable lockable_{lock_};
    std::condition_variable_any wake_;
    std::mutex writeMutex_;  // one writer of the file at a time: the thread or Flush

    std::string path_;
    bool loaded_ = false;
    FileIdentity known_;  // the file as we last read or wrote it
    bool knownValid_ = false;
    unsigned long reloads_ = 0;  // counts reloads, to notice one during a write
    std::unique_ptr<detail::StatisticsContent> content_;
    std::unique_ptr<detail::StatisticsChanges> pending_;
    Clock::time_point firstPending_{};
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace tarvex
