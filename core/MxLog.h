// The server log: one text file of lines "time <TAG-level>: module: text",
// CR LF terminated, with embedded line breaks escaped so that one call is one
// line; per-class verbosity; rollover to numbered backups (".%03d") with the
// oldest replaced; an optional echo of every line to standard error.  Lines
// that qualify are written by one write(2) each, or fewer: a line logged
// while another thread writes is taken into that thread's next write, so no
// thread waits for another's write, and the lines a thread logs while it
// holds a Batch go out together when the batch ends or is flushed.  A line
// that does not qualify costs no system call.  The settings come from
// section "Main" of the configuration.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

enum class MxLogClass { Error, Warning, Trace };

struct MxLogSettings {
    int errorLevel = 3;         // "ErrorLoggingLevel", clamped to 0..5
    int warningLevel = 3;       // "WarningLoggingLevel"
    int traceLevel = 3;         // "TraceLoggingLevel"
    bool logToConsole = false;  // "LogToConsole": echo every line to standard error
    bool logToFile = true;      // "LogToFile"
    std::string fileName;       // "LogFileName"; empty: program directory + "maillog.txt"
    long maxSize = 250000;      // "LogMaxSize"; 0: never roll over
    int numBackups = 10;        // "LogNumBackups"
};

class MxLog {
  public:
    static constexpr const char* kMaxSizeKey = "LogMaxSize";

    MxLog() = default;
    MxLog(const MxLog&) = delete;
    MxLog& operator=(const MxLog&) = delete;

    // Reads the settings from section "Main" of the current context; fills
    // in the default file name.
    static MxLogSettings ReadSettings();
    // Clamps the levels and takes the settings; does not open the file.
    void Configure(MxLogSettings settings);
    const MxLogSettings& GetSettings() const { return settings_; }

    // Opens the configured file (O_APPEND, created when missing).  Without
    // reset the existing size counts toward the maximum; with reset the file
    // is emptied.  Throws MxException_LoggingFailure.
    void OpenLog(bool reset);
    // Writes what is pending and closes the file.
    void Close();
    bool IsOpen() const { return toFile_.load(); }
    long GetByteCount() const { return byteCount_.load(); }

    // Whether a line of that class and level from that module would be
    // written anywhere; reads no clock and makes no system call.
    bool WillWrite(MxLogClass logClass, int level, std::string_view module) const;
    void Write(MxLogClass logClass, int level, std::string_view module, std::string_view text);
    // The general writer: tag, configured level of the tag, message level.
    // When it returns the line is in the file, or in the write that another
    // thread is making; lines of one thread keep their order.  A rollover
    // that fails throws MxException_LoggingFailure after the line was
    // written; the log goes on in the same file, and the next rollover is
    // tried once it has grown by the maximum size again.  The first of a run
    // of failures is reported on standard error and in the log itself.
    void WriteLine(std::string_view tag, int configuredLevel, int level, std::string_view module,
                   std::string_view text);

    // The lines the calling thread logs into `log` while the batch lives
    // wait in it, and go to the file in one write when it ends or at
    // Flush (or once they pass kMaxBatchBytes); lines of other threads and
    // of other logs are not held.  A crash of the process loses the lines
    // of the batches open at that moment, no earlier line; a holder
    // flushes before it waits for long (an SMTP session before it waits for
    // its peer's next line).  Batches of one thread nest: the outermost one
    // writes.
    // A rollover failure at its write is reported as WriteLine reports it
    // (standard error and the log), not thrown.  `log` may be null: no batch.
    class Batch {
      public:
        explicit Batch(MxLog* log);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // Writes what the calling thread's open batch holds (none: nothing).
        static void Flush() noexcept;

      private:
        bool outermost_ = false;
    };

    static bool Qualifies(int configuredLevel, int level, std::string_view module);
    // The whole line with CR LF, line breaks inside the text escaped.
    static std::string FormatLine(std::string_view tag, int level, std::string_view module,
                                  std::string_view text, std::time_t when);
    // The name of the next backup; when numBackups are all present the one
    // with the oldest last-write time is deleted and its name returned.
    static std::string ChooseBackupName(const std::string& logFileName, int numBackups);

  private:
    // Lines waiting beyond this many bytes make the next writer wait for the
    // file: a stalled disk cannot fill the memory.
    static constexpr size_t kMaxPendingBytes = 1 << 20;
    // A thread's batch beyond this many bytes is written at once.
    static constexpr size_t kMaxBatchBytes = 64 << 10;

    int ConfiguredLevel(MxLogClass logClass) const;
    // Hands lines (and their echo) to the writer: written here, or by the
    // thread that writes now.
    void Submit(std::string_view lines, std::string_view echo);
    // The writer's role: the one thread that touches the file, the byte
    // count and the rollover state.  Acquire waits for it; Release first
    // writes every line that others left pending meanwhile.
    // Both return the first rollover failure of the lines they wrote;
    // ReleaseWriter returns with `hold` unlocked.
    void AcquireWriter(std::unique_lock<std::mutex>& hold);
    std::exception_ptr Drain(std::unique_lock<std::mutex>& hold);
    std::exception_ptr ReleaseWriter(std::unique_lock<std::mutex>& hold);
    // The writer's: lines (and their echo) into the file, with the rollover
    // they make due.
    std::exception_ptr WriteBatch(const std::string& lines, const std::string& echo);
    void WriteFile(const std::string& lines, const std::string& echo);
    void WriteNow(const std::string& line);
    void RollOver();
    void ReportRolloverFailure(const std::string& report);

    MxLogSettings settings_;
    std::atomic<int> errorLevel_{3};
    std::atomic<int> warningLevel_{3};
    std::atomic<int> traceLevel_{3};
    std::atomic<bool> toFile_{false};
    std::atomic<bool> toConsole_{false};

    // Guarded by lock_: the pending lines and who writes them.
    std::mutex lock_;
    std::condition_variable writerDone_;
    bool writing_ = false;
    std::string pending_;
    std::string pendingEcho_;  // the same lines with LF ends, for standard error

    // The writer's (see AcquireWriter).
    tarvex::UniqueFd fd_;
    std::atomic<long> byteCount_{0};
    // The byte count above which the next rollover is tried; 0: the maximum.
    long rolloverAt_ = 0;
    bool rolloverFailureReported_ = false;
    std::exception_ptr rolloverFailure_;
};
