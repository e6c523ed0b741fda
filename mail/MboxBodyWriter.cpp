// Mailbox body conversion: CR LF line ends and ">From " quoting.
#include "mail/MboxBodyWriter.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/WriteAll.h"

namespace tarvex {
namespace {
// Turns a byte stream that arrives in blocks of any size into mailbox lines, using a small state
// machine. Feed carries its state from block to block: a possible quote at a line start, or a CR
// whose LF may still come. Everything goes through Put into one buffer, and the first write error
// stops all later output. CopyBody drives it: prefix, converted blocks, EndInput, suffix, one last
// flush.
constexpr std::string_view kFrom = "From ";
constexpr size_t kReadSize = 65536;
}  // namespace

MboxBodyWriter::MboxBodyWriter(int outFd) : fd_(outFd), buffer_(kBufferSize) {}

void MboxBodyWriter::Put(const char* data, size_t size) {
    while (size > 0 && error_ == 0) {
        // Flushes only when more bytes meet a full buffer, so a message of exactly the buffer size
        // still leaves in one write.
        if (used_ == buffer_.size() && !Flush()) return;
        size_t n = std::min(size, buffer_.size() - used_);
        std::memcpy(buffer_.data() + used_, data, n);
        used_ += n;
        data += n;
        size -= n;
    }
}

bool MboxBodyWriter::Flush() {
    if (error_ != 0) return false;
    if (used_ == 0) return true;
    // Remembered before the write, because only a failure of the very first flush can have hit the
    // separator line.
    const bool first = !flushed_;
    flushed_ = true;
    if ((error_ = WriteAll(fd_, {buffer_.data(), used_})) != 0) {
        firstWriteFailed_ = first;
        return false;
    }
    used_ = 0;
    return true;
}

void MboxBodyWriter::ReleaseLineStart(bool quote) {
    if (quote) Put('>');
    for (size_t i = 0; i < quoteDepth_; ++i) Put('>');
    // The held bytes were never stored: a count of 3 is written back as "Fro" from the constant.
    Put(kFrom.data(), fromMatched_);
    atLineStart_ = false;
    quoteDepth_ = fromMatched_ = 0;
}

bool MboxBodyWriter::Feed(const char* data, size_t size) {
    const char* p = data;
    const char* end = data + size;
    while (p < end && error_ == 0) {
        if (atLineStart_) {
            char c = *p;
            // A '>' counts as quoting only before the first matched letter; in "F>" it is a
            // mismatch that ends the check.
            if (fromMatched_ == 0 && c == '>') {
                ++quoteDepth_;
                ++p;
            } else if (c == kFrom[fromMatched_]) {
                ++p;
                // For ">From x" the depth is 1 here, so ">>From " goes out and the "x" follows as
                // ordinary text.
                if (++fromMatched_ == kFrom.size()) ReleaseLineStart(true);
            } else {
                ReleaseLineStart(false);  // c is looked at again inside the line
            }
            continue;
        }
        // The previous block ended in a CR. An LF now completes the line end; any other byte makes
        // it a lone CR, which is written as data.
        if (pendingCr_) {
            pendingCr_ = false;
            if (*p == '\n') {
                EndLine();
                atLineStart_ = true;
                ++p;
                continue;
            }
            Put('\r');
        }
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = lf ? lf : end;
        const char* text = stop;
        // For "ab" CR at the end of a block, only "ab" is put and the CR stays pending.
        if (text > p && text[-1] == '\r') --text;  // CR LF, or a CR that may meet its LF in the next block
        Put(p, static_cast<size_t>(text - p));
        if (lf) {
            EndLine();
            atLineStart_ = true;
            p = lf + 1;
        } else {
            pendingCr_ = text != stop;
            p = end;
        }
    }
    return error_ == 0;
}

bool MboxBodyWriter::Finish() {
    EndInput();
    return Flush();
}

void MboxBodyWriter::EndInput() {
    if (atLineStart_) {
        // Input that is empty or ended with a line end holds nothing here, so no extra empty line
        // is added.
        if (quoteDepth_ > 0 || fromMatched_ > 0) {
            ReleaseLineStart(false);
            EndLine();
        }
    } else {
        if (pendingCr_) Put('\r');
        pendingCr_ = false;
        EndLine();
    }
    atLineStart_ = true;
}

std::string MboxBodyWriter::CopyBody(int sourceFd, int mailboxFd, std::string_view prefix,
                                     std::string_view suffix, int* systemError) {
    int ignored = 0;
    int& failure = systemError ? *systemError : ignored;
    failure = 0;
    MboxBodyWriter writer(mailboxFd);
    writer.Put(prefix.data(), prefix.size());
    // The thread's own block, so a delivery allocates no read buffer.
    thread_local std::vector<char> block(kReadSize);
    for (;;) {
        ssize_t n = ::read(sourceFd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            writer.Flush();  // what was read stays, and the caller ends it
            failure = error;
            return fmt::format("Unexpected error {} reading message file.", error);
        }
        if (n == 0) break;
        if (!writer.Feed(block.data(), static_cast<size_t>(n))) break;
    }
    writer.EndInput();
    writer.Put(suffix.data(), suffix.size());
    if (writer.Flush()) return {};
    failure = writer.Error();
    // The first write holds the separator line.
    if (writer.firstWriteFailed_ && !prefix.empty())
        return fmt::format("Unexpected error {} writing message header.", writer.Error());
    return fmt::format("Unexpected error {} writing information to mailbox file.", writer.Error());
}

}  // namespace tarvex
