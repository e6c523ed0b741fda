// The per-thread last error of the library and its table of texts.
#include "userdb/TarvexDbError.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace tarvex {
namespace {

// Codes without an own text are left empty and take the "not defined" one.
constexpr std::array<std::string_view, 28> kErrorTexts = {
    "Success",
    "Not implemented yet.",
    "A critical and unhandled error has occured.",
    "One of the parameters passed to the User Database is invalid.",
    "The specified domain was not found.",
    "The default value was used.",
    "The specified domain already exists.",
    "Attempt to add the specified domain failed.",
    "The information could not be set for the domain.",
    "",
    "The specified user already exists in the domain.",
    "The specified user was not found in the domain.",
    "Attempt to add the specified user to the domain failed.",
    "Attempt to remove the specified user from the domain failed.",
    "The information could not be set for the user.",
    "Domain description is not valid: ",
    "Invalid domain property: ",
    "",  // 17 is formatted with its bounds below
    "User description is not valid: ",
    "Invalid user property: ",
    "Property is invalid: ",
    "",
    "",
    "",
    "Password verification type not found.",
    "Cannot perform this operation on the given account type.",
    "",
    "",
};
constexpr int kInvalidUserType = 17;

struct LastError {
    int code = 0;
    std::string text = "Success";
};
thread_local LastError lastError;

}  // namespace

void SetLastError(int code, std::string_view detail) {
    try {
        lastError.code = code;
        if (!detail.empty()) {
            lastError.text = detail;
        } else if (code == kInvalidUserType) {
            // Set without a detail, so the quotes enclose nothing.
            lastError.text = fmt::format(
                "Invalid user type '{}'.  User type must satisfy {} < user type < {}", detail, 0, 4);
        } else if (code >= 0 && code < static_cast<int>(kErrorTexts.size()) && !kErrorTexts[code].empty()) {
            lastError.text = kErrorTexts[code];
        } else {
            lastError.text = fmt::format("Error string not defined for error {}", code);
        }
    } catch (...) {
        // Out of memory: the code is still right.
        lastError.text.clear();
    }
}

int LastErrorCode() {
    return lastError.code;
}

const std::string& LastErrorText() {
    return lastError.text;
}

}  // namespace tarvex
