// Typed calls on the TarvexDb exports for the console programs: the library's
// two-call buffers and zero-separated lists become strings and vectors, and a
// failure is read back from the library's per-thread last error at once.
// Values are passed to the library as they are; it does every check.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// A failed console operation: the library's error (code and text) when the
// library refused, else code 0 and the console's own message.
struct ConsoleError {
    int code = 0;
    std::string text;
    // The operator answered a question of the operation with no.
    bool declined = false;

    // "error 6: The specified domain already exists.", or the console's text.
    std::string Format() const;
    // The calling thread's last library error.
    static ConsoleError FromLibrary();
    static ConsoleError Message(std::string text) { return {0, std::move(text)}; }
};

// A console's own failure text followed by the reason, when there is one:
// "An error occurred adding the account.\n\nerror 10: ...".
std::string WithReason(const std::string& text, const ConsoleError& error);

// Server-key property store; nullopt when the value is not set.
std::optional<std::string> GetStringProperty(const std::string& section, const std::string& key);
std::optional<int> GetIntegerProperty(const std::string& section, const std::string& key);
bool SetStringProperty(const std::string& section, const std::string& key, const std::string& value);
bool SetIntegerProperty(const std::string& section, const std::string& key, int value);

// Domains; nullopt on failure, with the library's last error set.
std::optional<std::vector<std::string>> EnumerateDomains();
std::optional<std::string> GetDomainProperty(const std::string& domain, const std::string& property);
bool SetDomainProperty(const std::string& domain, const std::string& property, const std::string& value);
// A domain exists when its "Description" can be read; otherwise the last
// error says why (4: not found, 20: not a domain name).
bool DomainExists(const std::string& domain);

// Accounts; `type` receives the account's type when it exists.
std::optional<std::vector<std::string>> EnumerateAccounts(const std::string& domain);
std::optional<std::string> GetAccountProperty(const std::string& domain, const std::string& account,
                                              const std::string& property, int* type = nullptr);
bool SetAccountProperty(const std::string& domain, const std::string& account, const std::string& property,
                        const std::string& value);

// One syntax check of the library (validation types 1 to 6); `message` is
// the check's text.
struct Verification {
    bool ok = false;
    std::string message;
};
Verification VerifyValue(int type, const std::string& value);

// Statistics entries "section:key:value" in file order.
std::optional<std::vector<std::string>> GetStatisticsEntries();

// Splits a buffer of the library's enumeration convention: items each
// followed by a zero byte, `total` bytes in all.
std::vector<std::string> SplitZeroList(const char* buffer, std::size_t total);

}  // namespace tarvex
