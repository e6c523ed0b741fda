// Splits the bytes a load generator reads from an SMTP server into replies
// (RFC 5321 section 4.2: "ddd-text" continuation lines, then "ddd text" or a
// bare "ddd").  The server is not trusted: a malformed line or a reply that
// grows past a bound is reported as a protocol error, never buffered for ever.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::bench {

struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines;  // the texts after "ddd-" / "ddd "

    bool Positive() const { return code >= 200 && code < 400; }
    // "250 first line / second line": for error reports.
    std::string Summary() const;
    // An EHLO keyword (RFC 5321 section 4.1.1.1), compared without case.
    bool HasKeyword(std::string_view keyword) const;
};

class SmtpReplyReader {
  public:
    static constexpr size_t kMaxReplyBytes = 64 * 1024;

    enum class Result { kReply, kNeedMore, kError };

    void Append(std::string_view bytes) { buffer_.append(bytes); }
    // Takes the next complete reply out of what was appended.
    Result Next(SmtpReply& reply);
    // What went wrong after kError.
    const std::string& Error() const { return error_; }
    void Clear();

  private:
    std::string buffer_;
    size_t scanned_ = 0;  // bytes of buffer_ that belong to lines of the reply so far
    SmtpReply partial_;
    std::string error_;
};

}  // namespace tarvex::bench
