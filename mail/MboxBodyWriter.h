// Writes a message body into a mailbox file in the "From - " separated
// format: every line ends in CR LF, and a line that begins with "From "
// after any number of '>' gets one more '>' (mboxrd quoting).  Lines of the
// input end at CR LF or at a lone LF; a lone CR is an ordinary byte.  The
// input is a message body from the network: any bytes, any line lengths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

class MboxBodyWriter {
  public:
    static constexpr size_t kBufferSize = 65536;

    explicit MboxBodyWriter(int outFd);

    // Converts and buffers `size` bytes; false once a write has failed.
    bool Feed(const char* data, size_t size);
    // Ends an unterminated last line with CR LF and writes out the buffer.
    bool Finish();
    // errno of the first failed write, 0 if none.
    int Error() const { return error_; }

    // Copies the rest of `sourceFd` (from its current position) into
    // `mailboxFd` with the conversion above, between `prefix` and `suffix`
    // (written as they are), in as few writes as the buffer allows.
    // Returns an empty text on success, else the error text of the mail
    // store, with the errno of the failure in `systemError` when given.
    static std::string CopyBody(int sourceFd, int mailboxFd, std::string_view prefix = {},
                                std::string_view suffix = {}, int* systemError = nullptr);

  private:
    void Put(const char* data, size_t size);
    void Put(char c) { Put(&c, 1); }
    void EndLine() { Put("\r\n", 2); }
    // Writes the '>'s and the part of "From " held back at a line start.
    void ReleaseLineStart(bool quote);
    // Ends an unterminated last line, without writing.
    void EndInput();
    bool Flush();

    int fd_;
    int error_ = 0;
    bool flushed_ = false;  // a write has reached the file (or failed)
    bool firstWriteFailed_ = false;
    std::vector<char> buffer_;
    size_t used_ = 0;
    // At a line start the quoting is not known until the '>'s and up to five
    // more bytes have been seen; they are held back as counts.
    bool atLineStart_ = true;
    size_t quoteDepth_ = 0;
    size_t fromMatched_ = 0;
    bool pendingCr_ = false;
};

}  // namespace tarvex
