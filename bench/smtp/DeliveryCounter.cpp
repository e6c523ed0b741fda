// Incremental message counters of the load generator; see DeliveryCounter.h.
#include "bench/smtp/DeliveryCounter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace tarvex::bench {
namespace {

// Each Count() call brings its number up to date: the mbox and sink counters read only the bytes
// appended since the previous call, through ReadAppended, which keeps the descriptor and offset
// between calls, while the directory counter lists its directory afresh. When a file vanishes or
// shrinks, its counter starts again from zero. DeliveryWaiter sets its watch in the constructor,
// so a change made between a count and the next Wait is queued and ends that Wait at once.
constexpr std::string_view kSeparator = "From ";

std::string ParentDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads what was appended to `path` since `offset` and hands it to `consume`;
// reopens the file when it was replaced or truncated (then `restart` runs).
template <typename Consume, typename Restart>
void ReadAppended(const std::string& path, UniqueFd& fd, ino_t* inode, off_t& offset, Consume consume,
                  Restart restart) {
    struct stat byPath {};
    if (::stat(path.c_str(), &byPath) != 0) {
        // Without an open descriptor nothing has been counted, so there is nothing to take back.
        if (fd) restart();
        return;
    }
    // A null inode, as SinkCounter passes, leaves out the check for a replaced file.
    if (fd && inode && byPath.st_ino != *inode) restart();
    if (fd && byPath.st_size < offset) restart();
    if (!fd) {
        fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return;
        if (inode) *inode = byPath.st_ino;
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::pread(fd.Get(), buffer, sizeof buffer, offset);
        // End of file and a read error both end the pass; the offset stays, so the next call goes
        // on from here.
        if (got <= 0) return;
        consume(buffer, static_cast<size_t>(got));
        offset += got;
    }
}

}  // namespace

void MboxCounter::Restart() {
    fd_.Reset();
    inode_ = 0;
    offset_ = 0;
    scanner_ = {};
}

void MboxSeparatorScanner::Scan(const char* data, size_t size) {
    const char* end = data + size;
    const char* p = data;
    while (p < end) {
        // A piece ending in "Fr" leaves matched_ at 2, and a next piece starting with "om "
        // completes the separator. After a match or a mismatch, memchr skips the rest of the line.
        if (matched_ < 0) {
            const char* newline = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (!newline) return;
            matched_ = 0;
            p = newline + 1;
            continue;
        }
        if (*p == kSeparator[matched_]) {
            if (++matched_ == static_cast<int>(kSeparator.size())) {
                ++count_;
                matched_ = -1;
            }
        } else {
            // The byte that breaks a match may itself be the newline, as after "Fro", and then the
            // next line can match.
            matched_ = *p == '\n' ? 0 : -1;
        }
        ++p;
    }
}

long MboxCounter::Count() {
    ReadAppended(
        path_, fd_, &inode_, offset_, [this](const char* data, size_t size) { scanner_.Scan(data, size); },
        [this] { Restart(); });
    return scanner_.Separators();
}

std::string MboxCounter::WatchedDirectory() const {
    return ParentDirectory(path_);
}

long DirectoryCounter::Count() {
    DIR* dir = ::opendir(path_.c_str());
    if (!dir) return 0;
    long count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

long SinkCounter::Count() {
    ReadAppended(
        path_, fd_, nullptr, offset_,
        [this](const char* data, size_t size) {
            tail_.append(data, size);
            // Only whole counter lines (ended by CR) are read; the rest waits.
            size_t end = tail_.find_last_of("\r\n");
            if (end == std::string::npos) return;
            // With "mesg=3\rmesg=4\rmes" in tail_, searching back from the last CR gives 4, and
            // "mes" stays for the next read.
            size_t mesg = tail_.rfind("mesg=", end);
            if (mesg != std::string::npos) count_ = std::strtol(tail_.c_str() + mesg + 5, nullptr, 10);
            tail_.erase(0, end + 1);
        },
        [this] {
            fd_.Reset();
            offset_ = 0;
            tail_.clear();
            count_ = 0;
        });
    return count_;
}

std::string SinkCounter::WatchedDirectory() const {
    return ParentDirectory(path_);
}

long MinimumCounter::Count() {
    long least = -1;
    for (auto& counter : counters_) {
        const long count = counter->Count();
        if (least < 0 || count < least) least = count;
    }
    return least < 0 ? 0 : least;
}

std::string MinimumCounter::WatchedDirectory() const {
    return counters_.empty() ? std::string() : counters_.front()->WatchedDirectory();
}

std::vector<std::string> MinimumCounter::WatchedDirectories() const {
    std::vector<std::string> directories;
    for (const auto& counter : counters_)
        for (std::string& directory : counter->WatchedDirectories())
            directories.push_back(std::move(directory));
    return directories;
}

DeliveryWaiter::DeliveryWaiter(const std::vector<std::string>& directories)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& directory : directories)
        if (inotify_ &&
            ::inotify_add_watch(inotify_.Get(), directory.c_str(),
                                IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0)
            inotify_.Reset();
}

void DeliveryWaiter::Wait(std::chrono::milliseconds step) {
    if (!inotify_) {
        std::this_thread::sleep_for(step);
        return;
    }
    pollfd watched{inotify_.Get(), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(step.count())) > 0) {
        // Queued events are drained, or the next poll would return at once; the non-blocking
        // descriptor ends the loop.
        char events[4096];
        while (::read(inotify_.Get(), events, sizeof events) > 0) {
        }
    }
}

}  // namespace tarvex::bench
