// Dot-stuffing and line-end normalisation of outgoing message text.
#include "smtp/SmtpDotStuffer.h"

namespace tarvex {

void SmtpDotStuffer::Encode(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size() + text.size() / 32 + 8);
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (afterCr_) {
            afterCr_ = false;
            if (c == '\n') {  // the LF of a CR LF already written
                ++i;
                continue;
            }
        }
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            atLineStart_ = true;
            afterCr_ = c == '\r';
            ++i;
            continue;
        }
        if (atLineStart_ && c == '.') out += '.';
        atLineStart_ = false;
        // The rest of the line in one piece.
        size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = text.size();
        out.append(text.substr(i, end - i));
        i = end;
    }
}

void SmtpDotStuffer::Finish(std::string& out) {
    if (!atLineStart_) out += "\r\n";
    atLineStart_ = true;
    afterCr_ = false;
}

}  // namespace tarvex
