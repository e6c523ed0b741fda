// libFuzzer target for the parsers that read configuration and protocol
// text: the dotted-address and range-pattern parsers, the pattern matcher
// and directory-path normalisation.  The first byte picks the parser; the
// rest is the text.  Besides crashes it checks properties that must hold
// for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/FuzzCheck.h"
#include "util/KvDirectory.h"
#include "util/KvIpv4.h"

namespace {

using tarvex::fuzz::Require;

void FuzzIpv4(std::string_view text) {
    std::string message;
    std::uint32_t address = 0;
    const bool isAddress = ParseIpv4Address(text, message, &address);
    Require(isAddress == message.empty());
    std::string rangeMessage;
    const bool isRange = ParseIpv4Range(text, rangeMessage);
    Require(isRange == rangeMessage.empty());
    if (isAddress) Require(isRange);  // every address is a pattern of itself
    ParseIpv4Range(text, rangeMessage, true);
    std::string literal(text);
    UnbracketDomainLiteral(literal, message);
    // A pattern must match the addresses it names.
    if (isAddress && text.size() < 16 && text.find_first_not_of("0123456789.") == std::string_view::npos)
        Require(MatchAddressPattern(text, text));
    const std::size_t half = text.size() / 2;
    MatchAddressPattern(text.substr(0, half), text.substr(half));
}

void FuzzPath(std::string_view text, bool directory) {
    std::string result, error;
    if (!KvDirectory::NormalisePath(text, result, error, "/base/dir/", directory, false)) {
        Require(!error.empty());
        return;
    }
    Require(!result.empty() && result.front() == '/');
    Require(result.find("//") == std::string::npos);
    for (std::string_view dots : {"/./", "/../"}) Require(result.find(dots) == std::string::npos);
    Require(!result.ends_with("/.") && !result.ends_with("/.."));
    // A normal path normalises to itself.
    std::string again;
    Require(KvDirectory::NormalisePath(result, again, error, {}, directory, true));
    Require(again == result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            FuzzIpv4(text);
            break;
        case 1:
            FuzzPath(text, true);
            break;
        default:
            FuzzPath(text, false);
            break;
    }
    return 0;
}
