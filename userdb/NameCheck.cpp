// Domain and account name checks on top of the validation rules.
#include "userdb/NameCheck.h"

#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/TarvexValidation.h"

namespace tarvex {
namespace {

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool CheckName(int type, std::string_view name) {
    if (name.empty()) {
        SetLastError(TarvexUserDbError_InvalidParameter);
        return false;
    }
    VerifyResult result = VerifyValue(type, name);
    if (!result.ok) {
        SetLastError(TarvexUserDbError_InvalidProperty, result.message);
        return false;
    }
    return true;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool CheckDomainName(std::string_view domain) {
    return CheckName(TarvexVerify_DomainName, domain);
}

bool CheckAccountName(std::string_view account) {
    return CheckName(TarvexVerify_AccountName, account);
}

}  // namespace tarvex
