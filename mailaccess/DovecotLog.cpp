// Dovecot's output, line by line, into an MxLog.
#include "mailaccess/DovecotLog.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

namespace tarvex {

// Bytes from a descriptor become entries of an MxLog. CopyDovecotLog cuts the stream into lines,
// and ClassifyDovecotLine gives each non-empty one the class and level it is written under.
void ClassifyDovecotLine(std::string_view line, MxLogClass& logClass, int& level) {
    struct Kind {
        std::string_view word;
        MxLogClass logClass;
        int level;
    };
    static constexpr Kind kKinds[] = {
        {"Panic: ", MxLogClass::Error, 0}, {"Fatal: ", MxLogClass::Error, 0},
        {"Error: ", MxLogClass::Error, 1}, {"Warning: ", MxLogClass::Warning, 1},
        {"Info: ", MxLogClass::Trace, 2},  {"Debug: ", MxLogClass::Trace, 5},
    };
    // The order of the table decides when a line holds several of the words, not their place in
    // the line: the first entry found wins, so the graver words are tried first.
    for (const Kind& kind : kKinds) {
        // "process: Level: text", or "Level: text" before the log process runs.
        if (line.rfind(kind.word, 0) == 0 ||
            line.find(std::string(": ") + std::string(kind.word)) != std::string_view::npos) {
            logClass = kind.logClass;
            level = kind.level;
            return;
        }
    }
    logClass = MxLogClass::Trace;
    level = 2;
}

void CopyDovecotLog(int fd, MxLog& log) {
    std::string pending;
    char buffer[8192];
    auto emit = [&log](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return;
        MxLogClass logClass;
        int level;
        ClassifyDovecotLine(line, logClass, level);
        // A failed rollover: MxLog reports it and goes on in the same file.
        try {
            log.Write(logClass, level, "Dovecot", line);
        } catch (const std::exception&) {
        }
    };
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        // With "a\nb" in pending, "a" is logged and "b" waits for the next read to complete it.
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            emit(std::string_view(pending).substr(start, end - start));
        // Erased only after the loop, because the views given to emit point into pending.
        pending.erase(0, start);
    }
    // A last line without a newline is still logged; an empty rest is dropped by emit.
    emit(pending);
}

}  // namespace tarvex
