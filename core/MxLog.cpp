// The log writer: qualification before any formatting; the lines go to the
// file on an O_APPEND descriptor in one write(2) each, or several together
// when they were logged while another thread wrote or in one thread's
// batch; one thread at a time
// writes and rolls over, and no thread waits for another's write.  Log texts
// are written as given, with their line breaks and control bytes escaped.
// The log holds every envelope address: it and its backups are the server
// user's alone (0600).
#include "core/MxLog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/MxConfig.h"
#include "core/MxExceptions.h"
#include "platform/WriteAll.h"
#include "util/KvString.h"

namespace {

constexpr int kMaxLevel = 5;
constexpr mode_t kLogMode = 0600;

// Opens the log for appending, created kLogMode; a file left readable to
// others by an older version is made the owner's alone.
int OpenLogFile(const std::string& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    return fd;
}

int Clamp(int level) {
    return std::clamp(level, 0, kMaxLevel);
}

// The size test comes first because a string_view need not end in a NUL: "DEBUG" matches,
// "Debugger" does not.
bool IsDebugModule(std::string_view module) {
    return module.size() == 5 && strncasecmp(module.data(), "Debug", 5) == 0;
}

// "%Y-%m-%d %H:%M:%S" of `when`, remembered per thread for the current second.
std::string_view LocalTimeText(std::time_t when) {
    thread_local std::time_t cachedWhen = -1;
    thread_local char text[32];
    thread_local size_t length = 0;
    if (when != cachedWhen) {
        std::tm local{};
        localtime_r(&when, &local);
        length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        cachedWhen = when;
    }
    // The view points into this thread's buffer and holds only until its next call with another
    // second; FormatLine copies it at once.
    return {text, length};
}

// Copies `from` to a new file `to`; fails with EEXIST when `to` exists.
int CopyToNewFile(const std::string& from, const std::string& to) {
    tarvex::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno;
    tarvex::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogMode));
    if (!out) return errno;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (const int e = tarvex::WriteAll(out.Get(), {buffer, static_cast<size_t>(n)}); e != 0) return e;
    }
}

// The calling thread's open batch: the log it holds lines for, and them.
struct ThreadBatch {
    MxLog* log = nullptr;
    std::string lines;
    std::string echo;
};
thread_local ThreadBatch tBatch;

// Standard error gets a line with a plain LF, as terminals and journald
// expect.
void AppendEcho(std::string& echo, const std::string& line) {
    echo.append(line, 0, line.size() - 2).push_back('\n');
}

}  // namespace

MxLog::Batch::Batch(MxLog* log) {
    if (!log || tBatch.log) return;  // none, or an outer batch holds the lines
    tBatch.log = log;
    outermost_ = true;
}

MxLog::Batch::~Batch() {
    if (!outermost_) return;
    Flush();
    tBatch.log = nullptr;
}

void MxLog::Batch::Flush() noexcept {
    if (!tBatch.log || (tBatch.lines.empty() && tBatch.echo.empty())) return;
    try {
        tBatch.log->Submit(tBatch.lines, tBatch.echo);
    } catch (...) {
        // A failed rollover was reported where it failed.
    }
    tBatch.lines.clear();
    tBatch.echo.clear();
}

// Returns the levels as configured; Configure brings them into range.
MxLogSettings MxLog::ReadSettings() {
    using tarvex::ReadConfigInteger;
    MxLogSettings s;
    s.errorLevel = ReadConfigInteger("Main", "ErrorLoggingLevel", 3);
    s.warningLevel = ReadConfigInteger("Main", "WarningLoggingLevel", 3);
    s.traceLevel = ReadConfigInteger("Main", "TraceLoggingLevel", 3);
    s.logToConsole = ReadConfigInteger("Main", "LogToConsole", 0) != 0;
    s.logToFile = ReadConfigInteger("Main", "LogToFile", 1) != 0;
    s.fileName = tarvex::ReadConfigString("Main", "LogFileName");
    s.maxSize = ReadConfigInteger("Main", kMaxSizeKey, 250000);
    s.numBackups = ReadConfigInteger("Main", "LogNumBackups", 10);
    if (s.fileName.empty()) s.fileName = KvString::ProgramDirectory() + "maillog.txt";
    return s;
}

void MxLog::Configure(MxLogSettings settings) {
    settings.errorLevel = Clamp(settings.errorLevel);
    settings.warningLevel = Clamp(settings.warningLevel);
    settings.traceLevel = Clamp(settings.traceLevel);
    std::unique_lock hold(lock_);
    // The current writer reads settings_ without the mutex, so holding lock_ alone would not be
    // enough to replace them.
    AcquireWriter(hold);
    settings_ = std::move(settings);
    errorLevel_ = settings_.errorLevel;
    warningLevel_ = settings_.warningLevel;
    traceLevel_ = settings_.traceLevel;
    toConsole_ = settings_.logToConsole;
    ReleaseWriter(hold);
}

void MxLog::OpenLog(bool reset) {
    std::unique_lock hold(lock_);
    AcquireWriter(hold);
    hold.unlock();
    std::exception_ptr failure;
    try {
        fd_.Reset();
        toFile_ = false;
        tarvex::UniqueFd fd(OpenLogFile(settings_.fileName));
        if (!fd) throw MxException_LoggingFailure("Opening log file", errno);
        if (reset) {
            if (::ftruncate(fd.Get(), 0) != 0)
                throw MxException_LoggingFailure("Resetting file contents on rollover", errno);
            byteCount_ = 0;
        } else {
            struct stat st {};
            if (::fstat(fd.Get(), &st) != 0) throw MxException_LoggingFailure("Resetting log pointer", errno);
            byteCount_ = static_cast<long>(st.st_size);
        }
        fd_ = std::move(fd);
        toFile_ = true;
    } catch (...) {
        failure = std::current_exception();
    }
    hold.lock();
    ReleaseWriter(hold);
    if (failure) std::rethrow_exception(failure);
}

void MxLog::Close() {
    std::unique_lock hold(lock_);
    AcquireWriter(hold);
    // What others logged meanwhile still goes into the file.
    Drain(hold);
    // Drain returns with the lock held, so no line can be queued between its last write and the
    // closing.
    toFile_ = false;
    fd_.Reset();
    ReleaseWriter(hold);
}

int MxLog::ConfiguredLevel(MxLogClass logClass) const {
    switch (logClass) {
        case MxLogClass::Error:
            return errorLevel_.load(std::memory_order_relaxed);
        case MxLogClass::Warning:
            return warningLevel_.load(std::memory_order_relaxed);
        case MxLogClass::Trace:
            return traceLevel_.load(std::memory_order_relaxed);
    }
    return 0;
}

bool MxLog::Qualifies(int configuredLevel, int level, std::string_view module) {
    // With a configured level of 3, level 4 from "Main" is refused, while level 4 from "debug" and
    // level 0 from any module pass.
    return level <= configuredLevel || level == 0 || IsDebugModule(module);
}

bool MxLog::WillWrite(MxLogClass logClass, int level, std::string_view module) const {
    if (!toFile_.load(std::memory_order_relaxed) && !toConsole_.load(std::memory_order_relaxed)) return false;
    return Qualifies(ConfiguredLevel(logClass), level, module);
}

void MxLog::Write(MxLogClass logClass, int level, std::string_view module, std::string_view text) {
    // Indexed by the value of MxLogClass, so the order must follow that enum.
    static constexpr std::string_view kTags[] = {"ERROR", "WARNG", "TRACE"};
    WriteLine(kTags[static_cast<int>(logClass)], ConfiguredLevel(logClass), level, module, text);
}

std::string MxLog::FormatLine(std::string_view tag, int level, std::string_view module, std::string_view text,
                              std::time_t when) {
    std::string line;
    line.reserve(40 + module.size() + text.size());
    line += LocalTimeText(when);
    line += " <";
    line += tag;
    line += '-';
    line += fmt::format_int(level).c_str();
    line += ">: ";
    line += module;
    line += ": ";
    // CR LF pairs first, then lone LFs, so that one call is one line; every
    // other control byte (a lone CR, ESC, NUL ...) is written as its escape,
    // so that no text, a client's least of all, can start a line of its own
    // or speak to the terminal that shows the log.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            line += "\\r\\n";
            ++i;
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            line += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            line += c;
        }
    }
    line += "\r\n";
    return line;
}

void MxLog::WriteLine(std::string_view tag, int configuredLevel, int level, std::string_view module,
                      std::string_view text) {
    if (!Qualifies(configuredLevel, level, module)) return;
    const bool toFile = toFile_.load(std::memory_order_relaxed);
    const bool toConsole = toConsole_.load(std::memory_order_relaxed);
    if (!toFile && !toConsole) return;
    const std::string line = FormatLine(tag, level, module, text, std::time(nullptr));
    if (tBatch.log == this) {
        tBatch.lines += line;
        if (toConsole) AppendEcho(tBatch.echo, line);
        if (tBatch.lines.size() >= kMaxBatchBytes) Batch::Flush();
        return;
    }
    std::string echo;
    if (toConsole) AppendEcho(echo, line);
    Submit(line, echo);
}

void MxLog::Submit(std::string_view lines, std::string_view echo) {
    std::unique_lock hold(lock_);
    if (pending_.size() >= kMaxPendingBytes)
        writerDone_.wait(hold, [this] { return pending_.size() < kMaxPendingBytes || !writing_; });
    pending_ += lines;
    if (toConsole_.load(std::memory_order_relaxed)) pendingEcho_ += echo;
    // Another thread is writing: it takes these lines into its next write.
    if (writing_) return;
    writing_ = true;
    if (std::exception_ptr failure = ReleaseWriter(hold)) std::rethrow_exception(failure);
}

// Expects `hold` locked and returns with it locked. The role is not recursive: a thread that
// already has it would wait for itself, which is why the rollover code logs through WriteNow and
// not WriteLine.
void MxLog::AcquireWriter(std::unique_lock<std::mutex>& hold) {
    writerDone_.wait(hold, [this] { return !writing_; });
    writing_ = true;
}

// Entered and left with the lock held, but gives it up around each WriteBatch. The buffers are
// tested again after every batch, so lines added during a write are picked up by the next pass.
std::exception_ptr MxLog::Drain(std::unique_lock<std::mutex>& hold) {
    std::exception_ptr failure;
    std::string lines, echo;
    while (!pending_.empty() || !pendingEcho_.empty()) {
        lines.swap(pending_);
        echo.swap(pendingEcho_);
        // A writer held back by a full buffer may go on now.
        if (lines.size() >= kMaxPendingBytes) writerDone_.notify_all();
        hold.unlock();
        std::exception_ptr batchFailure = WriteBatch(lines, echo);
        // Only the first failure is kept, and the remaining lines are still written.
        if (!failure) failure = std::move(batchFailure);
        lines.clear();
        echo.clear();
        hold.lock();
    }
    return failure;
}

std::exception_ptr MxLog::ReleaseWriter(std::unique_lock<std::mutex>& hold) {
    std::exception_ptr failure = Drain(hold);
    // Cleared under the same hold in which Drain saw both buffers empty. Unlocking in between
    // would let a thread queue a line, see writing_ true and leave it with nobody to write it.
    writing_ = false;
    writerDone_.notify_all();
    hold.unlock();
    return failure;
}

void MxLog::ReportRolloverFailure(const std::string& report) {
    if (rolloverFailureReported_) return;
    rolloverFailureReported_ = true;
    const std::string text = "Log rollover failed, the log goes on in " + settings_.fileName + ": " + report;
    // With the console on, WriteNow below echoes the report itself; writing it here too would show
    // it twice.
    if (!toConsole_.load(std::memory_order_relaxed)) tarvex::WriteAll(STDERR_FILENO, text + "\n");
    WriteNow(FormatLine("ERROR", 0, "Main", text, std::time(nullptr)));
}

void MxLog::WriteNow(const std::string& line) {
    std::string echo;
    if (toConsole_.load(std::memory_order_relaxed)) AppendEcho(echo, line);
    WriteFile(line, echo);
}

void MxLog::WriteFile(const std::string& lines, const std::string& echo) {
    if (!echo.empty()) tarvex::WriteAll(STDERR_FILENO, echo);
    // A line may have been queued just before the file was closed, or for the console alone;
    // without a descriptor only its echo goes out.
    if (!fd_ || lines.empty()) return;
    const ssize_t n = ::write(fd_.Get(), lines.data(), lines.size());
    if (n == static_cast<ssize_t>(lines.size())) byteCount_ += n;
}

std::exception_ptr MxLog::WriteBatch(const std::string& lines, const std::string& echo) {
    WriteFile(lines, echo);
    const long count = byteCount_.load();
    // The size is tested after the write, so the file may pass the maximum by a batch. With a
    // maximum of 250000, a count of 250000 stays and 250001 rolls over. If that fails at a count
    // of 250100, rolloverAt_ becomes 500100 and the next try comes above it.
    if (settings_.maxSize == 0 || !fd_ || count <= std::max(settings_.maxSize, rolloverAt_)) return nullptr;
    try {
        RollOver();
        rolloverAt_ = 0;
        rolloverFailureReported_ = false;
        return nullptr;
    } catch (const MxExceptions& e) {
        // Copying the whole file again at every line would cost more than
        // the log is worth: the next try waits for another maximum size.
        rolloverAt_ = byteCount_.load() + settings_.maxSize;
        ReportRolloverFailure(e.GetReportText());
        // Returned, not thrown, so that Drain can go on with the queued lines and the role is
        // released.
        return std::current_exception();
    }
}

void MxLog::RollOver() {
    const std::string backup = ChooseBackupName(settings_.fileName, settings_.numBackups);
    WriteNow(FormatLine("", 0, "Main", "Backing up log file to: " + backup, std::time(nullptr)));
    fd_.Reset();
    if (const int error = CopyToNewFile(settings_.fileName, backup); error != 0) {
        // The file is still whole: go on appending to it, so that no later
        // line is lost and the next line over the maximum tries again.
        fd_.Reset(OpenLogFile(settings_.fileName));
        toFile_ = static_cast<bool>(fd_);
        throw MxException_LoggingFailure("Renaming file to backup.", error);
    }
    tarvex::UniqueFd fd(OpenLogFile(settings_.fileName));
    if (!fd || ::ftruncate(fd.Get(), 0) != 0) {
        const int error = errno;
        toFile_ = false;
        throw MxException_LoggingFailure(fd ? "Resetting file contents on rollover" : "Opening log file",
                                         error);
    }
    fd_ = std::move(fd);
    byteCount_ = 0;
    WriteNow(FormatLine("", 0, "Main", "Continued from log file: " + backup, std::time(nullptr)));
}

std::string MxLog::ChooseBackupName(const std::string& logFileName, int numBackups) {
    // The stem ends at the last '.' of the file's own name; a name without
    // one keeps all of it.
    const size_t slash = logFileName.rfind('/');
    const size_t dot = logFileName.rfind('.');
    // "/var/log/maillog.txt" gives "/var/log/maillog.000", while "/srv/mail.d/log" has its last
    // dot in the directory and gives "/srv/mail.d/log.000".
    const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                                 ? logFileName.substr(0, dot)
                                 : logFileName;
    std::optional<std::string> oldest;
    timespec oldestTime{};
    for (int i = 0;; ++i) {
        std::string candidate = fmt::format("{}.{:03d}", stem, i);
        struct stat st {};
        // The first free number is taken, gaps included. Any stat failure counts as free; if the
        // file exists after all, O_EXCL in CopyToNewFile reports it.
        if (::stat(candidate.c_str(), &st) != 0) return candidate;
        const timespec t = st.st_mtim;
        // The comparison is strict, so among equal times the lowest number is replaced.
        if (!oldest || t.tv_sec < oldestTime.tv_sec ||
            (t.tv_sec == oldestTime.tv_sec && t.tv_nsec < oldestTime.tv_nsec)) {
            oldest = candidate;
            oldestTime = t;
        }
        // Tested after the first candidate, so `oldest` is set here, and a numBackups of 0 or less
        // acts like 1.
        if (i + 1 >= numBackups) {
            ::unlink(oldest->c_str());
            return *oldest;
        }
    }
}
