// Reply framing for the load generator; see SmtpReplyReader.h.
#include "bench/smtp/SmtpReplyReader.h"

#include <strings.h>

#include <cctype>

namespace tarvex::bench {

// Turns appended bytes into replies: Next takes one line at a time from the buffer and gathers it
// in partial_ until a line without "-" after the code ends the reply. scanned_ and partial_
// survive a kNeedMore, so the caller appends more bytes and calls Next again, and finished lines
// are not parsed twice.
std::string SmtpReply::Summary() const {
    std::string text = std::to_string(code);
    for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? " " : " / ") + lines[i];
    return text;
}

bool SmtpReply::HasKeyword(std::string_view keyword) const {
    for (const std::string& line : lines) {
        std::string_view word = std::string_view(line).substr(0, line.find(' '));
        // The lengths are compared first because strncasecmp looks at word.size() characters only:
        // "SIZE" would otherwise match a longer keyword that starts with it.
        if (word.size() == keyword.size() && ::strncasecmp(word.data(), keyword.data(), word.size()) == 0)
            return true;
    }
    return false;
}

void SmtpReplyReader::Clear() {
    buffer_.clear();
    scanned_ = 0;
    partial_ = {};
    error_.clear();
}

SmtpReplyReader::Result SmtpReplyReader::Next(SmtpReply& reply) {
    for (;;) {
        size_t end = buffer_.find('\n', scanned_);
        if (end == std::string::npos) {
            if (buffer_.size() > kMaxReplyBytes) {
                error_ = "reply longer than " + std::to_string(kMaxReplyBytes) + " bytes";
                return Result::kError;
            }
            return Result::kNeedMore;
        }
        std::string_view line(buffer_.data() + scanned_, end - scanned_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        scanned_ = end + 1;
        bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                      std::isdigit(static_cast<unsigned char>(line[1])) &&
                      std::isdigit(static_cast<unsigned char>(line[2]));
        if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
            error_ = "malformed reply line \"" + std::string(line.substr(0, 200)) + "\"";
            return Result::kError;
        }
        int code = std::stoi(std::string(line.substr(0, 3)));
        if (!partial_.lines.empty() && code != partial_.code) {
            error_ = "reply code changes within a multi-line reply";
            return Result::kError;
        }
        partial_.code = code;
        // A bare "250" adds an empty text, so lines is non-empty as soon as a reply has begun; the
        // code comparison above relies on that.
        partial_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
        if (line.size() > 3 && line[3] == '-') {
            if (scanned_ > kMaxReplyBytes) {
                error_ = "reply longer than " + std::to_string(kMaxReplyBytes) + " bytes";
                return Result::kError;
            }
            continue;
        }
        reply = std::move(partial_);
        partial_ = {};
        // Only this reply's bytes go: after "250-a\r\n250 b\r\n354 go\r\n" the first 14 are erased
        // and the 354 waits for the next call.
        buffer_.erase(0, scanned_);
        scanned_ = 0;
        return Result::kReply;
    }
}

}  // namespace tarvex::bench
