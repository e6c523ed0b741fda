// The line stream of the session fuzz targets: the connection's side of a
// session, played from the fuzz input.  LF ends a line (CR LF when a CR is
// before it); a line longer than the limit arrives as TooLong; the line
// "\x01" is a time-out and "\x02" a pass with nothing to read; the end of
// the input, or an unfinished last line, is the peer hanging up.  Writes are
// recorded; the write numbered `failWrite` (from 1) and all after it fail,
// as on a connection that is closing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/SmtpLineStream.h"

namespace tarvex::fuzz {

class FuzzLineStream : public SmtpLineStream {
  public:
    FuzzLineStream(std::string_view input, size_t lineLimit, size_t failWrite)
        : input_(input), lineLimit_(lineLimit), failWrite_(failWrite) {}

    Read ReadLine(std::string& line, SmtpLineEnd& end, uint32_t) override {
        const size_t lf = input_.find('\n');
        if (lf == std::string_view::npos) return Read::Closed;
        std::string_view text = input_.substr(0, lf);
        input_.remove_prefix(lf + 1);
        if (text == "\x01") return Read::Timeout;
        if (text == "\x02") return Read::NoLine;
        end = SmtpLineEnd::Lf;
        if (text.ends_with('\r')) {
            text.remove_suffix(1);
            end = SmtpLineEnd::CrLf;
        }
        if (text.size() > lineLimit_) {
            end = SmtpLineEnd::TooLong;
            text = {};
        }
        line.assign(text);
        return Read::Line;
    }
    Read PollLine(std::string& line, SmtpLineEnd& end) override {
        const Read read = ReadLine(line, end, 0);
        return read == Read::Timeout ? Read::NoLine : read;
    }
    bool WriteSmtpData(std::string_view bytes) override {
        if (hungUp || (failWrite_ != 0 && writes.size() + 1 >= failWrite_)) return false;
        writes.emplace_back(bytes);
        return true;
    }
    void Hangup() override { hungUp = true; }

    bool AtEnd() const { return input_.find('\n') == std::string_view::npos; }

    std::vector<std::string> writes;
    bool hungUp = false;

  private:
    std::string_view input_;
    const size_t lineLimit_;
    const size_t failWrite_;
};

}  // namespace tarvex::fuzz
