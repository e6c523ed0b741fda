// Buffered message-file writes that keep the first error.
#include "mail/MessageFileWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvex {

// Collects text and file contents in one buffer and writes it out when space runs short or Flush
// is called. The first failure is kept and turns every later call into a no-op, so the last Flush,
// which the caller must make, tells whether all went well.
MessageFileWriter::MessageFileWriter(int fd, size_t bufferSize)
    : fd_(fd), buffer_(std::max(bufferSize, kBufferSize)) {}

void MessageFileWriter::Fail(Failure failure, int error) {
    if (failure_ != Failure::kNone) return;
    failure_ = failure;
    systemError_ = error;
}

bool MessageFileWriter::Flush() {
    const char* p = buffer_.data();
    size_t left = Failed() ? 0 : used_;
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(Failure::kWrite, errno);
            break;
        }
        // A write that takes nothing sets no errno and would repeat forever, so it counts as a
        // failure of its own.
        if (n == 0) {
            Fail(Failure::kShortWrite, 0);
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Emptied after a failure too: the unwritten bytes are dropped, though Total still counts
    // them.
    used_ = 0;
    return !Failed();
}

void MessageFileWriter::Put(std::string_view text) {
    while (!text.empty() && !Failed()) {
        if (used_ == buffer_.size() && !Flush()) return;
        size_t n = std::min(text.size(), buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, text.data(), n);
        used_ += n;
        total_ += n;
        text.remove_prefix(n);
    }
}

void MessageFileWriter::CopyFrom(int source) {
    // Reads go straight into the free part of the buffer: no second copy.
    while (!Failed()) {
        // Each read needs a whole free block: with 40000 of 65536 bytes used, 25536 are left, so
        // the buffer is flushed first.
        if (buffer_.size() - used_ < kCopyBlock && !Flush()) return;
        ssize_t n = ::read(source, buffer_.data() + used_, kCopyBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(Failure::kRead, errno);
            return;
        }
        if (n == 0) return;
        used_ += static_cast<size_t>(n);
        total_ += static_cast<uint64_t>(n);
    }
}

}  // namespace tarvex
