// Turns message text from a file into the DATA section of SMTP (RFC 5321
// sections 2.3.8 and 4.5.2): every line ends in CR LF on the wire (a line
// of the file may end in CR LF, LF or CR alone), a line that begins with
// "." gets one more in front, and a last line without an end gets one.
// Lines are never cut.  The text is untrusted; nothing in it can end the
// data early, so CR LF "." CR LF appears only when the caller sends it.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

class SmtpDotStuffer {
  public:
    // Appends the wire form of the next piece of text to `out`.  Pieces
    // may split a line, or a CR LF, anywhere.
    void Encode(std::string_view text, std::string& out);
    // After the last piece: ends an unfinished last line.
    void Finish(std::string& out);
    void Reset() { *this = SmtpDotStuffer(); }

  private:
    bool atLineStart_ = true;
    bool afterCr_ = false;
};

}  // namespace tarvex
