// Registry value writes through the SQLite registry store.
#include "util/KvRegistry.h"

KvRegistry::KvRegistry() : root_(tarvex::RegistryStore::Default()) {}

KvRegistry::KvRegistry(std::shared_ptr<tarvex::RegistryStore> root) : root_(std::move(root)) {}

// Every write is committed when it returns: nothing is left to flush.
KvRegistry::~KvRegistry() = default;

// Without trailing backslashes the later join adds exactly one, and a path of backslashes alone
// becomes empty, the root.
void KvRegistry::SetBaseKey(std::string_view path) {
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    baseKey_ = path;
}

std::string KvRegistry::BuildKeyPath(std::string_view subkey) const {
    std::string base = baseKey_;
    if (!subkey.empty() && subkey.front() == '\\') {
        base.clear();
        while (!subkey.empty() && subkey.front() == '\\') subkey.remove_prefix(1);
    }
    // Each leading ".." cuts one level off the base: base "SOFTWARE\Tarvex" with "..\Other" leaves
    // "SOFTWARE" and gives "SOFTWARE\Other". Going up past the root leaves the base empty.
    for (;;) {
        if (subkey.starts_with("..\\"))
            subkey.remove_prefix(3);
        else if (subkey == "..")
            subkey = {};
        else
            break;
        auto slash = base.rfind('\\');
        base.erase(slash == std::string::npos ? 0 : slash);
    }
    std::string key = base;
    if (!subkey.empty()) {
        key += '\\';
        key += subkey;
    }
    // An empty base makes the join above start with a backslash, which is dropped here.
    if (!key.empty() && key.front() == '\\') key.erase(0, 1);
    return key;
}

bool KvRegistry::SetString(std::string_view subkey, std::string_view valueName, std::string_view value) {
    try {
        // Set before the write, so after a failed write it holds the path that was tried.
        openKey_ = BuildKeyPath(subkey);
        root_->SetString(openKey_, valueName, value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
