// What the installation writes for the server of this tree: "Path" (the
// server program beside tarvexctl), "Directory" (where the console starts
// it) and "Parameters" (its command line, empty: the server reads none),
// under the server key "Tarvex-Smtp", so that `tarvexctl server start` and
// the console can start it.
#include <fmt/format.h>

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
    return true;
}

}  // namespace tarvex::ctl
