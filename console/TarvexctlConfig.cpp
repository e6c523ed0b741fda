// `tarvexctl config`: reads and writes one configuration value of the
// server's key in the store: a string, or with --int a 32-bit integer.
// Section "" is the server key itself; others are its subkeys ("SmtpReceiver").
// A secret is never shown; "-" as its value reads it from standard input.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>

#include "console/TarvexctlCommands.h"
#include "util/KvString.h"

namespace tarvex::ctl {

namespace {

struct ConfigOptions {
    std::string section;
    std::string key;
    std::string value;
    bool integer = false;
};

std::string ValueName(const ConfigOptions& options) {
    return options.section.empty() ? options.key : options.section + "\\" + options.key;
}

// A section that begins with a backslash names the product key and its
// domains and accounts: their checks, and the rule that stored passwords are
// never shown, belong to the domain and user commands.
bool IsServerSection(const ConfigOptions& options) {
    if (options.section.empty() || options.section.front() != '\\') return true;
    Fail(fmt::format("The section '{}' is not one of the server's; use tarvexctl domain or tarvexctl user.",
                     options.section));
    return false;
}

// Settings that hold a secret: their value is written, never shown.  The
// store's names are case-insensitive, and so is this test.
bool IsSecret(const ConfigOptions& options) {
    return EqualsNoCase(options.section, "DnsResolution") && EqualsNoCase(options.key, "SmartHostPassword");
}

int GetValue(Context& context, const ConfigOptions& options) {
    if (!IsServerSection(options)) return kExitFailure;
    context.Operations();
    std::optional<std::string> value;
    if (options.integer) {
        if (auto number = GetIntegerProperty(options.section, options.key)) value = std::to_string(*number);
    } else {
        value = GetStringProperty(options.section, options.key);
    }
    if (!value) return Fail(fmt::format("{} is not set.", ValueName(options)));
    std::cout << (IsSecret(options) ? std::string("(set; a secret is not shown)") : *value) << '\n';
    return kExitOk;
}

int SetValue(Context& context, const ConfigOptions& options) {
    if (!IsServerSection(options)) return kExitFailure;
    // "-" as a secret reads it from standard input, so that it stays out of
    // the process list and the shell's history; other values stand as given.
    std::optional<std::string> value = IsSecret(options) ? ReadSecret(options.value) : options.value;
    if (!value) return Fail("No value on standard input.");
    context.Operations();
    bool written = false;
    if (options.integer) {
        // A registry DWORD: negative values and those up to 2^32 - 1 both fit.
        long long number = 0;
        const char* end = value->data() + value->size();
        auto [at, error] = std::from_chars(value->data(), end, number);
        if (error != std::errc() || at != end || number < INT32_MIN || number > UINT32_MAX) {
            return Fail(fmt::format("{} is not a 32-bit integer.",
                                    IsSecret(options) ? std::string("The value") : "'" + *value + "'"));
        }
        written =
            SetIntegerProperty(options.section, options.key, static_cast<int>(static_cast<uint32_t>(number)));
    } else {
        written = SetStringProperty(options.section, options.key, *value);
    }
    if (!written) return Fail(fmt::format("Cannot write {} in the store.", ValueName(options)));
    return kExitOk;
}

}  // namespace

void AddConfigCommands(CLI::App& app, Context& context) {
    auto options = std::make_shared<ConfigOptions>();
    CLI::App* config = app.add_subcommand("config",
                                          "Read and write configuration values (section \"\" is the "
                                          "server key)");
    config->require_subcommand(1);

    CLI::App* get = config->add_subcommand("get", "Print a value; exit 1 when it is not set");
    get->add_option("SECTION", options->section, "Section, e.g. SmtpReceiver")->required();
    get->add_option("KEY", options->key, "Key, e.g. SmtpHostName")->required();
    get->add_flag("--int", options->integer, "Read an integer value");
    get->callback(ActionOf(context, options, GetValue));

    CLI::App* set = config->add_subcommand("set", "Write a value");
    set->add_option("SECTION", options->section, "Section, e.g. SmtpReceiver")->required();
    set->add_option("KEY", options->key, "Key, e.g. SmtpHostPort")->required();
    set->add_option("VALUE", options->value,
                    "Value ('-' as a secret, DnsResolution SmartHostPassword, reads it from standard input)")
        ->required();
    set->add_flag("--int", options->integer, "Write an integer value");
    set->callback(ActionOf(context, options, SetValue));
}

}  // namespace tarvex::ctl
