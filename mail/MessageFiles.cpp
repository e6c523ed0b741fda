// Listing queue files and reading their envelopes.
#include "mail/MessageFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/AtomicFile.h"

namespace tarvex {

// Reads the envelopes of queued message files and changes those files in place or moves them.
// ParseEnvelope records the file position of each recipient line it accepts, and MarkLinesDone
// overwrites a single byte at such positions, so a delivered recipient is noted without rewriting
// the file. The retry time is kept as decimal text in an extended attribute of the file. MoveAside
// takes a file out of the queue directory, and ListMessageFiles gives names in numeric order. No
// state is held between calls.
bool ParseEnvelope(std::string_view text, MessageEnvelope& envelope) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    envelope.bodyOffset = end + 4;
    std::string_view head = text.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    if (first.substr(0, 6) != "From: ") return false;
    envelope.hasSender = true;
    envelope.sender = std::string(first.substr(6));
    // `offset` is the file position of the line being read, 2 more than the line lengths for each
    // CR LF. After "From: a@b" (9 bytes) it is 11; a "To: c@d" line there (7 bytes) puts the next
    // one at 20.
    size_t offset = first.size() + 2;
    while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
        // The body type, declared at MAIL, follows the sender line.
        if (offset == first.size() + 2 && line.substr(0, 6) == "Body: ") {
            envelope.bodyType = std::string(line.substr(6));
            offset += line.size() + 2;
            continue;
        }
        std::string_view prefix = line.substr(0, 4);
        if (prefix != "To: " && prefix != "to: ") return false;
        envelope.rcpts.push_back({std::string(line.substr(4)), offset, prefix == "to: "});
        offset += line.size() + 2;
    }
    return true;
}

int MarkLinesDone(int fd, const std::vector<int64_t>& offsets, time_t fileTime) {
    int error = 0;
    for (int64_t offset : offsets) {
        ssize_t n;
        do {
            n = ::pwrite(fd, "t", 1, offset);
        } while (n < 0 && errno == EINTR);
        // A write of 0 bytes sets no errno, so it counts as EIO. The loop goes on after a failure,
        // so the other recipients still get their marks.
        if (n != 1 && error == 0) error = n < 0 ? errno : EIO;
    }
    if (fileTime > 0) {
        // The writes above changed the modification time; it is set back, and UTIME_OMIT leaves
        // the access time alone.
        const timespec times[2] = {{0, UTIME_OMIT}, {fileTime, 0}};
        ::futimens(fd, times);
    }
    return error;
}

void SetRetryTime(const std::string& path, time_t when) {
    const std::string value = std::to_string(static_cast<long long>(when));
    ::setxattr(path.c_str(), kRetryAttribute, value.data(), value.size(), 0);
}

std::optional<time_t> GetRetryTime(const std::string& path) {
    char value[32] = {};
    // The last byte stays zero, so strtoll finds an end. A longer attribute makes the call fail
    // and gives no time.
    ssize_t length = ::getxattr(path.c_str(), kRetryAttribute, value, sizeof value - 1);
    if (length <= 0) return std::nullopt;
    return static_cast<time_t>(std::strtoll(value, nullptr, 10));
}

std::string QueueFlushFileName(const std::string& serverName) {
    return "MxCtl-" + serverName + "-Flush";
}

int MoveAside(const std::string& directory, const std::string& name, std::string& movedTo) {
    const std::string folder = directory + "/" + kBadFolder;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    const std::string from = directory + "/" + name;
    for (int k = 0; k < 1000; ++k) {
        movedTo = folder + "/" + name + (k == 0 ? std::string() : "." + std::to_string(k));
        // RENAME_NOREPLACE makes the test for a taken name and the move one step. EEXIST leads to
        // the next name: "x.msg", "x.msg.1", up to "x.msg.999".
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, movedTo.c_str(), RENAME_NOREPLACE) == 0) {
            if (int e = AtomicFile::SyncDirectory(folder); e != 0) return e;
            return AtomicFile::SyncDirectory(directory);
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

std::vector<std::string> ListMessageFiles(const std::string& directory, const char* pattern, int* error) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (error) *error = dir ? 0 : errno;
    if (!dir) return names;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared before the
        // call tells them apart.
        errno = 0;
        const struct dirent* entry = ::readdir(dir.get());
        if (!entry) {
            // A listing cut short is no listing: the caller must not take
            // the names it holds for all there are.
            if (errno != 0) {
                if (error) *error = errno;
                names.clear();
                return names;
            }
            break;
        }
        if (::fnmatch(pattern, entry->d_name, 0) == 0) names.emplace_back(entry->d_name);
    }
    auto number = [](const std::string& name) {
        // The first run of digits is compared as a number, so "outgng_9.msg" comes before
        // "outgng_10.msg". A name without digits counts as 0.
        size_t digit = name.find_first_of("0123456789");
        return digit == std::string::npos ? 0ul : std::strtoul(name.c_str() + digit, nullptr, 10);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return number(a) != number(b) ? number(a) < number(b) : a < b;
    });
    return names;
}

}  // namespace tarvex
