// `tarvexctl queue`: the messages waiting in the server's queue directories
// (incoming "newmsg_*", outgoing "*outgng_*"), read from their files alone so
// that it works whether the server runs or not: `list` (age, next retry,
// sender, pending recipients) and `show FILE` (envelope and header fields);
// `flush` asks the running server to try every waiting message now.  FILE is
// a message file's name, never a path; only the envelope lines are parsed.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fnmatch.h>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>

#include "console/TarvexctlCommands.h"
#include "mail/MessageFiles.h"
#include "mail/MessageHeaders.h"
#include "platform/ControlChannel.h"
#include "platform/UniqueFd.h"
#include "util/KvDirectory.h"

namespace tarvex::ctl {

namespace {

// Finds waiting messages by file name in the directories the store configures, and reads each
// one's envelope straight from disk. Listing and showing share the same path: resolve the
// directories, match the patterns, open the file, parse the envelope, and format age and retry
// time against the current clock. Nothing is locked, so a file may vanish between being found and
// being opened, and both commands allow for that. Flushing reads no message: it checks that the
// server is present and leaves an empty request file in the run directory.
constexpr const char* kPatterns[] = {"newmsg_*.msg", "*outgng*.msg"};
// Bounds each read, so memory use does not grow with the message. `show` reads at most two such
// blocks, one from the file's start and one from the body's; header text beyond the second is not
// shown.
constexpr size_t kReadLimit = 65536;
constexpr const char* kServerName = "Tarvex-Smtp";

struct QueueOptions {
    std::string file;
};

// The queue directories of the store, each once: incoming, then outgoing.
// A relative value is taken from the server's program directory.
std::vector<std::string> QueueDirectories(const Context& context) {
    std::string base = GetStringProperty("", "StartingDirectory").value_or("");
    if (base.empty()) base = context.ProgramDirectory();
    // back() needs a non-empty string, so the program directory must not be empty when the setting
    // is.
    if (base.back() != '/') base.push_back('/');
    std::vector<std::string> directories;
    const std::pair<const char*, const char*> keys[] = {{"IncomingQueue", "IncomingFileDirectory"},
                                                        {"OutgoingQueue", "OutgoingFileDirectory"}};
    for (const auto& [section, key] : keys) {
        std::string value = GetStringProperty(section, key).value_or("");
        // An unset queue directory is skipped silently, while one that cannot be normalised is
        // skipped with a warning; either way the other queue is still read.
        if (value.empty()) continue;
        if (value.back() != '/') value.push_back('/');
        std::string path, error;
        if (!KvDirectory::NormalisePath(value, path, error, base, true, false)) {
            Warn(fmt::format("{} of {}: {}", key, section, error));
            continue;
        }
        // The slash added above is dropped again, since callers join directory and name with their
        // own "/". The root "/" is kept whole.
        if (path.size() > 1) path.pop_back();
        // Both queues may be configured to one directory; without this test its messages would be
        // listed twice.
        if (std::find(directories.begin(), directories.end(), path) == directories.end())
            directories.push_back(path);
    }
    return directories;
}

// When readable is false, the file could not be read or holds no envelope, and just path, name and
// fileTime are to be relied on.
struct QueuedFile {
    std::string path;
    std::string name;
    time_t fileTime = 0;
    bool readable = false;
    MessageEnvelope envelope;
    std::string headers;  // the header block of the body (for `show`)
};

// Reads up to kReadLimit bytes from offset and leaves the descriptor's position alone. From a
// 1000-byte file, offset 200 gives 800 bytes; an offset at or past the end gives an empty text and
// still true. After false, out holds no usable content.
bool ReadUpTo(int fd, off_t offset, std::string& out) {
    out.resize(kReadLimit);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
        // A signal may interrupt the read before any data arrives; that is retried, not reported
        // as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

// One message file; nullopt when it has gone meanwhile (the server took it).
std::optional<QueuedFile> ReadQueued(const std::string& directory, const std::string& name,
                                     bool withHeaders) {
    QueuedFile file;
    file.path = directory + "/" + name;
    file.name = name;
    UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0) return std::nullopt;
    // Taken from the open descriptor, so the time belongs to the very file being read even if its
    // name is removed meanwhile.
    file.fileTime = info.st_mtime;
    std::string text;
    if (!ReadUpTo(fd.Get(), 0, text)) return file;
    file.readable = ParseEnvelope(text, file.envelope);
    // The second read replaces the envelope text with the start of the body, which is then cut to
    // its header block. If it fails, headers stays empty and the file still counts as readable.
    if (file.readable && withHeaders &&
        ReadUpTo(fd.Get(), static_cast<off_t>(file.envelope.bodyOffset), text)) {
        text.resize(HeaderBlockLength(text));
        file.headers = std::move(text);
    }
    return file;
}

// Shows at most two units and rounds down: 59 gives "59s", 125 gives "2m", 3700 gives "1h01m" and
// 90000 gives "1d01h".
std::string Age(time_t seconds) {
    // A file time ahead of the clock would give a negative age; it is shown as "0s".
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m", seconds / 60);
    if (seconds < 86400) return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
    return fmt::format("{}d{:02}h", seconds / 86400, seconds / 3600 % 24);
}

// "-" when the message does not wait for a retry, "due" when its time has
// come, else the local time of its next attempt.
std::string RetryText(const std::string& path, time_t now) {
    std::optional<time_t> when = GetRetryTime(path);
    if (!when) return "-";
    if (*when <= now) return "due";
    std::tm local{};
    // Zero-filled, so a time that cannot be converted yields an empty text instead of stray bytes.
    char text[32] = {};
    if (::localtime_r(&*when, &local)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Leaves out recipients already marked done, so the list is empty when none remain.
std::vector<std::string> Pending(const MessageEnvelope& envelope) {
    std::vector<std::string> pending;
    for (const auto& rcpt : envelope.rcpts)
        if (!rcpt.done) pending.push_back(rcpt.address);
    return pending;
}

int ListQueue(Context& context) {
    context.Operations();
    // Read once, so that all rows are measured against the same moment.
    const time_t now = ::time(nullptr);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& directory : QueueDirectories(context)) {
        for (const char* pattern : kPatterns) {
            for (const std::string& name : ListMessageFiles(directory, pattern)) {
                std::optional<QueuedFile> file = ReadQueued(directory, name, false);
                if (!file) continue;
                // Such a file keeps its row, with its age and placeholders in the other columns,
                // so that it is noticed in the queue.
                if (!file->readable) {
                    rows.push_back({name, Age(now - file->fileTime), "-", "-", "(not a message file)"});
                    continue;
                }
                const std::string& sender = file->envelope.sender;
                // "<>" is SMTP's notation for the empty sender, which delivery reports use.
                rows.push_back({name, Age(now - file->fileTime), RetryText(file->path, now),
                                sender.empty() ? "<>" : sender,
                                fmt::format("{}", fmt::join(Pending(file->envelope), ","))});
            }
        }
    }
    PrintRows(std::cout, rows);
    return kExitOk;
}

int ShowMessage(Context& context, const QueueOptions& options) {
    context.Operations();
    const std::string& name = options.file;
    // The slash test is what keeps the name inside the queue directory: without FNM_PATHNAME, "*"
    // in fnmatch matches "/" too, so "newmsg_/../x.msg" would pass the patterns.
    bool known = name.find('/') == std::string::npos && name != "." && name != "..";
    bool matches = false;
    for (const char* pattern : kPatterns) matches = matches || ::fnmatch(pattern, name.c_str(), 0) == 0;
    if (!known || !matches) return Fail(fmt::format("{} is not the name of a message file.", name));
    // Incoming is searched before outgoing, and the first directory holding the name decides the
    // result.
    for (const std::string& directory : QueueDirectories(context)) {
        if (::access((directory + "/" + name).c_str(), F_OK) != 0) continue;
        std::optional<QueuedFile> file = ReadQueued(directory, name, true);
        // The file went away between the access test and the open, so it is reported as not found.
        if (!file) break;
        if (!file->readable) return Fail(fmt::format("{} does not hold a message envelope.", file->path));
        const time_t now = ::time(nullptr);
        std::string text = fmt::format("File: {}\nAge: {}\nRetry: {}\nFrom: {}\n", file->path,
                                       Age(now - file->fileTime), RetryText(file->path, now),
                                       file->envelope.sender.empty() ? "<>" : file->envelope.sender);
        if (!file->envelope.bodyType.empty()) text += "Body: " + file->envelope.bodyType + "\n";
        for (const auto& rcpt : file->envelope.rcpts)
            text += fmt::format("To: {} ({})\n", rcpt.address, rcpt.done ? "done" : "pending");
        text += "\n";
        for (const std::string& field : SplitHeaderFields(file->headers)) {
            // Folded fields keep their continuation lines.
            std::string line = field;
            // Removes the "\r" of each line break and keeps the "\n": "Subject: a\r\n b" becomes
            // "Subject: a\n b". The next search starts at that "\n", so the loop always moves on.
            for (size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at))
                line.erase(at, 1);
            text += line + "\n";
        }
        std::cout << text;
        return kExitOk;
    }
    return Fail(fmt::format("No message file {} in the queue directories.", name));
}

// Asks the running server to try every message that waits for a retry at
// its next tick, as the mail servers' queue flush commands do.
int FlushQueue(Context& context) {
    context.Operations();
    const std::string runDirectory = ControlRunDirectory();
    // Checked first, so that no request file is made for a server that is not there to act on it.
    if (!QueryPresence(kServerName, runDirectory).running)
        return Fail(fmt::format("{} is not running; its queue is tried when it starts.", kServerName));
    const std::string path = runDirectory + "/" + QueueFlushFileName(kServerName);
    // Nothing is written to the file; its presence is the request. Without O_EXCL, a second flush
    // while the file still exists succeeds as well.
    UniqueFd request(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!request) return Fail(fmt::format("Cannot make {}: {}", path, std::strerror(errno)));
    std::cout << "Flush requested: the server tries every waiting message at its next tick.\n";
    // Success means that the request was placed, not that any message was delivered.
    return kExitOk;
}

}  // namespace

void AddQueueCommands(CLI::App& app, Context& context) {
    // Filled by `show` alone; the callback shares ownership because parsing and the action come
    // after this function returns.
    auto options = std::make_shared<QueueOptions>();
    CLI::App* queue =
        app.add_subcommand("queue", "Show the messages waiting in the server's queue directories");
    queue->require_subcommand(1);
    CLI::App* list = queue->add_subcommand(
        "list", "Each waiting message: file, age, next retry (- none), sender, pending recipients");
    list->callback(ActionOf(context, ListQueue));
    CLI::App* show = queue->add_subcommand("show", "One message's envelope and header fields");
    show->add_option("FILE", options->file, "The message file's name, as `queue list` shows it")->required();
    show->callback(ActionOf(context, options, ShowMessage));
    CLI::App* flush =
        queue->add_subcommand("flush", "Ask the running server to try every waiting message now");
    flush->callback(ActionOf(context, FlushQueue));
}

}  // namespace tarvex::ctl
