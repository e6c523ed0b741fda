// The C exports of TarvexDb (except the two syntax-check exports): argument
// checks, the call into the store classes, and the conversion of every
// exception into error 2.  Pointers, sizes and strings come from other
// programs: a null pointer where a string or size is required, a negative
// size, or a string longer than the store keeps is error 3, never a crash.
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/InstallRoot.h"
#include "platform/RegistryStore.h"
#include "userdb/AddressRegistry.h"
#include "userdb/CallerBuffer.h"
#include "userdb/DomainDb.h"
#include "userdb/PropertyStore.h"
#include "userdb/StatisticsFile.h"
#include "userdb/StoreState.h"
#include "userdb/TarvexDb.h"
#include "userdb/TarvexDbError.h"
#include "userdb/UserDb.h"

namespace {

using tarvex::RegistryStore;
using tarvex::StoreState;

// Statistics section and key names, and the statistics file path.
constexpr size_t kMaxStatisticsName = 255;
// The terminating zero is not counted in these limits.
constexpr size_t kMaxPath = 4096;

// Each export runs its body in here. True becomes 1; false becomes 0 and leaves the last error as
// the body or the store class set it. The function is noexcept, so an exception leaving the
// handler would end the process; SetLastError catches its own failures for that reason to stay
// theoretical.
template <class Body>
int Guarded(Body&& body) noexcept {
    try {
        return body() ? 1 : 0;
    } catch (...) {
        tarvex::SetLastError(TarvexUserDbError_Critical);
        return 0;
    }
}

// Returns false so that a body can set the error and leave in one statement, "return Invalid();",
// which Guarded turns into 0.
bool Invalid() {
    tarvex::SetLastError(TarvexUserDbError_InvalidParameter);
    return false;
}

// Reads at most limit + 1 bytes, so an overlong string is turned down without walking to its end.
// With a limit of 255, a string of 255 characters passes; one of 256 or of 10000 gives 256 and
// fails. Null fails and the empty string passes.
bool FitsIn(const char* text, size_t limit) {
    return text != nullptr && ::strnlen(text, limit + 1) <= limit;
}
bool IsName(const char* text) {
    return FitsIn(text, RegistryStore::kMaxNameLength);
}
bool IsValue(const char* text) {
    return FitsIn(text, RegistryStore::kMaxValueLength);
}
// Zero is accepted here: it is a valid capacity, only negative ones are refused.
bool IsSize(const int* size) {
    return size != nullptr && *size >= 0;
}
// The length test comes first because it also rejects null, which must not reach the string_view
// parameter of KeyOfSection. The second test looks at the complete key, since the prefix that the
// context or the leading backslash selects counts towards its validity as well.
bool IsSection(const StoreState::Snapshot& state, const char* section) {
    return FitsIn(section, RegistryStore::kMaxPathLength) &&
           RegistryStore::IsValidKeyPath(state.KeyOfSection(section));
}

// The statistics file starts as "stats.ini" in the running program's
// directory, unless the program names its own first.
void EnsureStatisticsDefault() {
    // If the initialisation throws, call_once leaves the flag unset and the next statistics call
    // tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        std::string program = tarvex::ProgramPath();
        auto slash = program.rfind('/');
        // "/opt/app/server" gives "/opt/app", and so "/opt/app/stats.ini". A program directly
        // under the root, "/server", gives an empty directory and "/stats.ini", while a path
        // without a slash falls back to "./stats.ini".
        std::string directory = slash == std::string::npos ? std::string(".") : program.substr(0, slash);
        tarvex::StatisticsFile::Instance().SetPath(directory + "/stats.ini");
    });
}

}  // namespace

extern "C" {

TARVEXDB_API int TarvexDb_SetContext(const char* context) {
    return Guarded([&] {
        if (!IsName(context)) return Invalid();
        // The change is published for all threads. A reference from StoreState::Current that this
        // thread obtained earlier may no longer be used once it asks for the state again.
        StoreState::SetContext(context);
        return true;
    });
}

TARVEXDB_API int TarvexDb_GetStringProperty(const char* section, const char* key, char* buffer, int* size,
                                            const char* defaultValue, int* defaultUsed) {
    return Guarded([&] {
        // One snapshot serves both the section check and the read, so a SetContext on another
        // thread in between cannot make the two use different server keys.
        const auto& state = StoreState::Current();
        if (!IsSection(state, section) || !IsName(key) || !IsSize(size) || !IsValue(defaultValue))
            return Invalid();
        auto value = tarvex::PropertyStore(state).GetString(section, key);
        // Tests whether a value was found, not what it holds, so a stored empty string still
        // reports 0. When the argument checks fail, defaultUsed is left untouched.
        if (defaultUsed) *defaultUsed = value ? 0 : 1;
        tarvex::CopySized(value ? *value : std::string(defaultValue), buffer, size);
        return true;
    });
}

TARVEXDB_API int TarvexDb_SetStringProperty(const char* section, const char* key, const char* value) {
    return Guarded([&] {
        const auto& state = StoreState::Current();
        if (!IsSection(state, section) || !IsName(key) || !IsValue(value)) return Invalid();
        // The store's own result is passed on; a failure here is not turned into error 3.
        return tarvex::PropertyStore(state).SetString(section, key, value);
    });
}

TARVEXDB_API int TarvexDb_GetIntegerProperty(const char* section, const char* key, int* result,
                                             int defaultValue, int* defaultUsed) {
    return Guarded([&] {
        const auto& state = StoreState::Current();
        // result is required because it is written whether or not the key exists; only defaultUsed
        // is optional.
        if (!IsSection(state, section) || !IsName(key) || result == nullptr) return Invalid();
        auto value = tarvex::PropertyStore(state).GetInteger(section, key);
        if (defaultUsed) *defaultUsed = value ? 0 : 1;
        *result = value.value_or(defaultValue);
        return true;
    });
}

TARVEXDB_API int TarvexDb_SetIntegerProperty(const char* section, const char* key, int value) {
    return Guarded([&] {
        const auto& state = StoreState::Current();
        if (!IsSection(state, section) || !IsName(key)) return Invalid();
        return tarvex::PropertyStore(state).SetInteger(section, key, value);
    });
}

TARVEXDB_API int TarvexDb_GetVersion(char* buffer, int* size) {
    return Guarded([&] {
        if (!IsSize(size)) return Invalid();
        auto version = tarvex::PropertyStore(StoreState::Current()).Version();
        // Returns 0 without setting an error at this level, and leaves buffer and size alone.
        if (!version) return false;
        tarvex::CopySized(*version, buffer, size);
        return true;
    });
}

TARVEXDB_API int TarvexDb_EnsureDatabaseValidity(void) {
    return Guarded([&] { return tarvex::PropertyStore(StoreState::Current()).EnsureDatabaseValidity(); });
}

TARVEXDB_API int TarvexUserDb_GetError(int* code, char* buffer, int bufferSize) {
    return Guarded([&] {
        // A null buffer is fine with size 0, for callers who want just the code. A refused call
        // goes through Invalid as well, so it replaces the very error the caller was asking about
        // with 3.
        if (code == nullptr || bufferSize < 0 || (buffer == nullptr && bufferSize > 0)) return Invalid();
        *code = tarvex::LastErrorCode();
        // Refers to this thread's own text, which the next SetLastError on the thread overwrites;
        // it has to be copied out before that.
        const std::string& text = tarvex::LastErrorText();
        if (buffer)
            std::memcpy(buffer, text.c_str(), std::min(text.size() + 1, static_cast<size_t>(bufferSize)));
        return true;
    });
}

TARVEXDB_API int TarvexUserDb_AddDomain(const char* domain, const char* description, int /*reserved*/) {
    return Guarded([&] {
        // An empty description passes this check, a null one does not.
        if (!IsName(domain) || !IsValue(description)) return Invalid();
        return tarvex::DomainDb(StoreState::Current()).Add(domain, description);
    });
}

TARVEXDB_API int TarvexUserDb_DeleteDomain(const char* domain) {
    return Guarded([&] {
        if (!IsName(domain)) return Invalid();
        return tarvex::DomainDb(StoreState::Current()).Delete(domain);
    });
}

TARVEXDB_API int TarvexUserDb_RenameDomain(const char* oldName, const char* newName) {
    return Guarded([&] {
        if (!IsName(oldName) || !IsName(newName)) return Invalid();
        return tarvex::DomainDb(StoreState::Current()).Rename(oldName, newName);
    });
}

TARVEXDB_API int TarvexUserDb_GetDomainInfo(const char* domain, const char* property, char* buffer,
                                            int* size) {
    return Guarded([&] {
        if (!IsName(domain) || !IsName(property) || !IsSize(size)) return Invalid();
        std::string value;
        // The value goes into a local string first, so a failed lookup leaves the caller's buffer
        // and size unchanged.
        if (!tarvex::DomainDb(StoreState::Current()).GetInfo(domain, property, value)) return false;
        tarvex::CopySized(value, buffer, size);
        return true;
    });
}

TARVEXDB_API int TarvexUserDb_SetDomainInfo(const char* domain, const char* property, const char* value) {
    return Guarded([&] {
        if (!IsName(domain) || !IsName(property) || !IsValue(value)) return Invalid();
        return tarvex::DomainDb(StoreState::Current()).SetInfo(domain, property, value);
    });
}

TARVEXDB_API int TarvexUserDb_EnumerateDomains(char* buffer, int* size) {
    return Guarded([&] {
        if (!IsSize(size)) return Invalid();
        // A database without domains is not an error here: the empty list is copied and the call
        // succeeds.
        tarvex::CopyList(tarvex::DomainDb(StoreState::Current()).Enumerate(), buffer, size);
        return true;
    });
}

TARVEXDB_API int TarvexUserDb_AddUserToDomain(const char* domain, const char* account, int type,
                                              const char* description, int /*reserved*/) {
    return Guarded([&] {
        if (!IsName(domain) || !IsName(account) || !IsValue(description)) return Invalid();
        // The type is handed on as it came; no range check is made at this level.
        return tarvex::UserDb(StoreState::Current()).Add(domain, account, type, description);
    });
}

TARVEXDB_API int TarvexUserDb_RemoveUserFromDomain(const char* domain, const char* account) {
    return Guarded([&] {
        if (!IsName(domain) || !IsName(account)) return Invalid();
        return tarvex::UserDb(StoreState::Current()).Remove(domain, account);
    });
}

TARVEXDB_API int TarvexUserDb_GetUserInfo(const char* domain, const char* account, int* type,
                                          const char* property, char* buffer, int* size) {
    return Guarded([&] {
        if (!IsName(domain) || !IsName(account) || !IsName(property) || !IsSize(size)) return Invalid();
        std::string value;
        if (!tarvex::UserDb(StoreState::Current()).GetInfo(domain, account, type, property, value))
            return false;
        tarvex::CopySized(value, buffer, size);
        return true;
    });
}

TARVEXDB_API int TarvexUserDb_SetUserInfo(const char* domain, const char* account, const char* property,
                                          const char* value) {
    return Guarded([&] {
        if (!IsName(domain) || !IsName(account) || !IsName(property) || !IsValue(value)) return Invalid();
        return tarvex::UserDb(StoreState::Current()).SetInfo(domain, account, property, value);
    });
}

TARVEXDB_API int TarvexUserDb_EnumerateUsersInDomain(const char* domain, char* buffer, int* size) {
    return Guarded([&] {
        if (!IsName(domain) || !IsSize(size)) return Invalid();
        std::vector<std::string> accounts;
        // Unlike the listing of domains, this one can fail, and the caller's buffer is then not
        // written.
        if (!tarvex::UserDb(StoreState::Current()).Enumerate(domain, accounts)) return false;
        tarvex::CopyList(accounts, buffer, size);
        return true;
    });
}

TARVEXDB_API int TarvexUserDb_ValidateUser(const char* domain, const char* account, const char* password) {
    return Guarded([&] {
        if (!IsName(domain) || !IsName(account) || !IsValue(password)) return Invalid();
        // Every outcome other than success arrives as 0, so a caller tells a wrong password from
        // another failure by the last error, if at all.
        return tarvex::UserDb(StoreState::Current()).Validate(domain, account, password);
    });
}

TARVEXDB_API int TarvexUserDb_VerifyUserPassword(const char* domain, const char* account,
                                                 int verificationType, int* result, const char* password,
                                                 const void* /*reserved1*/, const void* /*reserved2*/,
                                                 const void* /*reserved3*/) {
    return Guarded([&] {
        if (!IsName(domain) || !IsName(account) || !IsValue(password)) return Invalid();
        return tarvex::UserDb(StoreState::Current())
            .VerifyPassword(domain, account, verificationType, result, password);
    });
}

TARVEXDB_API int TarvexUserDb_RegisterIpAddress(const char* address, int noExpiry) {
    return Guarded([&] {
        if (!IsName(address)) return Invalid();
        // Turns the C flag into a bool: 1, 2 and -1 all mean no expiry.
        return tarvex::AddressRegistry(StoreState::Current()).Register(address, noExpiry != 0);
    });
}

TARVEXDB_API int TarvexUserDb_UnregisterIpAddress(const char* address) {
    return Guarded([&] {
        if (!IsName(address)) return Invalid();
        return tarvex::AddressRegistry(StoreState::Current()).Unregister(address);
    });
}

TARVEXDB_API int TarvexUserDb_IsIpAddressRegistered(const char* address, unsigned int maxAgeSeconds) {
    return Guarded([&] {
        if (!IsName(address)) return Invalid();
        return tarvex::AddressRegistry(StoreState::Current()).IsRegistered(address, maxAgeSeconds);
    });
}

TARVEXDB_API int TarvexUserDb_ExpireRegisteredIpAddresses(unsigned int maxAgeSeconds) {
    // Guarded's result is dropped, but its handler still runs: an exception shows up as error 2 in
    // the thread's last error.
    Guarded([&] {
        tarvex::AddressRegistry(StoreState::Current()).Expire(maxAgeSeconds);
        return true;
    });
    return 0;
}

TARVEXDB_API int TarvexDb_SetStatisticsFile(const char* path) {
    return Guarded([&] {
        // The empty string passes on purpose of the interface, as it is how a program switches the
        // file off.
        if (!FitsIn(path, kMaxPath)) return Invalid();
        // The default has to be used up before the caller's path is set. Otherwise the first later
        // statistics call would run the once-only step and put "stats.ini" back over the chosen
        // path.
        EnsureStatisticsDefault();
        tarvex::StatisticsFile::Instance().SetPath(path);
        return true;
    });
}

TARVEXDB_API int TarvexDb_SetStatistics(const char* section, const char* key, int value) {
    return Guarded([&] {
        // The key may be one character longer than the section, 256 against 255, to leave room for
        // the "!" prefix. A null key is let through because it asks for the section to be deleted,
        // whereas a null section is refused.
        if (!FitsIn(section, kMaxStatisticsName) || (key != nullptr && !FitsIn(key, kMaxStatisticsName + 1)))
            return Invalid();
        EnsureStatisticsDefault();
        return tarvex::StatisticsFile::Instance().Update(section, key, value);
    });
}

TARVEXDB_API int TarvexUserDb_GetStatsInfo(const char* /*section*/, char* buffer, int* size) {
    return Guarded([&] {
        // A null buffer is accepted only with size 0, since StatisticsFile clears the first size
        // bytes.
        if (!IsSize(size) || (buffer == nullptr && *size > 0)) return Invalid();
        EnsureStatisticsDefault();
        // The size is passed by value, so the caller's variable keeps the capacity it was given.
        return tarvex::StatisticsFile::Instance().GetStatsInfo(buffer, *size);
    });
}

}  // extern "C"
