// The process-wide store state.  Readers take a per-thread copy of the
// current snapshot and check one version counter per call, so the hot path
// shares no written cache line between threads.
#include "userdb/StoreState.h"

#include <atomic>
#include <mutex>

#include "platform/InstallRoot.h"
#include "util/KvDirectory.h"
#include "util/KvString.h"

namespace tarvex {
namespace {

// The mutex guards current and orders publications. version is 0 until the first snapshot is
// published and goes up by one with each later one, so a thread can tell without locking whether
// its copy is still the newest.
struct Shared {
    std::mutex mutex;
    std::shared_ptr<const StoreState::Snapshot> current;
    std::atomic<uint64_t> version{0};
};

Shared& State() {
    static Shared shared;
    return shared;
}

// Holding a shared_ptr keeps a replaced snapshot alive until this thread next refreshes its copy.
// Version 0 means nothing has been copied yet.
struct ThreadCopy {
    uint64_t version = 0;
    std::shared_ptr<const StoreState::Snapshot> snapshot;
};
thread_local ThreadCopy threadCopy;

std::string ServerKeyOf(std::string_view context) {
    return std::string(StoreState::kCompanyKey) + std::string(context);
}

// "BaseDir" of "Main" under the default context, else the install root.
std::string FindBaseDir(RegistryStore& store) {
    std::optional<std::string> configured;
    try {
        configured = store.GetString(ServerKeyOf(StoreState::kDefaultContext) + "\\Main", "BaseDir");
    } catch (const RegistryStore::Error&) {
        // An unreadable store has no setting; the library still loads.
    }
    if (!configured || configured->empty()) return InstallRoot();
    // A relative setting is below the running program's directory, as the
    // server's mail store takes it, whatever the current directory.
    if (configured->front() == '/') return *configured;
    std::string base = *configured, resolved, error;
    if (base.back() != '/') base.push_back('/');
    if (!KvDirectory::NormalisePath(base, resolved, error, KvString::ProgramDirectory(), true, false))
        return *configured;
    return resolved;
}

std::shared_ptr<const StoreState::Snapshot> MakeSnapshot(std::shared_ptr<RegistryStore> store,
                                                         std::string baseDir) {
    auto snapshot = std::make_shared<StoreState::Snapshot>();
    snapshot->context = StoreState::kDefaultContext;
    snapshot->serverKey = ServerKeyOf(snapshot->context);
    // FindBaseDir must read through store before the next line moves it away.
    snapshot->baseDir = baseDir.empty() ? FindBaseDir(*store) : std::move(baseDir);
    snapshot->store = std::move(store);
    return snapshot;
}

// Caller holds the mutex.
void Publish(Shared& shared, std::shared_ptr<const StoreState::Snapshot> snapshot) {
    shared.current = std::move(snapshot);
    shared.version.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::string StoreState::Snapshot::KeyOfSection(std::string_view section) const {
    if (section.empty()) return serverKey;
    if (section == "\\.") return std::string(kProductKey);
    // The section keeps its leading backslash, which serves as the separator: "\bob" gives
    // kUsersKey + "\bob". A lone "\" adds nothing.
    if (section.front() == '\\') {
        std::string key(kUsersKey);
        if (section.size() > 1) key += section;
        return key;
    }
    std::string key = serverKey;
    key += '\\';
    key += section;
    return key;
}

const StoreState::Snapshot& StoreState::Current() {
    Shared& shared = State();
    uint64_t version = shared.version.load(std::memory_order_acquire);
    // The test for 0 matters: before the first publication a new thread's copy also has version 0,
    // but its snapshot pointer is null.
    if (version != 0 && threadCopy.version == version) return *threadCopy.snapshot;
    std::lock_guard lock(shared.mutex);
    // Looked at again under the lock, since another thread may have published meanwhile. If
    // MakeSnapshot throws, nothing is published and the next call tries again.
    if (!shared.current) Publish(shared, MakeSnapshot(RegistryStore::Default(), {}));
    threadCopy.snapshot = shared.current;
    threadCopy.version = shared.version.load(std::memory_order_relaxed);
    return *threadCopy.snapshot;
}

void StoreState::SetContext(std::string_view context) {
    // Makes sure a snapshot exists to copy from. It has to come before the lock, because Current
    // takes the same non-recursive mutex.
    Current();
    Shared& shared = State();
    std::lock_guard lock(shared.mutex);
    // Store and base directory carry over from the copied snapshot; "BaseDir" is not looked up
    // again for the new context.
    auto next = std::make_shared<Snapshot>(*shared.current);
    next->context = context;
    next->serverKey = ServerKeyOf(context);
    Publish(shared, std::move(next));
}

void StoreState::ResetForTests(const std::string& registryPath, const std::string& baseDir) {
    Shared& shared = State();
    auto snapshot = MakeSnapshot(std::make_shared<RegistryStore>(registryPath), baseDir);
    std::lock_guard lock(shared.mutex);
    Publish(shared, std::move(snapshot));
}

}  // namespace tarvex
