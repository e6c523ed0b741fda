// Buffered writing of a message file: envelope lines, body lines and body
// copies gather in one 64 KB buffer and reach the file in few write(2)
// calls.  The writer keeps the first error and writes nothing after it, so
// a caller checks once at the end.  The bytes come from the message events.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvex {

class MessageFileWriter {
  public:
    static constexpr size_t kBufferSize = 65536;
    // Size of the blocks in which a message body is copied.
    static constexpr size_t kCopyBlock = 32768;

    enum class Failure { kNone, kWrite, kShortWrite, kRead };

    // `bufferSize`: at least kBufferSize; larger lets a known amount of data
    // go out in one write.
    explicit MessageFileWriter(int fd, size_t bufferSize = kBufferSize);

    void Put(std::string_view text);
    void PutLine(std::string_view text) {
        Put(text);
        Put("\r\n");
    }
    // Copies `source` from its current position to its end.
    void CopyFrom(int source);
    // Writes out what is buffered; false when an error is held.
    bool Flush();

    // Bytes handed to the writer so far (the file position of the next byte
    // for a file that started empty).
    uint64_t Total() const { return total_; }
    bool Failed() const { return failure_ != Failure::kNone; }
    Failure GetFailure() const { return failure_; }
    int GetSystemError() const { return systemError_; }

  private:
    void Fail(Failure failure, int error);

    int fd_;
    std::vector<char> buffer_;
    size_t used_ = 0;
    uint64_t total_ = 0;
    Failure failure_ = Failure::kNone;
    int systemError_ = 0;
};

}  // namespace tarvex
