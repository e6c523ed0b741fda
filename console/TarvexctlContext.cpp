// The shared state and output rules of tarvexctl's commands.  Passwords read
// or generated here are handed to the store and, when generated, printed
// once by the command; they are never written anywhere else.
#include "console/TarvexctlContext.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "console/FieldChecks.h"
#include "userdb/TarvexDb.h"
#include "util/KvDirectory.h"

namespace tarvex::ctl {

namespace {

// Holds what the commands share: the paths, the one action picked during parsing, and the
// operations object, which is built on first use. Failures and warnings go to standard error, so
// standard output carries only results, and Fail returns the failure exit code for a command to
// pass on. The field checks end in Passes, which prints the warning and turns it into a bool.
// ParentDirectory falls back to the directory itself when its parent cannot be resolved.
std::string ParentDirectory(const std::string& directory) {
    std::string parent, error;
    if (!KvDirectory::NormalisePath("../", parent, error, directory, true, false)) return directory;
    return parent;
}

}  // namespace

// The install root is computed from the member, as the parameter has been moved from by then.
// Members are initialised in declaration order, so programDirectory_ must be declared before
// installRoot_.
Context::Context(std::string programDirectory)
    : programDirectory_(std::move(programDirectory)), installRoot_(ParentDirectory(programDirectory_)) {}

Context::~Context() = default;

int Context::RunAction() {
    if (!action_) return kExitUsage;
    // The single place where exceptions of an action, such as the one from GeneratePassword,
    // become a message and an exit code.
    try {
        return action_();
    } catch (const std::exception& e) {
        return Fail(fmt::format("tarvexctl: {}", e.what()));
    }
}

std::string Context::RegistryPath() const {
    const char* path = std::getenv("TARVEX_REGISTRY");
    // A variable that is set but empty counts as not set.
    if (path && *path) return path;
    // Joined without a separator, so the install root has to end with '/'.
    return installRoot_ + "var/registry.db";
}

ConsoleOperations& Context::Operations() {
    if (!operations_) {
        // The context must be set before the next line, which reads the mailbox root from the
        // store.
        TarvexDb_SetContext("Tarvex-Smtp");
        MailboxDirectories mailboxes(ConsoleOperations::MailboxRootFromStore(programDirectory_));
        // The callback reads reuseDirectories_ when it is asked, so a flag set after this point
        // still counts. It holds `this`, so the Context must stay at its address.
        operations_ = std::make_unique<ConsoleOperations>(
            std::move(mailboxes), [this](const std::string&) { return reuseDirectories_; });
    }
    return *operations_;
}

void CommandLineUi::ShowMessage(const std::string& text) {
    std::cerr << text << '\n';
}

void CommandLineUi::ShowWarning(const std::string& text) {
    std::cerr << text << '\n';
}

int Fail(const ConsoleError& error) {
    return Fail(error.Format());
}

int Fail(std::string_view message) {
    std::cerr << message << '\n';
    return kExitFailure;
}

void Warn(std::string_view message) {
    std::cerr << "warning: " << message << '\n';
}

void PrintRows(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (row.size() > widths.size()) widths.resize(row.size(), 0);
        // The last cell of a row is not measured, as nothing follows it. Rows {"trusted",
        // "10.*.*.*"} and {"relay-list", "off", "zone"} give widths 10 and 3, and "trusted" gets
        // 10 - 7 + 2 = 5 spaces.
        for (std::size_t i = 0; i + 1 < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    // Trailing spaces, left when the last cells are empty, are trimmed from each row; the trimming
    // stops at the line end of the row before.
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            text += row[i];
            if (i + 1 < row.size()) text.append(widths[i] - row[i].size() + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        text.push_back('\n');
    }
    out << text;
}

std::optional<std::string> ReadSecret(const std::string& value) {
    // Only "-" reads from standard input; any other value is returned as given, even an empty one.
    if (value != "-") return value;
    std::string line;
    std::getline(std::cin, line);
    // Input with CR LF line ends would otherwise add an invisible character to the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Covers an empty line as well as the end of input.
    if (line.empty()) return std::nullopt;
    return line;
}

std::string GeneratePassword() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string password;
    // About 31 of 32 bytes pass the test below, so one round nearly always suffices; the loop
    // reads more if fewer than 16 did.
    while (password.size() < 16) {
        std::array<unsigned char, 32> bytes{};
        // Gives up instead of returning a short or predictable password.
        if (!random.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
            throw std::runtime_error("cannot read /dev/urandom");
        }
        for (unsigned char byte : bytes) {
            // 248 = 4 * 62: taking only bytes below it keeps every letter
            // equally likely.
            if (byte < 248 && password.size() < 16) password.push_back(kAlphabet[byte % kAlphabet.size()]);
        }
    }
    return password;
}

bool CheckIpAddress(const std::string& label, const std::string& value) {
    return Passes(CheckIpAddressField(label, value));
}

bool CheckDomainName(const std::string& label, const std::string& value) {
    std::string warning = CheckNotEmptyField(label, value);
    // The name is checked only if the value is not empty, so the user sees one message, not two.
    return Passes(warning.empty() ? CheckDomainNameField(label, value) : warning);
}

bool Passes(const std::string& warning) {
    if (!warning.empty()) Fail(warning);
    return warning.empty();
}

}  // namespace tarvex::ctl
