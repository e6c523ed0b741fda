// libFuzzer target for the name and address checks and the SMTP path
// parser, and for their C exports with callers' buffers of every size.
// The first byte picks the check type (low three bits) and the size of the
// message buffer (the rest); the rest is the text.  Besides crashes it
// checks properties every input must keep: an accepted account name is one
// real directory name, no accepted address carries a control character
// into the line-based message envelope, and the exports give the checks'
// own answers, writing only inside the sizes they are given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "tests/fuzz/FuzzCheck.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexValidation.h"

namespace {

using tarvex::fuzz::HasControl;
using tarvex::fuzz::Require;

// A buffer of exactly `size` bytes on the heap, so that a sanitizer sees
// any write past it.
std::unique_ptr<char[]> Buffer(size_t size) {
    return std::make_unique<char[]>(size == 0 ? 1 : size);
}

// The exports on a zero-terminated copy of `text` (which holds no zero).
void CheckExports(int type, const std::string& text, size_t messageSize) {
    const tarvex::VerifyResult result = tarvex::VerifyValue(type, text);
    auto message = Buffer(messageSize);
    int listSize = static_cast<int>(text.size());  // sometimes enough, sometimes not
    auto list = Buffer(static_cast<size_t>(listSize));
    const int ok = TarvexUserDb_VerifyValue(type, text.c_str(), message.get(), static_cast<int>(messageSize),
                                            list.get(), &listSize);
    Require((ok != 0) == result.ok);
    if (messageSize > 0) Require(std::strlen(message.get()) < messageSize);
    if (ok) {
        size_t total = 0;
        for (const auto& item : result.items) total += item.size() + 1;
        Require(static_cast<size_t>(listSize) == total);
        if (total <= text.size()) {
            const char* p = list.get();
            for (const auto& item : result.items) {
                Require(item == p);
                p += item.size() + 1;
            }
        }
    }

    const tarvex::ExtractResult extracted = tarvex::ExtractAddress(text);
    auto address = Buffer(messageSize);
    auto rest = Buffer(messageSize);
    const int found = TarvexUserDb_ExtractAddress(text.c_str(), address.get(), static_cast<int>(messageSize),
                                                  rest.get(), static_cast<int>(messageSize), message.get(),
                                                  static_cast<int>(messageSize));
    Require((found != 0) == extracted.ok);
    if (found && messageSize > extracted.address.size()) Require(extracted.address == address.get());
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
    if (text.find('\0') == std::string_view::npos) CheckExports(type, std::string(text), data[0] >> 3);
    return 0;
}
