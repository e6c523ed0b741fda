// What the command groups of tarvexctl share: the action chosen on the
// command line, the program's install tree, the console operations (made on
// first use, once the store's location is settled), and the output rules:
// failures on standard error with exit 1, results as aligned plain text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/ConsoleOperations.h"
#include "console/ConsoleUi.h"

namespace tarvex::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The console's messages on standard error; questions are answered no
// (the commands say with options what a console operator would answer).
class CommandLineUi : public ConsoleUi {
  public:
    void ShowMessage(const std::string& text) override;
    void ShowWarning(const std::string& text) override;
    bool AskYesNo(const std::string& question) override { return false; }
    bool AskOkCancel(const std::string& question) override { return false; }
    std::optional<std::string> AskPassword(const std::string& accounts) override { return std::nullopt; }
};

class Context {
  public:
    // `programDirectory`: the directory of tarvexctl, ending with '/'.
    explicit Context(std::string programDirectory);
    ~Context();

    // The parsed command's work; it runs after parsing, when --registry has
    // taken effect.
    void SetAction(std::function<int()> action) { action_ = std::move(action); }
    int RunAction();

    const std::string& ProgramDirectory() const { return programDirectory_; }
    // The parent of the program's directory, ending with '/'.
    const std::string& InstallRoot() const { return installRoot_; }
    // The store file: $TARVEX_REGISTRY, else <root>/var/registry.db.
    std::string RegistryPath() const;

    // Selects the server's context in the store on first use.
    ConsoleOperations& Operations();
    ConsoleUi& Ui() { return ui_; }
    // The answer to "Reuse it?" when a renamed domain's directory exists.
    void SetReuseDirectories(bool reuse) { reuseDirectories_ = reuse; }

  private:
    std::string programDirectory_;
    std::string installRoot_;
    std::function<int()> action_;
    std::unique_ptr<ConsoleOperations> operations_;
    CommandLineUi ui_;
    bool reuseDirectories_ = false;
};

// A subcommand callback that makes `run` the action, on the options that
// the parse fills in.
template <typename Options>
std::function<void()> ActionOf(Context& context, std::shared_ptr<Options> options,
                               int (*run)(Context&, const Options&)) {
    return [&context, options, run] {
        context.SetAction([&context, options, run] { return run(context, *options); });
    };
}
inline std::function<void()> ActionOf(Context& context, int (*run)(Context&)) {
    return [&context, run] { context.SetAction([&context, run] { return run(context); }); };
}

// Print the error ("error 6: ..." or the message) on standard error and
// return kExitFailure.
int Fail(const ConsoleError& error);
int Fail(std::string_view message);
void Warn(std::string_view message);

// Rows as columns padded to a common width; the last column is left as it
// is, so it may hold blanks (descriptions) and a script still splits the
// others at white space.
void PrintRows(std::ostream& out, const std::vector<std::vector<std::string>>& rows);

// A password option: "-" reads one line from standard input, so that the
// secret stays out of the process list.  nullopt when that line is empty.
std::optional<std::string> ReadSecret(const std::string& value);
// A fresh password of 16 letters and digits from /dev/urandom.
std::string GeneratePassword();

// The console's field checks (FieldChecks.h); a failure prints its
// warning and returns false.  CheckDomainName refuses an empty name too.
bool CheckIpAddress(const std::string& label, const std::string& value);
bool CheckDomainName(const std::string& label, const std::string& value);
// True for an empty warning; otherwise prints it.
bool Passes(const std::string& warning);

}  // namespace tarvex::ctl
