// Commands and message of a load run; see LoadPlan.h.
#include "bench/smtp/LoadPlan.h"

namespace tarvex::bench {

// Builds the texts that a load run sends: the message, filled up to the wanted size with numbered
// rotations of one pattern, the tag line and the recipient list. CheckAddress is separate, and the
// builders put addresses in as they are, so a caller has to check them first. A size smaller than
// the header leaves the header without a body.
std::string BuildMessage(size_t size, const std::string& from, const std::string& to) {
    std::string message = "From: <" + from + ">\r\nTo: <" + to +
                          ">\r\nSubject: load test\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
    static constexpr std::string_view kPattern =
        "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-load-generator";
    size_t line = 0;
    while (message.size() + 2 < size) {
        size_t length = std::min<size_t>(kPattern.size(), size - message.size() - 2);
        // Rotate the pattern so lines differ; never at a "." or "F".
        size_t shift = line++ % 26;
        std::string text(kPattern.substr(shift));
        text += kPattern.substr(0, shift);
        message.append(text, 0, length);
        message += "\r\n";
    }
    while (message.size() < size) message.insert(message.size() - 2, "x");
    // The terminator comes on top of the size asked for.
    message += ".\r\n";
    return message;
}

std::string MessageIdLine(const std::string& prefix, int64_t number) {
    return "X-Loadgen-Id: " + prefix + std::to_string(number) + "\r\n";
}

std::string CheckAddress(const std::string& address) {
    // Bytes are compared unsigned, so those from 0x80 up are not mistaken for control characters.
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7f || c == '<' || c == '>')
            return "the address \"" + address + "\" holds a control character or an angle bracket";
    return {};
}

std::vector<std::string> Recipients(const std::vector<std::string>& patterns, int count) {
    std::vector<std::string> recipients;
    // Patterns "a{n}" and "b" with a count of 3 give "a1", "b" and "a3". No patterns give an empty
    // list.
    for (int i = 0; i < count && !patterns.empty(); ++i) {
        std::string address = patterns[i % patterns.size()];
        for (size_t at = address.find("{n}"); at != std::string::npos; at = address.find("{n}", at))
            address.replace(at, 3, std::to_string(i + 1));
        recipients.push_back(std::move(address));
    }
    return recipients;
}

}  // namespace tarvex::bench
