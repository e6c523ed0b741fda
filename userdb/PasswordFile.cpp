// Builds and writes the per-domain password file.
#include "userdb/PasswordFile.h"

#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "userdb/DomainDb.h"
#include "userdb/MailPaths.h"
#include "userdb/PropertyNames.h"
#include "userdb/TarvexDb.h"

namespace tarvex {

bool PasswordFile::IsWritable(std::string_view password) {
    return password.find_first_of("\r\n") == std::string_view::npos;
}

std::string PasswordFile::Content(const StoreState::Snapshot& state, std::string_view domain) {
    RegistryStore& store = *state.store;
    DomainDb domains(state);
    const std::string domainKey = domains.KeyOf(domain);
    std::string content;
    for (const auto& account : store.SubkeyNames(domainKey)) {
        const std::string key = domainKey + '\\' + account;
        if (!store.GetValue(key, property::kDescription)) continue;
        auto type = store.GetDword(key, property::kType);
        if (!type || *type != TarvexUserType_User) continue;
        auto password = store.GetString(key, property::kPassword);
        // A line break in a password would forge lines for other accounts.
        if (!password || !IsWritable(*password)) continue;
        content += account;
        content += '\t';
        content += *password;
        content += "\r\n";
    }
    return content;
}

bool PasswordFile::Rewrite(const StoreState::Snapshot& state, std::string_view domain) {
    // The write lock on the store makes concurrent rewriters take turns,
    // each reading the store after the others' changes: the last file
    // written is never older than the last change.
    RegistryStore::Transaction transaction(*state.store);
    auto name = DomainDb(state).StoredName(domain);
    auto directory = MailPaths::DomainDirectory(state.baseDir, name ? *name : domain);
    auto path = MailPaths::PasswordFile(state.baseDir, name ? *name : domain);
    if (!directory || !path) return false;
    if (MakeDirectories(*directory, 0700) != 0) return false;
    if (AtomicFile::Write(*path, Content(state, domain), 0600) != 0) return false;
    transaction.Commit();
    return true;
}

}  // namespace tarvex
