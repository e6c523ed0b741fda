// Message files as they lie in a queue directory: listing them, and reading
// the envelope at the start of one ("From: " + sender, optionally "Body: " +
// body type, then "To: " (pending) or "to: " (done) + recipient per line,
// ending at the first CR LF CR LF).
// Shared by the queues and by tarvexctl, which reads the files of a server
// that may not run.  The bytes come from the network: only these lines are
// parsed, and a file that breaks the form is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

struct MessageEnvelope {
    struct Recipient {
        std::string address;
        size_t offset = 0;  // of its line in the file
        bool done = false;  // "to: "
    };
    bool hasSender = false;  // the first line is a "From: " line
    std::string sender;      // as written (may be empty; "<>": the null reverse-path)
    std::string bodyType;    // of the "Body: " line; empty without one
    std::vector<Recipient> rcpts;
    size_t bodyOffset = 0;  // 0: no end of the envelope
};

// The envelope at the start of `text`; false when `text` holds no empty line
// or the envelope holds a line of another form.  What was read before the
// failure stays in `envelope`.
bool ParseEnvelope(std::string_view text, MessageEnvelope& envelope);

// Marks the recipient lines at `offsets` done ('T' of "To: " becomes 't') in
// the file open as `fd`, and gives the file back its time `fileTime` (its
// age), when that is set.  No flush: the marks reach the page cache, which
// outlives the process.  0, or the errno of the first failed write.
int MarkLinesDone(int fd, const std::vector<int64_t>& offsets, time_t fileTime);

// While a message waits in the retry manager, its file carries the time of
// its next attempt in an extended attribute, so that the queue can be read
// from the files alone.  A file system without user attributes keeps none.
inline constexpr const char* kRetryAttribute = "user.tarvex.retry";
void SetRetryTime(const std::string& path, time_t when);
std::optional<time_t> GetRetryTime(const std::string& path);

// A request to try every message waiting for a retry now: a file of this
// name in the control channel's run directory, which the retry manager takes
// (removes) at its next tick.
std::string QueueFlushFileName(const std::string& serverName);

// The folder beside a queue's files where the files that cannot be loaded
// are kept for the operator: "bad" in the queue directory.
inline constexpr const char* kBadFolder = "bad";
// Moves `directory`/`name` into the "bad" folder (made when missing), under
// the same name or, when that is taken, with ".1", ".2"... after it; both
// directories are synced.  0, or the errno of the failure (the file is then
// where it was).  `movedTo` receives the new path.
int MoveAside(const std::string& directory, const std::string& name, std::string& movedTo);

// The file names of `directory` that match the shell pattern, lowest
// number first (the oldest of a run).
// `error`, when given, receives the errno of a directory that could not be
// opened or read to its end (0 otherwise); the list is then empty.
std::vector<std::string> ListMessageFiles(const std::string& directory, const char* pattern,
                                          int* error = nullptr);

}  // namespace tarvex
