/* TarvexDb: the store of everything Tarvex keeps apart from mail.
 *
 * Configuration properties (a registry tree per server), the domain and
 * account database, client address registrations and the statistics file.
 * Plain C functions on zero-terminated strings; non-zero means success unless
 * a function says otherwise; failures leave a per-thread last error that
 * TarvexUserDb_GetError reads.  Nothing throws across this boundary.
 * Login servers outside Tarvex link these names: they are a fixed contract.
 */
#ifndef TARVEX_USERDB_TARVEXDB_H
#define TARVEX_USERDB_TARVEXDB_H

#if defined(TARVEXDB_BUILDING)
/* Keeps the symbol visible to programs that link the library even when it is built with hidden
   visibility as the default. */
#define TARVEXDB_API __attribute__((visibility("default")))
#else
#define TARVEXDB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes (the last error). */
enum tagTarvexUserDbErrors {
    /* The numbers are part of the contract and also index the text table in TarvexDbError.cpp,
       which has 28 entries for 0 to 27. A new code needs a row there, or its text becomes "Error
       string not defined for error 28". */
    TarvexUserDbError_Success = 0,
    TarvexUserDbError_NotImplemented = 1,
    /* Set by the export wrapper whenever an exception of whatever type reaches it. */
    TarvexUserDbError_Critical = 2,
    /* Set by the export argument checks, before the store classes do their work. */
    TarvexUserDbError_InvalidParameter = 3,
    TarvexUserDbError_DomainNotFound = 4,
    TarvexUserDbError_DefaultUsed = 5,
    TarvexUserDbError_DomainExists = 6,
    TarvexUserDbError_AddDomainFailed = 7,
    TarvexUserDbError_SetDomainInfoFailed = 8,
    TarvexUserDbError_RemoveDomainFailed = 9,
    TarvexUserDbError_UserExists = 10,
    TarvexUserDbError_UserNotFound = 11,
    TarvexUserDbError_AddUserFailed = 12,
    TarvexUserDbError_RemoveUserFailed = 13,
    TarvexUserDbError_SetUserInfoFailed = 14,
    /* The table texts for 15, 16 and 18 to 20 end in a colon, but a detail given to SetLastError
       replaces the whole text; it is not appended. */
    TarvexUserDbError_InvalidDomainDescription = 15,
    TarvexUserDbError_InvalidDomainProperty = 16,
    /* Its text names the bounds, 0 < user type < 4, which match the three account types below. A
       fourth type means changing that text too. */
    TarvexUserDbError_InvalidUserType = 17,
    TarvexUserDbError_InvalidUserDescription = 18,
    TarvexUserDbError_InvalidUserProperty = 19,
    TarvexUserDbError_InvalidProperty = 20,
    TarvexUserDbError_NotAUser = 21,
    TarvexUserDbError_PasswordMismatch = 22,
    TarvexUserDbError_RegistrationExpired = 23,
    TarvexUserDbError_VerificationTypeNotFound = 24,
    TarvexUserDbError_WrongAccountType = 25,
    TarvexUserDbError_PasswordUnreadable = 26,
    TarvexUserDbError_VerifyPasswordMismatch = 27
};

/* Account types ("Type"). */
enum { TarvexUserType_User = 1, TarvexUserType_Alias = 2, TarvexUserType_Forward = 3 };

/* Validation types of TarvexUserDb_VerifyValue. */
enum {
    TarvexVerify_DomainName = 1,
    TarvexVerify_AccountName = 2,
    TarvexVerify_MailAddress = 3,
    TarvexVerify_IpAddress = 4,
    TarvexVerify_DomainList = 5,
    TarvexVerify_DomainListWildcards = 6
};

/* Applies to the whole process, not only to the calling thread. Other threads pick the new context
   up on their next call. */
TARVEXDB_API int TarvexDb_SetContext(const char* context);
/* defaultValue must be a real string even when the key is expected to exist; defaultUsed may be
   null. It receives 1 when the default was returned and 0 when a stored value was. */
TARVEXDB_API int TarvexDb_GetStringProperty(const char* section, const char* key, char* buffer, int* size, const char* defaultValue, int* defaultUsed);
TARVEXDB_API int TarvexDb_SetStringProperty(const char* section, const char* key, const char* value);
TARVEXDB_API int TarvexDb_GetIntegerProperty(const char* section, const char* key, int* result, int defaultValue, int* defaultUsed);
TARVEXDB_API int TarvexDb_SetIntegerProperty(const char* section, const char* key, int value);
TARVEXDB_API int TarvexDb_GetVersion(char* buffer, int* size);
TARVEXDB_API int TarvexDb_EnsureDatabaseValidity(void);
/* Must be called on the thread whose call failed, since each thread has its own last error. A
   successful export does not reset it through the wrapper, so look at it only after a failure. */
TARVEXDB_API int TarvexUserDb_GetError(int* code, char* buffer, int bufferSize);
TARVEXDB_API int TarvexUserDb_AddDomain(const char* domain, const char* description, int reserved);
TARVEXDB_API int TarvexUserDb_DeleteDomain(const char* domain);
TARVEXDB_API int TarvexUserDb_RenameDomain(const char* oldName, const char* newName);
TARVEXDB_API int TarvexUserDb_GetDomainInfo(const char* domain, const char* property, char* buffer, int* size);
TARVEXDB_API int TarvexUserDb_SetDomainInfo(const char* domain, const char* property, const char* value);
TARVEXDB_API int TarvexUserDb_EnumerateDomains(char* buffer, int* size);
TARVEXDB_API int TarvexUserDb_AddUserToDomain(const char* domain, const char* account, int type, const char* description, int reserved);
TARVEXDB_API int TarvexUserDb_RemoveUserFromDomain(const char* domain, const char* account);
TARVEXDB_API int TarvexUserDb_GetUserInfo(const char* domain, const char* account, int* type, const char* property, char* buffer, int* size);
TARVEXDB_API int TarvexUserDb_SetUserInfo(const char* domain, const char* account, const char* property, const char* value);
TARVEXDB_API int TarvexUserDb_EnumerateUsersInDomain(const char* domain, char* buffer, int* size);
TARVEXDB_API int TarvexUserDb_ValidateUser(const char* domain, const char* account, const char* password);
TARVEXDB_API int TarvexUserDb_VerifyUserPassword(const char* domain, const char* account, int verificationType, int* result, const char* password, const void* reserved1, const void* reserved2, const void* reserved3);
/* Every non-zero noExpiry counts as true. */
TARVEXDB_API int TarvexUserDb_RegisterIpAddress(const char* address, int noExpiry);
TARVEXDB_API int TarvexUserDb_UnregisterIpAddress(const char* address);
TARVEXDB_API int TarvexUserDb_IsIpAddressRegistered(const char* address, unsigned int maxAgeSeconds);
/* Returns 0 in every case, unlike its neighbours, so the result says nothing about success. */
TARVEXDB_API int TarvexUserDb_ExpireRegisteredIpAddresses(unsigned int maxAgeSeconds);
/* An empty path means no file: later updates and reads of statistics then return 0 until a path is
   set. */
TARVEXDB_API int TarvexDb_SetStatisticsFile(const char* path);
/* Adds by default: 5 on a missing key stores 5, and another 5 makes it 10. With the key "!hits"
   the value 5 sets hits to 5, whatever it was. */
TARVEXDB_API int TarvexDb_SetStatistics(const char* section, const char* key, int value);
/* section is ignored and the whole file is returned. size is only read, so it does not report the
   length needed. */
TARVEXDB_API int TarvexUserDb_GetStatsInfo(const char* section, char* buffer, int* size);
TARVEXDB_API int TarvexUserDb_VerifyValue(int type, const char* value, char* message, int messageSize, char* list, int* listSize);
TARVEXDB_API int TarvexUserDb_ExtractAddress(const char* input, char* address, int addressSize, char* rest, int restSize, char* message, int messageSize);

#ifdef __cplusplus
}
#endif

#endif
