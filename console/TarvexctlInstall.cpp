// What the installation writes for the server of this tree: "Path" (the
// server program beside tarvexctl), "Directory" (where the console starts
// it) and "Parameters" (its command line, empty: the server reads none),
// under the server key "Tarvex-Smtp", so that `tarvexctl server start` and
// the console can start it; and the same for the sibling servers
// "Tarvex-Imap" and "Tarvex-Pop3" when their program is in the tree.
#include <unistd.h>

#include <fmt/format.h>

#include "console/ServerControl.h"
#include "console/TarvexctlCommands.h"
#include "userdb/TarvexDb.h"

namespace tarvex::ctl {

bool WriteServerInstallation(const InitSettings& settings, std::string& error) {
    std::string directory = settings.programDirectory;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const struct {
        const char* name;
        std::string value;
    } values[] = {
        {"Path", settings.programDirectory + "Tarvex_Gui"},
        {"Directory", directory},
        {"Parameters", ""},
    };
    for (const auto& value : values) {
        if (!TarvexDb_SetStringProperty("", value.name, value.value.c_str())) {
            error = fmt::format("Cannot write the server's \"{}\" in the store.", value.name);
            return false;
        }
    }
    const std::string sibling = settings.programDirectory + "Tarvex_MailAccess";
    if (::access(sibling.c_str(), X_OK) != 0) return true;
    for (const auto& [name, parameters] :
         {std::pair{"Tarvex-Imap", "imap"}, std::pair{"Tarvex-Pop3", "pop3"}}) {
        if (!ServerControl(name).SetStartValues(sibling, directory, parameters)) {
            error = fmt::format("Cannot write the start values of {} in the store.", name);
            return false;
        }
    }
    return true;
}

}  // namespace tarvex::ctl
