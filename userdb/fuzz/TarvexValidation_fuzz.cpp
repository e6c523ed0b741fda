// libFuzzer target for the name and address checks and the SMTP path
// parser.  The first byte picks the check type; the rest is the text.
// Besides crashes it checks properties every input must keep: an accepted
// account name is one real directory name, and no accepted address carries
// a control character into the line-based message envelope.  Clang only:
//   clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -I. userdb/fuzz/TarvexValidation_fuzz.cpp
//     userdb/TarvexValidation.cpp userdb/NameCheck.cpp userdb/TarvexDbError.cpp util/KvString.cpp -lfmt
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "userdb/TarvexValidation.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool HasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int type = data[0] % 8;  // 0 and 7 are undefined types
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const tarvex::VerifyResult result = tarvex::VerifyValue(type, text);
    Require(result.ok == result.message.empty());
    if (result.ok && type == 2) {
        Require(text != "." && text != ".." && text.find('/') == std::string_view::npos && !HasControl(text));
    }
    if (result.ok && type == 3) {
        Require(result.items.size() == 2 && !HasControl(result.items[0]) && !HasControl(result.items[1]));
    }
    if (result.ok && (type == 5 || type == 6)) Require(!result.items.empty());

    const tarvex::ExtractResult extracted = tarvex::ExtractAddress(text);
    if (extracted.ok) {
        Require(extracted.message.empty() && !HasControl(extracted.address));
        Require(extracted.address.find('@') != std::string::npos);
        // What the parser gives out must pass the split the server runs next.
        Require(tarvex::VerifyValue(3, extracted.address).ok);
    }
    return 0;
}
