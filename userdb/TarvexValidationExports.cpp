// The C exports over the syntax checks: TarvexUserDb_VerifyValue and
// TarvexUserDb_ExtractAddress.  Callers' buffers are filled truncated and
// zero-terminated; the list uses the two-call size convention (consecutive
// zero-terminated items).  Pointers and sizes come from other programs: a
// null input or a negative size is refused with error 3, never dereferenced.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "userdb/CallerBuffer.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/TarvexValidation.h"

namespace {

// Copies as much of `text` as fits and always ends with a zero byte.
void CopyTruncated(char* buffer, int size, std::string_view text) noexcept {
    if (buffer == nullptr || size <= 0) return;
    const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

int RefuseArguments(char* message, int messageSize) {
    tarvex::SetLastError(TarvexUserDbError_InvalidParameter);
    CopyTruncated(message, messageSize, tarvex::LastErrorText());
    return 0;
}

constexpr std::string_view kCritical = "Critical error";

}  // namespace

extern "C" TARVEXDB_API int TarvexUserDb_VerifyValue(int type, const char* value, char* message,
                                                     int messageSize, char* list, int* listSize) {
    try {
        if (value == nullptr || messageSize < 0 || (listSize != nullptr && *listSize < 0))
            return RefuseArguments(message, messageSize);
        const tarvex::VerifyResult result = tarvex::VerifyValue(type, value);
        CopyTruncated(message, messageSize, result.message);
        if (result.ok && listSize != nullptr) tarvex::CopyList(result.items, list, listSize);
        return result.ok ? 1 : 0;
    } catch (...) {
        CopyTruncated(message, messageSize, kCritical);
        return 0;
    }
}

extern "C" TARVEXDB_API int TarvexUserDb_ExtractAddress(const char* input, char* address, int addressSize,
                                                        char* rest, int restSize, char* message,
                                                        int messageSize) {
    try {
        if (input == nullptr || addressSize < 0 || restSize < 0 || messageSize < 0)
            return RefuseArguments(message, messageSize);
        const tarvex::ExtractResult result = tarvex::ExtractAddress(input);
        if (result.ok) {
            CopyTruncated(address, addressSize, result.address);
            CopyTruncated(rest, restSize, result.rest);
        }
        CopyTruncated(message, messageSize, result.message);
        return result.ok ? 1 : 0;
    } catch (...) {
        CopyTruncated(message, messageSize, kCritical);
        return 0;
    }
}
