// The machine's registry (HKEY_LOCAL_MACHINE) as one SQLite database file:
// a tree of keys with case-insensitive names ("SOFTWARE\Moxtrell\Tarvex"),
// each holding named REG_SZ or REG_DWORD values.  Names compare and sort
// ASCII-case-insensitively, as the Windows registry does; deleting a key
// deletes its subtree; every public operation is atomic on its own.
// Several processes share the file (WAL, busy time-out); each thread has its
// own connection with cached prepared statements.  Names and values are
// bound as SQL parameters, never formatted into SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

namespace detail {
class RegistryConnection;
}

class RegistryStore {
  public:
    // Longest key name (one path component) and value name, as on Windows.
    static constexpr std::size_t kMaxNameLength = 255;
    // Longest key path and longest REG_SZ value, in bytes.
    static constexpr std::size_t kMaxPathLength = 4096;
    static constexpr std::size_t kMaxValueLength = 16383;
    // Waiting for another process's write before giving up.
    static constexpr int kBusyTimeoutMs = 5000;

    enum class Type : int { String = 1, Dword = 4 };  // REG_SZ, REG_DWORD

    struct Value {
        Type type = Type::String;
        std::string text;    // Type::String
        uint32_t dword = 0;  // Type::Dword
    };
    struct NamedValue {
        std::string name;
        Value value;
    };

    // A database failure (cannot open, busy past the time-out, corrupt), or
    // a key path or name longer than the limits above.
    class Error : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
    };

    // Uses (and creates, mode 0600, with its parent directories) the
    // database file at `path`.  Connections open on first use per thread.
    explicit RegistryStore(std::string path);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // $TARVEX_REGISTRY when set, else <root>/var/registry.db.
    static std::string DefaultPath();
    // The process's store on DefaultPath(), made on first use.
    static std::shared_ptr<RegistryStore> Default();

    const std::string& Path() const { return path_; }

    // Key paths are '\'-separated; empty components are ignored, so "A\\B\"
    // is "A\B" and "" is the root, which always exists.
    static bool IsValidKeyPath(std::string_view key);
    static bool IsValidValueName(std::string_view name);

    bool KeyExists(std::string_view key);
    // The key's own name as it was created (its case), if it exists.
    std::optional<std::string> KeyName(std::string_view key);
    // Creates the key and every missing level; true when the key was new.
    bool CreateKey(std::string_view key);

    std::optional<Value> GetValue(std::string_view key, std::string_view name);
    // A REG_DWORD reads as its decimal text.
    std::optional<std::string> GetString(std::string_view key, std::string_view name);
    // A REG_SZ reads only when it is a whole decimal number that fits 32 bits.
    std::optional<uint32_t> GetDword(std::string_view key, std::string_view name);

    // Several values read in one statement per kBatch of them: one state of
    // the store, and one round of file locks instead of one per value.
    // Results are in the order of `refs`.
    struct ValueRef {
        std::string_view key;
        std::string_view name;
    };
    static constexpr std::size_t kBatch = 4;
    std::vector<std::optional<Value>> GetValues(std::span<const ValueRef> refs);
    // The conversions of GetString and GetDword, for values read together.
    static std::optional<std::string> AsString(const std::optional<Value>& value);
    static std::optional<uint32_t> AsDword(const std::optional<Value>& value);

    // Write a value, creating the key and its missing levels.  A value that
    // exists keeps its name's case and takes the new type and data.
    void SetValue(std::string_view key, std::string_view name, const Value& value);
    void SetString(std::string_view key, std::string_view name, std::string_view text);
    void SetDword(std::string_view key, std::string_view name, uint32_t dword);
    // Several values of one key in one transaction.
    void SetValues(std::string_view key, const std::vector<NamedValue>& values);

    // True when the value existed.
    bool DeleteValue(std::string_view key, std::string_view name);
    // Deletes the values for which `stale` answers true, in one transaction;
    // returns how many.
    template <class Pred>
    int DeleteValuesIf(std::string_view key, Pred stale);
    // Deletes the key with its subtree; true when it existed.  The root
    // cannot be deleted.
    bool DeleteTree(std::string_view key);

    // Names in the registry's order: ASCII-case-insensitive alphabetical.
    std::vector<std::string> SubkeyNames(std::string_view key);
    std::vector<std::string> ValueNames(std::string_view key);
    std::vector<NamedValue> Values(std::string_view key);

    // Copies every value of the tree at `from` into the same relative keys
    // under `to` (creating them), then deletes `from`; one transaction.
    // False (and nothing changed) when `from` does not exist.
    bool MoveTree(std::string_view from, std::string_view to);

    // A write transaction (BEGIN IMMEDIATE) on the calling thread's
    // connection: every store call of this thread until Commit() is part of
    // it.  Nested transactions join the outer one.  Not committed: rolled back.
    class Transaction {
      public:
        explicit Transaction(RegistryStore& store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void Commit();

      private:
        detail::RegistryConnection& connection_;
        bool done_ = false;
    };

    // A read transaction: this thread's calls until it ends see one state
    // of the store and take the file's locks once instead of per call.
    // Nested inside a Transaction it joins it; a Transaction inside it throws.
    class ReadSnapshot {
      public:
        explicit ReadSnapshot(RegistryStore& store);
        ~ReadSnapshot();
        ReadSnapshot(const ReadSnapshot&) = delete;
        ReadSnapshot& operator=(const ReadSnapshot&) = delete;

      private:
        detail::RegistryConnection& connection_;
    };

  private:
    friend class detail::RegistryConnection;
    detail::RegistryConnection& Connection();

    std::string path_;
    uint64_t id_;
};

template <class Pred>
int RegistryStore::DeleteValuesIf(std::string_view key, Pred stale) {
    Transaction transaction(*this);
    int deleted = 0;
    for (const auto& value : Values(key)) {
        if (stale(value) && DeleteValue(key, value.name)) ++deleted;
    }
    transaction.Commit();
    return deleted;
}

}  // namespace tarvex
