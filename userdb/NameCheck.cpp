// Domain and account name checks on top of the validation rules.
#include "userdb/NameCheck.h"

#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/TarvexValidation.h"

namespace tarvex {
namespace {

// Runs domain and account names through one helper that differs only in the rule handed to
// VerifyValue. The empty test comes first so that an empty name gets its own code, and each false
// result has set the last error.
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


bool CheckDomainName(std::string_view domain) {
    return CheckName(TarvexVerify_DomainName, domain);
}

bool CheckAccountName(std::string_view account) {
    return CheckName(TarvexVerify_AccountName, account);
}

}  // namespace tarvex
