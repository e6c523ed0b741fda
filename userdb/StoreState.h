// The library's one store state: the registry it uses, the context that
// selects the server key, the base directory of mailboxes and password
// files, and the rule that turns a section name into a registry key path.
// Made on the first call into the library (so a program may still set
// $TARVEX_REGISTRY in main), replaced whole by SetContext and by tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/RegistryStore.h"

namespace tarvex {

class StoreState {
  public:
    static constexpr std::string_view kDefaultContext = "Tarvex-Smtp";
    static constexpr std::string_view kCompanyKey = "SOFTWARE\\Moxtrell\\";
    static constexpr std::string_view kProductKey = "SOFTWARE\\Moxtrell\\Tarvex";
    static constexpr std::string_view kUsersKey = "SOFTWARE\\Moxtrell\\Tarvex\\Users";

    struct Snapshot {
        std::shared_ptr<RegistryStore> store;
        std::string context;
        std::string serverKey;
        std::string baseDir;

        // The section-to-key rule: "" is the server key, "\." the product
        // key, "\name" the key "name" under "Users" ("\" alone is "Users"),
        // anything else a subkey of the server key.
        std::string KeyOfSection(std::string_view section) const;
    };

    // The current state of the process.  The reference stays valid until
    // the calling thread asks again after a SetContext or ResetForTests.
    static const Snapshot& Current();
    static RegistryStore& Store() { return *Current().store; }

    static void SetContext(std::string_view context);

    // Points the library at another registry file and base directory (an
    // empty one is found as at start: "BaseDir" of "Main", else the install
    // root), with the default context.  Not exported: for tests.
    static void ResetForTests(const std::string& registryPath, const std::string& baseDir);
};

}  // namespace tarvex
