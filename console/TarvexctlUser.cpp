// `tarvexctl user`: lists, adds and deletes the accounts of a domain and
// reads and writes their properties, as the console's accounts page does.
// Stored passwords are never printed; a new one is printed once when made.
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "console/TarvexctlCommands.h"
#include "userdb/TarvexDb.h"

namespace tarvex::ctl {

namespace {

// Each user subcommand fills this one option set and runs one handler, which gets its exit code
// from the outcome. Every handler calls context.Operations() before it touches an account, and
// some need only that call and drop its result. Adding and deleting go through the operations
// object, which fills a ConsoleError; listing, get and set use the account functions directly and
// take the error from the library. Passwords pass through ReadSecret or GeneratePassword, and the
// only one ever printed is a generated one.
struct UserOptions {
    std::string domain;
    std::string name;
    std::string description;
    std::string password;
    std::string aliasTo;
    std::string forwardTo;
    std::string property;
    std::string value;
};

// An unexpected type gets a word too, so one odd account does not end a whole listing.
const char* TypeName(int type) {
    switch (type) {
        case TarvexUserType_User:
            return "user";
        case TarvexUserType_Alias:
            return "alias";
        case TarvexUserType_Forward:
            return "forward";
        default:
            return "unknown";
    }
}

int ListUsers(Context& context, const UserOptions& options) {
    context.Operations();
    // Checked before the accounts are read, so an unknown domain ends as an error and not as a
    // listing.
    if (!DomainExists(options.domain)) return Fail(ConsoleError::FromLibrary());
    auto accounts = EnumerateAccounts(options.domain);
    if (!accounts) return Fail(ConsoleError::FromLibrary());
    std::vector<std::vector<std::string>> rows;
    for (const auto& account : *accounts) {
        // Gives the type a defined value even when the read below fails to set it.
        int type = 0;
        // One read serves two columns: the description is the result, and the account type comes
        // back through the last argument. A missing description becomes an empty column and does
        // not stop the list.
        std::string description =
            GetAccountProperty(options.domain, account, "Description", &type).value_or("");
        std::string target = "-";
        // Only aliases and forwards have a target, each under its own property; other accounts,
        // and a target that cannot be read, show "-".
        if (type == TarvexUserType_Alias || type == TarvexUserType_Forward) {
            const char* property = type == TarvexUserType_Alias ? "AliasTo" : "ForwardTo";
            target = GetAccountProperty(options.domain, account, property).value_or("-");
        }
        rows.push_back({account, TypeName(type), target, description});
    }
    PrintRows(std::cout, rows);
    return kExitOk;
}

int AddUser(Context& context, const UserOptions& options) {
    ConsoleOperations& operations = context.Operations();
    // Applies to all three kinds of account: adding "sales" without a description stores "sales"
    // as its description.
    std::string description = options.description.empty() ? options.name : options.description;
    ConsoleError error;
    bool added = false;
    // The kind follows from which target is filled in, and a user account is what remains when
    // neither is. The parser refuses both targets together, so the order of the tests decides
    // nothing there.
    if (!options.aliasTo.empty()) {
        added = operations.AddAliasAccount(options.domain, options.name, description, options.aliasTo, error);
    } else if (!options.forwardTo.empty()) {
        added =
            operations.AddForwardAccount(options.domain, options.name, description, options.forwardTo, error);
    } else {
        // An empty --password counts as none given, so it also leads to a generated one.
        bool generated = options.password.empty();
        std::optional<std::string> password = generated ? GeneratePassword() : ReadSecret(options.password);
        if (!password) return Fail("The password cannot be empty.");
        added = operations.AddUserAccount(options.domain, options.name, description, *password, error);
        // Printed only after the account exists, so a failed add shows no password that is of no
        // use. This is the one chance to note it, since get refuses to show it; a password the
        // caller supplied is not echoed.
        if (added && generated) {
            std::cout << fmt::format("Password of {}@{}: {}\n", options.name, options.domain, *password);
        }
    }
    return added ? kExitOk : Fail(error);
}

int DeleteUser(Context& context, const UserOptions& options) {
    ConsoleError error;
    if (!context.Operations().RemoveAccount(options.domain, options.name, error)) return Fail(error);
    return kExitOk;
}

int GetProperty(Context& context, const UserOptions& options) {
    context.Operations();
    // Refused before anything is read, and in any spelling: "PASSWORD" is turned away just like
    // "Password".
    if (EqualsNoCase(options.property, "Password")) return Fail("The stored password is not shown.");
    int type = 0;
    bool isType = EqualsNoCase(options.property, "Type");
    // "Type" is an integer; any readable property tells it.
    auto value =
        GetAccountProperty(options.domain, options.name, isType ? "Description" : options.property, &type);
    if (!value) return Fail(ConsoleError::FromLibrary());
    // Type comes out as its number, whereas list prints the word for it.
    std::cout << (isType ? std::to_string(type) : *value) << '\n';
    return kExitOk;
}

int SetProperty(Context& context, const UserOptions& options) {
    context.Operations();
    bool isPassword = EqualsNoCase(options.property, "Password");
    // Only a password goes through ReadSecret. For any other property the value is taken as typed,
    // so "-" as a Description stores a single dash.
    std::optional<std::string> value = isPassword ? ReadSecret(options.value) : options.value;
    // As the console: an empty password is never stored, since it would let
    // an empty login in.
    if (!value || (isPassword && value->empty())) return Fail("The password cannot be empty.");
    // An empty value gets this far for every property except the password, so a Description can be
    // set to nothing.
    if (!SetAccountProperty(options.domain, options.name, options.property, *value)) {
        return Fail(ConsoleError::FromLibrary());
    }
    return kExitOk;
}

}  // namespace

void AddUserCommands(CLI::App& app, Context& context) {
    // One set is enough for all the subcommands, because only one of them runs per call. CLI11
    // writes into it during parsing, so it has to outlive this function.
    auto options = std::make_shared<UserOptions>();
    CLI::App* user = app.add_subcommand("user", "List, add and delete the accounts of a domain");
    user->require_subcommand(1);
    // CLI11 fills positional arguments in the order they are added, so DOMAIN must stay before
    // NAME, and PROPERTY and VALUE must be added after this call. The lambda holds a reference to
    // a local variable and may only be used inside this function.
    auto names = [&options](CLI::App* command) {
        command->add_option("DOMAIN", options->domain, "Domain name")->required();
        command->add_option("NAME", options->name, "Account name")->required();
    };

    CLI::App* list = user->add_subcommand("list",
                                          "One line per account: name, type, alias or forward target, "
                                          "description");
    list->add_option("DOMAIN", options->domain, "Domain name")->required();
    list->callback(ActionOf(context, options, ListUsers));

    CLI::App* add = user->add_subcommand(
        "add", "Add a user (with --password), an alias (--alias-to) or a forward (--forward-to)");
    names(add);
    CLI::Option* password = add->add_option(
        "--password", options->password,
        "The user's password ('-' reads it from standard input; default: a new one, printed once)");
    CLI::Option* alias = add->add_option("--alias-to", options->aliasTo,
                                         "Make an alias of this account of the "
                                         "domain");
    CLI::Option* forward =
        add->add_option("--forward-to", options->forwardTo, "Make a forward to this address");
    // An exclusion works in both directions in CLI11, so these two lines cover all three pairs.
    password->excludes(alias, forward);
    alias->excludes(forward);
    add->add_option("--description", options->description, "Description (default: the name)");
    add->callback(ActionOf(context, options, AddUser));

    CLI::App* remove = user->add_subcommand("delete", "Delete an account (its mailbox stays on disk)");
    names(remove);
    remove->callback(ActionOf(context, options, DeleteUser));

    CLI::App* get = user->add_subcommand("get",
                                         "Print an account property (Description, Type, AliasTo, "
                                         "ForwardTo, ...)");
    names(get);
    get->add_option("PROPERTY", options->property, "Property name")->required();
    get->callback(ActionOf(context, options, GetProperty));

    CLI::App* set =
        user->add_subcommand("set", "Set an account property ('-' as a Password reads standard input)");
    names(set);
    set->add_option("PROPERTY", options->property, "Property name")->required();
    set->add_option("VALUE", options->value, "Value")->required();
    set->callback(ActionOf(context, options, SetProperty));
}

}  // namespace tarvex::ctl
