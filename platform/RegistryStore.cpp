// The registry on SQLite.  Schema (user_version 1):
//   reg_key(fold PRIMARY KEY, parent, name): one row per key; `fold` is the
//     full path with ASCII letters upper-cased, `parent` the parent's fold
//     (NULL for the root, whose fold is ''), `name` the last component as
//     created.
//   reg_value(key, fold, name, type, data), PRIMARY KEY(key, fold): `key` is
//     the owning key's fold, `fold` the upper-cased value name; `data` is
//     TEXT for REG_SZ (1) and INTEGER 0..2^32-1 for REG_DWORD (4).
// Lookups bind folds, so a read is one primary-key probe, and ordering by
// fold gives the registry's case-insensitive order.  A subtree is the range
// [fold + '\', fold + ']') since ']' follows '\' in ASCII.
#include "platform/RegistryStore.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/Directories.h"
#include "platform/InstallRoot.h"

namespace tarvex {
namespace {

// Keeps registry keys and values in one SQLite file that many threads and processes may share. A
// public call checks and folds its path and names, fetches this thread's connection for the store,
// and runs cached statements on it; failures surface as RegistryStore::Error. Connections live in
// a thread-local cache keyed by store id and fork generation, so they need no lock of their own.
// Transactions and read snapshots nest through a depth count on the connection, and only the
// outermost one issues BEGIN and COMMIT. Changes that touch several rows run inside such a
// transaction, so they take effect together.
constexpr uint32_t kSchemaVersion = 1;

// Run by the first connection that finds an older user_version, inside a write transaction. The
// version set at the end must equal kSchemaVersion: were it lower, each new connection would take
// the write lock and run the schema again. The data column has no declared type, so SQLite stores
// text and integers as bound, without converting one to the other.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_key(
  fold TEXT PRIMARY KEY NOT NULL,
  parent TEXT,
  name TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS reg_key_parent ON reg_key(parent, fold);
CREATE TABLE IF NOT EXISTS reg_value(
  key TEXT NOT NULL,
  fold TEXT NOT NULL,
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data,
  PRIMARY KEY(key, fold)
) WITHOUT ROWID;
INSERT OR IGNORE INTO reg_key(fold, parent, name) VALUES('', NULL, '');
PRAGMA user_version = 1;
)sql";

// These are indexes into kSql and into each connection's statement cache, so the order here must
// be the order of the texts in kSql.
enum Statement : int {
    kKeyName,
    kInsertKey,
    kGetValue,
    kGetValues,
    kUpsertValueIfKey,
    kDeleteValue,
    kDeleteValueTree,
    kDeleteKeyTree,
    kSubkeys,
    kValues,
    kKeysBelow,
    kValuesOfTree,
    kBegin,
    kBeginRead,
    kCommit,
    kRollback,
    kStatementCount
};

// One text per Statement, in the same order. The tree statements name the key itself apart from
// the range below it, because other keys sort in between: "AB" comes after "A" but before "A\", so
// one range starting at "A" would take in "AB" too.
constexpr std::array<const char*, kStatementCount> kSql = {
    "SELECT name FROM reg_key WHERE fold = ?1",
    "INSERT OR IGNORE INTO reg_key(fold, parent, name) VALUES(?1, ?2, ?3)",
    "SELECT type, data FROM reg_value WHERE key = ?1 AND fold = ?2",
    // RegistryStore::kBatch primary-key probes, each row tagged with its
    // slot.  (An OR of the probes would build a temporary table per call.)
    "SELECT 0, type, data FROM reg_value WHERE key = ?1 AND fold = ?2"
    " UNION ALL SELECT 1, type, data FROM reg_value WHERE key = ?3 AND fold = ?4"
    " UNION ALL SELECT 2, type, data FROM reg_value WHERE key = ?5 AND fold = ?6"
    " UNION ALL SELECT 3, type, data FROM reg_value WHERE key = ?7 AND fold = ?8",
    // The key's existence and the write in one statement: the fast path of
    // a write to a key that is there.
    "INSERT INTO reg_value(key, fold, name, type, data) SELECT ?1, ?2, ?3, ?4, ?5"
    " WHERE EXISTS (SELECT 1 FROM reg_key WHERE fold = ?1)"
    " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM reg_value WHERE key = ?1 AND fold = ?2",
    "DELETE FROM reg_value WHERE key = ?1 OR (key >= ?2 AND key < ?3)",
    "DELETE FROM reg_key WHERE fold = ?1 OR (fold >= ?2 AND fold < ?3)",
    "SELECT name FROM reg_key WHERE parent = ?1 ORDER BY fold",
    "SELECT name, type, data FROM reg_value WHERE key = ?1 ORDER BY fold",
    "SELECT fold, parent, name FROM reg_key WHERE fold >= ?1 AND fold < ?2 ORDER BY fold",
    "SELECT key, fold, name, type, data FROM reg_value WHERE key = ?1 OR (key >= ?2 AND key < ?3)",
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
};

// Ids are handed out once and not reused, so a cached connection of a destroyed store cannot be
// taken for that of a later store, as could happen with an address.
std::atomic<uint64_t> nextStoreId{1};
// Bumped in a forked child: connections inherited across fork() must not
// be used (or closed) there.
std::atomic<uint64_t> forkGeneration{0};
// The fork handler is process-wide and cannot be removed, so it is registered once however many
// stores are made.
std::once_flag atForkOnce;

std::mutex liveStoresMutex;
// Callers hold liveStoresMutex. The set is built on first use, inside a store's constructor, so it
// is complete before the static store in Default() is, and at exit it is destroyed after that
// store, whose destructor still erases from it.
std::unordered_set<uint64_t>& LiveStores() {
    static std::unordered_set<uint64_t> stores;
    return stores;
}

// Leaves bytes outside a to z alone and ignores the locale, so a fold has the length of its text
// and does not change between machines. MoveTree cuts folds by length and relies on this.
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string Fold(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperAscii(c);
    return out;
}

// A key path split into its components, with its canonical spelling and fold.
struct KeyRef {
    std::vector<std::string> parts;
    std::string path;  // components joined with '\', as given
    std::string fold;

    // Bounds of the subtree below this key: [Lower(), Upper()).
    std::string Lower() const { return fold + '\\'; }
    std::string Upper() const { return fold + ']'; }
};

// Writers use this rather than FoldKey because they need each level's spelling as well as the
// fold. Both must give the same fold for the same path, or a key that was written would not be
// found by reads.
KeyRef ParseKey(std::string_view key) {
    if (key.size() > RegistryStore::kMaxPathLength) throw RegistryStore::Error("registry key path too long");
    KeyRef ref;
    size_t start = 0;
    // The bound includes key.size() so that the last component, which no separator follows, is
    // still handled; start then becomes size + 1 and ends the loop.
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string_view::npos) end = key.size();
        std::string_view part = key.substr(start, end - start);
        // Empty components are dropped, so "\A\\B\" and "A\B" name the same key, and a path made
        // only of separators names the root, with no parts.
        if (!part.empty()) {
            if (part.size() > RegistryStore::kMaxNameLength)
                throw RegistryStore::Error("registry key path too long");
            if (!ref.path.empty()) ref.path += '\\';
            ref.path += part;
            ref.parts.emplace_back(part);
        }
        start = end + 1;
    }
    ref.fold = Fold(ref.path);
    return ref;
}

// The fold of a key path alone, in one pass: what every read binds.
std::string FoldKey(std::string_view key) {
    if (key.size() > RegistryStore::kMaxPathLength) throw RegistryStore::Error("registry key path too long");
    std::string fold;
    fold.reserve(key.size());
    size_t partLength = 0;
    for (char c : key) {
        if (c == '\\') {
            partLength = 0;
            continue;
        }
        if (++partLength > RegistryStore::kMaxNameLength)
            throw RegistryStore::Error("registry key path too long");
        // The separator is written only when the next component's first character arrives, so
        // leading, doubled and trailing separators leave no trace: "\a\\b\" gives "A\B", as in
        // ParseKey.
        if (partLength == 1 && !fold.empty()) fold += '\\';
        fold += UpperAscii(c);
    }
    return fold;
}

// Checks the length before folding, so readers and writers reject the same names.
std::string FoldValueName(std::string_view name) {
    if (!RegistryStore::IsValidValueName(name)) throw RegistryStore::Error("registry value name too long");
    return Fold(name);
}

// Reads a decimal number with an optional sign that fits 32 bits, signed or unsigned; the whole
// text must be used, so "12x", " 12" and a lone sign give nullopt.
std::optional<uint32_t> ParseDword(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Negative numbers down to -2147483648 are taken as their two's complement pattern: "-1" gives
    // 4294967295 and "-2147483648" gives 2147483648.
    if (negative) {
        if (value > 0x80000000ull) return std::nullopt;
        return static_cast<uint32_t>(-static_cast<int64_t>(value));
    }
    if (value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

namespace detail {

// Before SQLite's first use: no memory statistics, whose one process-wide
// mutex every allocation of every connection would take.
void ConfigureSqliteOnce() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// One SQLite connection of one thread, with its prepared statements.
class RegistryConnection {
  public:
    explicit RegistryConnection(const std::string& path) {
        // SQLite gives the -wal and -shm files the mode of the database.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // O_EXCL makes the open succeed only when the file is new, so an existing database keeps
        // its mode. A failure here is not reported; if the path cannot be used, the SQLite open
        // below says so.
        if (fd >= 0) ::close(fd);
        // Must come before the open, since sqlite3_config is refused once the library has been
        // initialised.
        ConfigureSqliteOnce();
        int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        // SQLite usually hands back a handle even when the open fails; it carries the message and
        // must still be closed. It is null only when no handle could be allocated, hence the
        // fallback to sqlite3_errstr.
        if (rc != SQLITE_OK) {
            std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close(db_);
            throw RegistryStore::Error(fmt::format("cannot open registry {}: {}", path, message));
        }
        sqlite3_busy_timeout(db_, RegistryStore::kBusyTimeoutMs);
        sqlite3_extended_result_codes(db_, 1);
        // A constructor that throws does not get its destructor run, so the handle is closed here
        // before the error goes on.
        try {
            EnsureWal();
            // WAL with NORMAL survives any process crash; like the Windows
            // registry's lazy flush, a power loss may take the last commits.
            Exec("PRAGMA synchronous = NORMAL");
            // The version is read once without a lock, which is all a ready database costs, and
            // again under the write lock, since another process may have created the schema while
            // this one waited.
            if (UserVersion() < kSchemaVersion) {
                Exec("BEGIN IMMEDIATE");
                if (UserVersion() < kSchemaVersion) Exec(kSchema);
                Exec("COMMIT");
            }
        } catch (...) {
            Close();
            throw;
        }
    }
    ~RegistryConnection() { Close(); }
    RegistryConnection(const RegistryConnection&) = delete;
    RegistryConnection& operator=(const RegistryConnection&) = delete;

    // A cached statement in use: reset and unbound when the scope ends.
    // Bound text must outlive the scope (it is bound without a copy).
    class Stmt {
      public:
        Stmt(RegistryConnection& connection, sqlite3_stmt* stmt) : connection_(connection), stmt_(stmt) {}
        // The reset ends the statement's read even when the caller stopped at the first row, as
        // KeyName does; otherwise it would hold its snapshot open. Clearing the bindings drops the
        // pointers to the caller's text before that text goes away.
        ~Stmt() {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
        Stmt(const Stmt&) = delete;
        Stmt& operator=(const Stmt&) = delete;

        Stmt& Bind(int index, std::string_view text) {
            // A default string_view has a null pointer, which SQLite would bind as NULL, and NULL
            // equals nothing in a comparison. A non-null pointer with length 0 binds empty text
            // instead.
            const char* data = text.data() ? text.data() : "";
            Check(sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_STATIC));
            return *this;
        }
        Stmt& Bind(int index, int64_t value) {
            Check(sqlite3_bind_int64(stmt_, index, value));
            return *this;
        }
        Stmt& BindNull(int index) {
            Check(sqlite3_bind_null(stmt_, index));
            return *this;
        }
        // True for a row, false when done; throws on an error.
        bool Step() {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            connection_.Fail(rc);
        }
        void Run() {
            while (Step()) {
            }
        }
        std::string Text(int column) const {
            // The text must be fetched before its byte count, since the fetch may convert the
            // column. Taking the length from SQLite keeps NUL bytes inside a value; a NULL column
            // becomes an empty string.
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
            return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                        : std::string();
        }
        int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
        bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
        // A value from the columns (type, data) starting at `column`.
        RegistryStore::Value ValueAt(int column) const {
            RegistryStore::Value value;
            // Any type other than Dword is read as text and leaves value.type at its default.
            if (Int(column) == static_cast<int>(RegistryStore::Type::Dword)) {
                value.type = RegistryStore::Type::Dword;
                value.dword = static_cast<uint32_t>(Int(column + 1));
            } else {
                value.text = Text(column + 1);
            }
            return value;
        }

      private:
        void Check(int rc) {
            if (rc != SQLITE_OK) connection_.Fail(rc);
        }
        RegistryConnection& connection_;
        sqlite3_stmt* stmt_;
    };

    // Prepares a statement on first use and keeps it for the life of the connection. Each
    // Statement has one prepared object, so two Stmt scopes of the same kind must not overlap on a
    // connection: the second would disturb the first one's bindings and rows.
    Stmt Use(Statement which) {
        sqlite3_stmt*& stmt = statements_[which];
        if (!stmt) {
            int rc = sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK) Fail(rc);
        }
        return Stmt(*this, stmt);
    }

    // Only the outermost call starts a transaction. A write begins with BEGIN IMMEDIATE, which
    // takes the write lock at once, where the busy timeout can wait for it. A read inside a write
    // simply joins it. If BEGIN fails, depth_ stays 0 and nothing has to be undone.
    void Begin(bool write) {
        if (depth_ == 0) {
            Use(write ? kBegin : kBeginRead).Run();
            failed_ = false;
            writing_ = write;
        } else if (write && !writing_) {
            // The upgrade of a read snapshot may fail without waiting.
            throw RegistryStore::Error("registry write inside a read snapshot");
        }
        ++depth_;
    }
    // One level that ends without commit marks the whole transaction failed, since SQLite has only
    // one open here. The outermost End then rolls back, and throws if its own caller asked for a
    // commit, so that the caller does not believe its writes were kept.
    void End(bool commit) {
        if (!commit) failed_ = true;
        // The depth drops before anything that can throw, so after a failed commit the connection
        // is ready for a new outermost Begin.
        if (--depth_ > 0) return;
        if (failed_) {
            RollbackQuietly();
            if (commit) throw RegistryStore::Error("registry transaction rolled back");
            return;
        }
        // A COMMIT that fails may leave the transaction open; without the rollback the next BEGIN
        // on this cached connection would fail.
        try {
            Use(kCommit).Run();
        } catch (...) {
            RollbackQuietly();
            throw;
        }
    }

    // Writes outside a Transaction run on their own; inside a read snapshot
    // they could not wait for other writers.
    void CheckWritable() {
        if (depth_ > 0 && !writing_) throw RegistryStore::Error("registry write inside a read snapshot");
    }

    [[noreturn]] void Fail(int rc) {
        throw RegistryStore::Error(fmt::format("registry: {} ({})", sqlite3_errmsg(db_), rc));
    }

    int64_t Changes() const { return sqlite3_changes64(db_); }

  private:
    void Exec(const char* sql) {
        char* error = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
        if (rc != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errstr(rc);
            sqlite3_free(error);
            throw RegistryStore::Error(fmt::format("registry: {} ({})", message, sql));
        }
    }
    // The first row's first column of a one-off statement, as text; the
    // SQLite result code goes to `rc`.
    std::string QueryText(const char* sql, int& rc) {
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        if (rc != SQLITE_OK) return {};
        // A statement that yields no row leaves SQLITE_DONE in rc, not SQLITE_OK, so callers that
        // test rc treat a missing answer as a failure.
        rc = sqlite3_step(stmt);
        std::string text;
        if (rc == SQLITE_ROW) {
            auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            text = p ? p : "";
            rc = SQLITE_OK;
        }
        sqlite3_finalize(stmt);
        return text;
    }
    uint32_t UserVersion() {
        int rc = SQLITE_OK;
        std::string version = QueryText("PRAGMA user_version", rc);
        if (rc != SQLITE_OK) Fail(rc);
        return static_cast<uint32_t>(std::strtoul(version.c_str(), nullptr, 10));
    }
    // WAL is a property of the file, set once by whichever connection comes
    // first.  The switch needs the file to itself and SQLite does not wait
    // for that with the busy handler, so racing first connections retry.
    void EnsureWal() {
        int rc = SQLITE_OK;
        // The common case: a file already in WAL mode needs no switch and so no exclusive access.
        if (QueryText("PRAGMA journal_mode", rc) == "wal") return;
        for (int waitedMs = 0;; waitedMs += 2) {
            std::string mode = QueryText("PRAGMA journal_mode = WAL", rc);
            if (rc == SQLITE_OK) {
                // A read-only file stays as it is; readers can still read it.
                if (mode != "wal" && sqlite3_db_readonly(db_, "main") != 1)
                    throw RegistryStore::Error("registry: cannot switch to WAL mode");
                return;
            }
            // Extended result codes are on, so the low byte is compared: SQLITE_BUSY_SNAPSHOT is
            // 517, and 517 & 0xFF is 5, SQLITE_BUSY. Other errors throw at once; busy ones throw
            // when the counted sleeps of 2 ms add up to kBusyTimeoutMs.
            if ((rc & 0xFF) != SQLITE_BUSY || waitedMs >= RegistryStore::kBusyTimeoutMs) Fail(rc);
            ::usleep(2000);
        }
    }
    void RollbackQuietly() noexcept {
        // Autocommit is on when no transaction is open, for instance because SQLite already rolled
        // it back after a severe error; a ROLLBACK would then only fail.
        if (sqlite3_get_autocommit(db_)) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Close() noexcept {
        // The statements go first, because sqlite3_close refuses to close a connection that still
        // has unfinalized ones.
        for (auto*& stmt : statements_) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        sqlite3_close(db_);
        db_ = nullptr;
    }

    sqlite3* db_ = nullptr;
    std::array<sqlite3_stmt*, kStatementCount> statements_{};
    // The number of open Transaction and ReadSnapshot scopes on this connection. failed_ and
    // writing_ describe the outermost one and are set afresh when it begins.
    int depth_ = 0;
    bool failed_ = false;
    bool writing_ = false;
};

}  // namespace detail

namespace {

using Connection = detail::RegistryConnection;

// A connection is used only while both its store id and its fork generation match, see
// RegistryStore::Connection.
struct CachedConnection {
    uint64_t storeId;
    uint64_t generation;
    std::unique_ptr<Connection> connection;
};

struct ConnectionCache {
    std::vector<CachedConnection> entries;
    ~ConnectionCache() {
        // Connections inherited across fork() belong to the parent.
        uint64_t generation = forkGeneration.load();
        // Runs at thread exit. Releasing the pointer gives the object up without its destructor,
        // so the child does not close the parent's SQLite handle; connections of this process are
        // closed as the vector goes.
        for (auto& entry : entries) {
            if (entry.generation != generation) (void)entry.connection.release();
        }
    }
};

thread_local ConnectionCache connectionCache;

// Inserts a row for each level from the top down and leaves existing rows, with their spelling, as
// they are. For "Soft\App" it inserts fold "SOFT" named "Soft", then fold "SOFT\APP" with parent
// "SOFT" named "App". The caller holds a transaction, so no key is seen without its parents.
void CreateLevels(Connection& connection, const KeyRef& ref, bool* created) {
    std::string fold, parent, name;
    bool last = false;
    for (size_t i = 0; i < ref.parts.size(); ++i) {
        parent = fold;
        if (i > 0) fold += '\\';
        fold += Fold(ref.parts[i]);
        name = std::string(ref.parts[i]);
        auto stmt = connection.Use(kInsertKey);
        stmt.Bind(1, fold).Bind(2, parent).Bind(3, name).Run();
        // An ignored insert changes no rows. Each round overwrites the result, so in the end it
        // tells about the last level only, not about parents made on the way.
        last = connection.Changes() > 0;
    }
    if (created) *created = last;
}

// False means that the key does not exist and nothing was written. When the value exists, its type
// and data are replaced but its name keeps the spelling of the first write.
bool UpsertIfKey(Connection& connection, const std::string& keyFold, const std::string& nameFold,
                 std::string_view name, const RegistryStore::Value& value) {
    auto stmt = connection.Use(kUpsertValueIfKey);
    stmt.Bind(1, keyFold).Bind(2, nameFold).Bind(3, name).Bind(4, static_cast<int64_t>(value.type));
    if (value.type == RegistryStore::Type::Dword)
        stmt.Bind(5, static_cast<int64_t>(value.dword));
    else
        stmt.Bind(5, value.text);
    stmt.Run();
    return connection.Changes() > 0;
}

void CheckValue(const RegistryStore::Value& value) {
    if (value.type == RegistryStore::Type::String && value.text.size() > RegistryStore::kMaxValueLength)
        throw RegistryStore::Error("registry value too long");
}

}  // namespace

// Opens no database yet; each thread does that on its first call through Connection(). Registering
// the id keeps those connections from being dropped as those of a dead store.
RegistryStore::RegistryStore(std::string path) : path_(std::move(path)), id_(nextStoreId++) {
    std::call_once(atForkOnce, [] { ::pthread_atfork(nullptr, nullptr, [] { ++forkGeneration; }); });
    auto slash = path_.rfind('/');
    // A bare file name, or a file directly under "/", has no directory to create.
    if (slash != std::string::npos && slash > 0) MakeDirectories(path_.substr(0, slash), 0755);
    std::lock_guard lock(liveStoresMutex);
    LiveStores().insert(id_);
}

RegistryStore::~RegistryStore() {
    std::lock_guard lock(liveStoresMutex);
    LiveStores().erase(id_);
}

// A TARVEX_REGISTRY that is set and not empty wins. Otherwise the file lies beside the
// installation: with the library at <root>/lib/libTarvexDb.so it is <root>/var/registry.db.
std::string RegistryStore::DefaultPath() {
    const char* env = std::getenv("TARVEX_REGISTRY");
    if (env && *env) return env;
    return InstallRoot() + "/var/registry.db";
}

// The path is worked out at the first call; later changes to the environment have no effect on
// this store.
std::shared_ptr<RegistryStore> RegistryStore::Default() {
    static std::shared_ptr<RegistryStore> store = std::make_shared<RegistryStore>(DefaultPath());
    return store;
}

// Finds or opens the calling thread's connection to this store. The reference stays valid when the
// cache vector grows, since the vector holds pointers to the connections. A Transaction or
// ReadSnapshot covers only calls made on the thread that created it, because another thread gets
// another connection.
detail::RegistryConnection& RegistryStore::Connection() {
    uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
    auto& entries = connectionCache.entries;
    for (auto& entry : entries) {
        if (entry.storeId == id_ && entry.generation == generation) return *entry.connection;
    }
    // Opened before the lock is taken, because opening may wait up to the busy timeout and would
    // hold up every thread that makes, destroys or first uses a store.
    auto connection = std::make_unique<detail::RegistryConnection>(path_);
    {
        // Drop connections of stores that are gone, and of a parent process.
        std::lock_guard lock(liveStoresMutex);
        // Cleaning up happens only when a connection is added, so a thread may keep the connection
        // of a destroyed store open until it opens another one or exits. Connections from before a
        // fork are given up without being closed.
        std::erase_if(entries, [&](CachedConnection& entry) {
            if (entry.generation != generation) {
                (void)entry.connection.release();
                return true;
            }
            return !LiveStores().contains(entry.storeId);
        });
    }
    entries.push_back({id_, generation, std::move(connection)});
    return *entries.back().connection;
}

// Applies the limits of ParseKey and FoldKey, but answers instead of throwing. Lengths count
// bytes, and the path length includes repeated separators.
bool RegistryStore::IsValidKeyPath(std::string_view key) {
    if (key.size() > kMaxPathLength) return false;
    size_t partLength = 0;
    for (char c : key) {
        partLength = c == '\\' ? 0 : partLength + 1;
        if (partLength > kMaxNameLength) return false;
    }
    return true;
}

bool RegistryStore::IsValidValueName(std::string_view name) {
    return name.size() <= kMaxNameLength;
}

// Gives the last component as it was first created, whatever case the caller used; nullopt if
// there is no such key.
std::optional<std::string> RegistryStore::KeyName(std::string_view key) {
    std::string fold = FoldKey(key);
    auto stmt = Connection().Use(kKeyName);
    stmt.Bind(1, fold);
    if (!stmt.Step()) return std::nullopt;
    return stmt.Text(0);
}

bool RegistryStore::KeyExists(std::string_view key) {
    return KeyName(key).has_value();
}

bool RegistryStore::CreateKey(std::string_view key) {
    KeyRef ref = ParseKey(key);
    // A key that is already there is settled by a read, without the write lock. If another writer
    // creates it between this check and the transaction, the insert is ignored and the result is
    // still false.
    if (KeyExists(ref.path)) return false;
    Transaction transaction(*this);
    bool created = false;
    CreateLevels(Connection(), ref, &created);
    transaction.Commit();
    return created;
}

std::optional<RegistryStore::Value> RegistryStore::GetValue(std::string_view key, std::string_view name) {
    std::string keyFold = FoldKey(key);
    std::string nameFold = FoldValueName(name);
    auto stmt = Connection().Use(kGetValue);
    stmt.Bind(1, keyFold).Bind(2, nameFold);
    if (!stmt.Step()) return std::nullopt;
    return stmt.ValueAt(0);
}

// Returns one entry per ref, in the same order, with nullopt for a missing value. Six refs take
// two rounds with four probes each: the second has first = 4 and count = 2, so its slot 1 fills
// values[5].
std::vector<std::optional<RegistryStore::Value>> RegistryStore::GetValues(std::span<const ValueRef> refs) {
    std::vector<std::optional<Value>> values(refs.size());
    // Several rounds are several statements; the snapshot makes them read one state of the
    // database. A single statement sees one state anyway.
    std::optional<ReadSnapshot> snapshot;
    if (refs.size() > kBatch) snapshot.emplace(*this);
    for (size_t first = 0; first < refs.size(); first += kBatch) {
        const size_t count = std::min(kBatch, refs.size() - first);
        // Declared before the statement so that it is destroyed after it: the statement holds
        // pointers into these strings.
        std::array<std::string, 2 * kBatch> folds;
        for (size_t i = 0; i < count; ++i) {
            folds[2 * i] = FoldKey(refs[first + i].key);
            folds[2 * i + 1] = FoldValueName(refs[first + i].name);
        }
        auto stmt = Connection().Use(kGetValues);
        // Unused slots are bound to NULL, which equals no key, so their probes return no rows.
        for (size_t i = 0; i < 2 * kBatch; ++i) {
            if (i < 2 * count)
                stmt.Bind(static_cast<int>(i + 1), folds[i]);
            else
                stmt.BindNull(static_cast<int>(i + 1));
        }
        while (stmt.Step()) {
            const auto slot = static_cast<size_t>(stmt.Int(0));
            if (slot < count) values[first + slot] = stmt.ValueAt(1);
        }
    }
    return values;
}

std::optional<std::string> RegistryStore::AsString(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    if (value->type == Type::Dword) return std::to_string(value->dword);
    return value->text;
}

// A string value is parsed, so "-1" reads as 4294967295, and text that is not a 32-bit number
// gives nullopt just as a missing value does.
std::optional<uint32_t> RegistryStore::AsDword(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    if (value->type == Type::Dword) return value->dword;
    return ParseDword(value->text);
}

std::optional<std::string> RegistryStore::GetString(std::string_view key, std::string_view name) {
    return AsString(GetValue(key, name));
}

std::optional<uint32_t> RegistryStore::GetDword(std::string_view key, std::string_view name) {
    return AsDword(GetValue(key, name));
}

void RegistryStore::SetValue(std::string_view key, std::string_view name, const Value& value) {
    SetValues(key, {NamedValue{std::string(name), value}});
}

void RegistryStore::SetString(std::string_view key, std::string_view name, std::string_view text) {
    SetValue(key, name, Value{Type::String, std::string(text), 0});
}

void RegistryStore::SetDword(std::string_view key, std::string_view name, uint32_t dword) {
    SetValue(key, name, Value{Type::Dword, {}, dword});
}

// Creates the key and missing parents if needed, then writes all values or none. An empty list
// just creates the key. When names differ only in case, the later entry's data wins.
void RegistryStore::SetValues(std::string_view key, const std::vector<NamedValue>& values) {
    KeyRef ref = ParseKey(key);
    std::vector<std::string> folds;
    // Names and sizes are checked before the first write, so a bad entry throws with nothing
    // changed.
    for (const auto& value : values) {
        folds.push_back(FoldValueName(value.name));
        CheckValue(value.value);
    }
    auto& connection = Connection();
    connection.CheckWritable();
    // One statement is atomic on its own, so a single value in an existing key needs no explicit
    // transaction. A false result means that the key is missing, and the slower path below creates
    // it.
    if (values.size() == 1 && UpsertIfKey(connection, ref.fold, folds[0], values[0].name, values[0].value))
        return;
    Transaction transaction(*this);
    CreateLevels(connection, ref, nullptr);
    for (size_t i = 0; i < values.size(); ++i)
        UpsertIfKey(connection, ref.fold, folds[i], values[i].name, values[i].value);
    transaction.Commit();
}

bool RegistryStore::DeleteValue(std::string_view key, std::string_view name) {
    KeyRef ref = ParseKey(key);
    std::string nameFold = FoldValueName(name);
    auto& connection = Connection();
    connection.CheckWritable();
    connection.Use(kDeleteValue).Bind(1, ref.fold).Bind(2, nameFold).Run();
    return connection.Changes() > 0;
}

// Needs no CheckWritable call, since a write Transaction inside a read snapshot already throws.
bool RegistryStore::DeleteTree(std::string_view key) {
    KeyRef ref = ParseKey(key);
    if (ref.parts.empty()) throw Error("the registry root cannot be deleted");
    std::string lower = ref.Lower(), upper = ref.Upper();
    auto& connection = Connection();
    Transaction transaction(*this);
    connection.Use(kDeleteValueTree).Bind(1, ref.fold).Bind(2, lower).Bind(3, upper).Run();
    connection.Use(kDeleteKeyTree).Bind(1, ref.fold).Bind(2, lower).Bind(3, upper).Run();
    // Counts the key rows, as that delete ran last. A key without values therefore still counts as
    // having existed.
    bool existed = connection.Changes() > 0;
    transaction.Commit();
    return existed;
}

// Lists direct children only. An unknown key gives an empty list, the same as a key without
// children.
std::vector<std::string> RegistryStore::SubkeyNames(std::string_view key) {
    std::string fold = FoldKey(key);
    auto stmt = Connection().Use(kSubkeys);
    stmt.Bind(1, fold);
    std::vector<std::string> names;
    while (stmt.Step()) names.push_back(stmt.Text(0));
    return names;
}

std::vector<std::string> RegistryStore::ValueNames(std::string_view key) {
    std::vector<std::string> names;
    for (auto& value : Values(key)) names.push_back(std::move(value.name));
    return names;
}

std::vector<RegistryStore::NamedValue> RegistryStore::Values(std::string_view key) {
    std::string fold = FoldKey(key);
    auto stmt = Connection().Use(kValues);
    stmt.Bind(1, fold);
    std::vector<NamedValue> values;
    while (stmt.Step()) values.push_back({stmt.Text(0), stmt.ValueAt(1)});
    return values;
}

// Copies the tree under its new path and then deletes the old one, in one transaction. If the
// target exists the two are merged: its keys and value names keep their spelling, and values of
// the same name are overwritten.
bool RegistryStore::MoveTree(std::string_view from, std::string_view to) {
    KeyRef source = ParseKey(from);
    KeyRef target = ParseKey(to);
    if (source.parts.empty()) throw Error("the registry root cannot be moved");
    // The final delete covers the source and everything below it, so a target there would be
    // deleted together with the original.
    if (target.fold == source.fold || target.fold.starts_with(source.Lower()))
        throw Error("a registry key cannot be moved into itself");
    auto& connection = Connection();
    Transaction transaction(*this);
    // Asked under the write lock, so no other writer can remove the source between this check and
    // the copy.
    if (!KeyExists(source.path)) return false;

    struct KeyRow {
        std::string fold, parent, name;
    };
    struct ValueRow {
        std::string key, fold, name;
        Value value;
    };
    std::string lower = source.Lower(), upper = source.Upper();
    // The rows are read into memory first, so no select is still stepping through the tables while
    // the inserts below change them.
    std::vector<KeyRow> keys;
    {
        auto stmt = connection.Use(kKeysBelow);
        stmt.Bind(1, lower).Bind(2, upper);
        while (stmt.Step()) keys.push_back({stmt.Text(0), stmt.Text(1), stmt.Text(2)});
    }
    std::vector<ValueRow> values;
    {
        auto stmt = connection.Use(kValuesOfTree);
        stmt.Bind(1, source.fold).Bind(2, lower).Bind(3, upper);
        while (stmt.Step()) values.push_back({stmt.Text(0), stmt.Text(1), stmt.Text(2), stmt.ValueAt(3)});
    }
    // Swaps the source prefix for the target's: moving "A\B" to "X" turns "A\B\C" into "X" + "\C"
    // = "X\C", and the source's own fold into "X". It works for parents too, since a key below the
    // source has the source or a key below it as parent.
    auto rebase = [&](const std::string& fold) { return target.fold + fold.substr(source.fold.size()); };

    // The target key takes its name from the given path, not from the source; the rows below keep
    // their old names. It must exist before the values are written, because UpsertIfKey writes
    // nothing for a missing key.
    CreateLevels(connection, target, nullptr);
    for (const auto& key : keys) {
        std::string fold = rebase(key.fold), parent = rebase(key.parent);
        connection.Use(kInsertKey).Bind(1, fold).Bind(2, parent).Bind(3, key.name).Run();
    }
    for (const auto& value : values)
        UpsertIfKey(connection, rebase(value.key), value.fold, value.name, value.value);
    // Its own Transaction is nested in this one, so its Commit only lowers the depth; the outer
    // Commit makes the copy and the delete take effect together.
    DeleteTree(source.path);
    transaction.Commit();
    return true;
}

RegistryStore::Transaction::Transaction(RegistryStore& store) : connection_(store.Connection()) {
    connection_.Begin(true);
}

// Leaving the scope without Commit, by return or exception, rolls back. Errors are swallowed,
// since an exception leaving a destructor ends the program.
RegistryStore::Transaction::~Transaction() {
    if (done_) return;
    try {
        connection_.End(false);
    } catch (...) {
    }
}

void RegistryStore::Transaction::Commit() {
    // Set before End, which lowers the depth even when it throws; otherwise the destructor would
    // call End a second time and upset the count.
    done_ = true;
    connection_.End(true);
}

RegistryStore::ReadSnapshot::ReadSnapshot(RegistryStore& store) : connection_(store.Connection()) {
    connection_.Begin(false);
}

// Ends with commit although nothing was written: ending with false would mark an enclosing
// Transaction as failed and undo its writes.
RegistryStore::ReadSnapshot::~ReadSnapshot() {
    try {
        connection_.End(true);
    } catch (...) {
    }
}

}  // namespace tarvex
