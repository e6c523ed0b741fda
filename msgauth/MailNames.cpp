// Small text helpers of message authentication.
#include "msgauth/MailNames.h"

#include <cctype>

namespace tarvex {

// Text helpers that return copies, so results do not depend on the caller's buffer.
std::string LowerName(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string DomainOfAddress(std::string_view address) {
    // The last '@' counts, as a quoted local part may hold one.
    const size_t at = address.rfind('@');
    return at == std::string_view::npos ? std::string() : LowerName(address.substr(at + 1));
}

std::vector<std::string> FieldLines(std::string_view field) {
    std::vector<std::string> lines;
    while (!field.empty()) {
        // "A: b\r\n\tc\r\n" gives "A: b" and "\tc"; the final CR LF adds no empty line.
        const size_t end = field.find("\r\n");
        lines.emplace_back(field.substr(0, end));
        if (end == std::string_view::npos) break;
        field.remove_prefix(end + 2);
    }
    return lines;
}

}  // namespace tarvex
