// Counts the messages that have arrived where a load run sends them, so a
// message counts only once it is in the mailbox: "From " separator lines of
// an mbox file (RFC 4155), entries of a directory (a Maildir's "new"), or the
// last "mesg=N" counter that Postfix's smtp-sink writes with -c.  Files are
// read incrementally; their content is not trusted beyond being counted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace tarvex::bench {

class DeliveryCounter {
  public:
    virtual ~DeliveryCounter() = default;
    // Messages there now (0 while the file or directory does not exist).
    virtual long Count() = 0;
    // The directory whose changes can change the count.
    virtual std::string WatchedDirectory() const = 0;
    virtual std::vector<std::string> WatchedDirectories() const { return {WatchedDirectory()}; }
};

// The messages that have arrived in every one of several places (one
// message sent to several mailboxes): the smallest of their counts.
class MinimumCounter : public DeliveryCounter {
  public:
    explicit MinimumCounter(std::vector<std::unique_ptr<DeliveryCounter>> counters)
        : counters_(std::move(counters)) {}
    long Count() override;
    std::string WatchedDirectory() const override;
    std::vector<std::string> WatchedDirectories() const override;

  private:
    std::vector<std::unique_ptr<DeliveryCounter>> counters_;
};

// Counts the lines that begin with "From " in a stream of bytes, however
// the stream is cut into pieces.
class MboxSeparatorScanner {
  public:
    void Scan(const char* data, size_t size);
    long Separators() const { return count_; }

  private:
    long count_ = 0;
    int matched_ = 0;  // characters of "From " matched at a line start; -1 inside a line
};

// Separator lines of an mbox file that only grows.
class MboxCounter : public DeliveryCounter {
  public:
    explicit MboxCounter(std::string path) : path_(std::move(path)) {}
    long Count() override;
    std::string WatchedDirectory() const override;

  private:
    void Restart();

    std::string path_;
    UniqueFd fd_;
    ino_t inode_ = 0;
    off_t offset_ = 0;
    MboxSeparatorScanner scanner_;
};

// Entries of a directory whose names do not begin with ".".
class DirectoryCounter : public DeliveryCounter {
  public:
    explicit DirectoryCounter(std::string path) : path_(std::move(path)) {}
    long Count() override;
    std::string WatchedDirectory() const override { return path_; }

  private:
    std::string path_;
};

// The message counter of smtp-sink -c ("sess=1 quit=1 mesg=1\r" lines).
class SinkCounter : public DeliveryCounter {
  public:
    explicit SinkCounter(std::string path) : path_(std::move(path)) {}
    long Count() override;
    std::string WatchedDirectory() const override;

  private:
    std::string path_;
    UniqueFd fd_;
    off_t offset_ = 0;
    std::string tail_;
    long count_ = 0;
};

// Sleeps until something changes in one of the counter's directories or
// `step` has passed, whichever comes first (inotify; a plain sleep where it
// fails).
class DeliveryWaiter {
  public:
    explicit DeliveryWaiter(const std::vector<std::string>& directories);
    void Wait(std::chrono::milliseconds step);

  private:
    UniqueFd inotify_;
};

}  // namespace tarvex::bench
