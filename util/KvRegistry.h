// Direct writes of registry values outside the property store: a base key
// path joined with relative subkey paths ("Tarvex-Smtp", "..\Other",
// "\SOFTWARE\Abs"), missing keys created on write.  The root key is the
// registry store (HKEY_LOCAL_MACHINE); paths come from the programs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/RegistryStore.h"

class KvRegistry {
  public:
    // The process's registry (RegistryStore::Default()) as the root key.
    KvRegistry();
    explicit KvRegistry(std::shared_ptr<tarvex::RegistryStore> root);
    virtual ~KvRegistry();
    KvRegistry(const KvRegistry&) = delete;
    KvRegistry& operator=(const KvRegistry&) = delete;

    // Kept without trailing backslashes.
    void SetBaseKey(std::string_view path);
    const std::string& GetBaseKey() const { return baseKey_; }

    // Writes `value` as REG_SZ under the key that `subkey` names, creating
    // the key and every missing level.  Returns whether it was written.
    bool SetString(std::string_view subkey, std::string_view valueName, std::string_view value);

    // The key path of `subkey` relative to the base: a leading '\' starts
    // from the root, each leading "..\" (or a bare "..") goes one level up.
    std::string BuildKeyPath(std::string_view subkey) const;

  private:
    std::shared_ptr<tarvex::RegistryStore> root_;
    std::string baseKey_;
    std::string openKey_;  // the key last written, for diagnostics
};
