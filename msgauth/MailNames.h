// Small text helpers of message authentication: names in lower case, the
// domain of an address, and a header field cut into its lines.  The text
// comes from messages and envelopes and is only copied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// ASCII lower case (DNS names compare so, RFC 4343).
std::string LowerName(std::string_view text);
// The lower-case domain after the last '@'; "" without one.
std::string DomainOfAddress(std::string_view address);
// A folded field ("Name: ...\r\n\t...") as its lines, without CR LF.
std::vector<std::string> FieldLines(std::string_view field);

}  // namespace tarvex
