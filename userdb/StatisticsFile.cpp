// The statistics file: INI text ("[section]", "key=value", values "%d";
// names compared without regard to case, as the profile functions do) kept
// in memory, with the changes not yet written recorded as net effects per
// key so that they can be replayed on top of a file that another process
// replaced meanwhile.  The file is trusted to be ours but parsed leniently:
// lines outside a section or without '=' are skipped.
#include "userdb/StatisticsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"
#include "userdb/NameCheck.h"

namespace tarvex {
namespace detail {
namespace {

constexpr auto kWriteDelay = std::chrono::seconds(1);

// Reading limits of the listing: all section names together, all key names
// of one section, one value (each count includes the names' zero bytes).
constexpr size_t kSectionNamesLimit = 8192;
constexpr size_t kKeyNamesLimit = 16384;
constexpr size_t kValueLimit = 256;

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct CaseInsensitiveHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        size_t h = 14695981039346656037ull;
        for (char c : s) h = (h ^ static_cast<unsigned char>(LowerAscii(c))) * 1099511628211ull;
        return h;
    }
};

struct CaseInsensitiveEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return EqualsNoCase(a, b); }
};

// Blanks around names and values do not count; '\r' ends CR LF lines.
std::string_view Trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\r";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The integer a value reads as (a leading decimal number, else 0), wrapped
// into 32 bits as the file's "%d" values are.
int ParseValue(std::string_view text) {
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return static_cast<int>(static_cast<uint32_t>(value));
}

int WrappingAdd(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

// Names in file order with a case-insensitive index; the first spelling stays.
template <class T>
class CaseInsensitiveList {
  public:
    T* Find(std::string_view name) {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    T& FindOrAdd(std::string_view name) {
        if (T* found = Find(name)) return *found;
        items_.emplace_back(std::string(name), T{});
        index_.emplace(items_.back().first, items_.size() - 1);
        return items_.back().second;
    }
    void Erase(std::string_view name) {
        auto it = index_.find(name);
        if (it == index_.end()) return;
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(it->second));
        index_.clear();
        for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
    }
    bool Empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::vector<std::pair<std::string, T>> items_;
    std::unordered_map<std::string, size_t, CaseInsensitiveHash, CaseInsensitiveEqual> index_;
};

class StatisticsContent {
  public:
    void Parse(std::string_view text) {
        sections_ = {};
        CaseInsensitiveList<std::string>* current = nullptr;
        while (!text.empty()) {
            const size_t eol = std::min(text.find('\n'), text.size());
            const std::string_view line = Trim(text.substr(0, eol));
            text.remove_prefix(std::min(eol + 1, text.size()));
            if (line.empty()) continue;
            if (line.front() == '[') {
                const size_t close = line.rfind(']');
                const size_t length = close == std::string_view::npos ? std::string_view::npos : close - 1;
                current = &sections_.FindOrAdd(Trim(line.substr(1, length)));
                continue;
            }
            const size_t eq = line.find('=');
            if (current == nullptr || eq == std::string_view::npos) continue;
            const std::string_view key = Trim(line.substr(0, eq));
            if (current->Find(key) == nullptr) current->FindOrAdd(key) = Trim(line.substr(eq + 1));
        }
    }

    std::string Serialize() const {
        std::string out;
        for (const auto& [name, keys] : sections_) {
            if (!out.empty()) out += '\n';
            out.append("[").append(name).append("]\n");
            for (const auto& [key, value] : keys) out.append(key).append("=").append(value).append("\n");
        }
        return out;
    }

    // "section:key:value" entries, each with its zero byte, then one more zero.
    std::string Listing() const {
        std::string out;
        size_t sectionBytes = 0;
        for (const auto& [name, keys] : sections_) {
            sectionBytes += name.size() + 1;
            if (sectionBytes >= kSectionNamesLimit) break;
            size_t keyBytes = 0;
            for (const auto& [key, value] : keys) {
                keyBytes += key.size() + 1;
                if (keyBytes >= kKeyNamesLimit) break;
                out.append(name).append(":").append(key).append(":");
                out.append(std::string_view(value).substr(0, kValueLimit - 1));
                out.push_back('\0');
            }
        }
        out.push_back('\0');
        return out;
    }

    void DeleteSection(std::string_view section) { sections_.Erase(section); }
    void DeleteKey(std::string_view section, std::string_view key) {
        if (auto* keys = sections_.Find(section)) keys->Erase(key);
    }
    void Set(std::string_view section, std::string_view key, int value) {
        sections_.FindOrAdd(section).FindOrAdd(key) = std::to_string(value);
    }
    void Add(std::string_view section, std::string_view key, int value) {
        std::string& stored = sections_.FindOrAdd(section).FindOrAdd(key);
        stored = std::to_string(WrappingAdd(ParseValue(stored), value));
    }

  private:
    CaseInsensitiveList<CaseInsensitiveList<std::string>> sections_;
};

// Changes not yet written, as their net effect: per section whether it was
// deleted first, then per key one add, set or delete.
class StatisticsChanges {
  public:
    void DeleteSection(std::string_view section) {
        SectionChanges& changes = sections_.FindOrAdd(section);
        changes.deleted = true;
        changes.keys = {};
    }
    void DeleteKey(std::string_view section, std::string_view key) {
        sections_.FindOrAdd(section).keys.FindOrAdd(key) = {KeyChange::kDelete, 0};
    }
    void Set(std::string_view section, std::string_view key, int value) {
        sections_.FindOrAdd(section).keys.FindOrAdd(key) = {KeyChange::kSet, value};
    }
    void Add(std::string_view section, std::string_view key, int value) {
        SectionChanges& changes = sections_.FindOrAdd(section);
        KeyChange* change = changes.keys.Find(key);
        if (change == nullptr) {
            changes.keys.FindOrAdd(key) = {KeyChange::kAdd, value};
        } else if (change->kind == KeyChange::kDelete) {
            *change = {KeyChange::kSet, value};  // a deleted key reads as 0
        } else {
            change->value = WrappingAdd(change->value, value);
        }
    }

    // Adds the changes made after ours (used when a write failed).
    void Append(const StatisticsChanges& later) {
        for (const auto& [section, changes] : later.sections_) {
            if (changes.deleted) DeleteSection(section);
            for (const auto& [key, change] : changes.keys) Record(section, key, change);
        }
    }

    void ApplyTo(StatisticsContent& content) const {
        for (const auto& [section, changes] : sections_) {
            if (changes.deleted) content.DeleteSection(section);
            for (const auto& [key, change] : changes.keys) {
                switch (change.kind) {
                    case KeyChange::kAdd:
                        content.Add(section, key, change.value);
                        break;
                    case KeyChange::kSet:
                        content.Set(section, key, change.value);
                        break;
                    case KeyChange::kDelete:
                        content.DeleteKey(section, key);
                        break;
                }
            }
        }
    }

    bool Empty() const { return sections_.Empty(); }

  private:
    struct KeyChange {
        enum Kind : char { kAdd, kSet, kDelete } kind = kAdd;
        int value = 0;
    };
    struct SectionChanges {
        bool deleted = false;
        CaseInsensitiveList<KeyChange> keys;
    };

    void Record(std::string_view section, std::string_view key, const KeyChange& change) {
        switch (change.kind) {
            case KeyChange::kAdd:
                Add(section, key, change.value);
                break;
            case KeyChange::kSet:
                Set(section, key, change.value);
                break;
            case KeyChange::kDelete:
                DeleteKey(section, key);
                break;
        }
    }

    CaseInsensitiveList<SectionChanges> sections_;
};

}  // namespace detail

namespace {

// Names that would not read back as written: a line break in either, and in
// a key an '=' or a leading '[' (the line would parse as something else).
bool IsStorableName(std::string_view name, bool isKey) {
    for (char c : name)
        if (c == '\r' || c == '\n' || (isKey && c == '=')) return false;
    return !isKey || name.empty() || name.front() != '[';
}

// A writer killed between making its temporary file and renaming it leaves
// the temporary behind ("<path>.tmp.<pid>.<n>", AtomicFile's name).  Those
// of processes that are gone are removed; a live writer's never are.
void RemoveStaleTemporaries(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = name.substr(prefix.size());
        long pid = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '.' ||
            pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
}

}  // namespace

StatisticsFile& StatisticsFile::Instance() {
    static StatisticsFile instance;
    return instance;
}

StatisticsFile::StatisticsFile()
    : content_(std::make_unique<detail::StatisticsContent>()),
      pending_(std::make_unique<detail::StatisticsChanges>()) {}

StatisticsFile::~StatisticsFile() {
    {
        std::lock_guard<KvLockable> guard(lockable_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    try {
        Flush();
    } catch (...) {
        // Nothing can be reported while the library unloads.
    }
}

void StatisticsFile::SetPath(std::string path) {
    std::lock_guard<std::mutex> writing(writeMutex_);
    WriteOnce();
    std::lock_guard<KvLockable> guard(lockable_);
    path_ = std::move(path);
    loaded_ = false;
    knownValid_ = false;
    content_ = std::make_unique<detail::StatisticsContent>();
    if (!path_.empty()) RemoveStaleTemporaries(path_);
    // What the old file did not take (its write failed) goes to the new one.
    if (path_.empty()) pending_ = std::make_unique<detail::StatisticsChanges>();
}

bool StatisticsFile::HasPath() const {
    std::lock_guard<KvLockable> guard(lockable_);
    return !path_.empty();
}

bool StatisticsFile::Update(const char* section, const char* key, int value) {
    if (section == nullptr) return false;
    const std::string_view sectionName = detail::Trim(section);
    std::string_view keyName;
    bool isSet = false;
    if (key != nullptr) {
        keyName = key;
        isSet = !keyName.empty() && keyName.front() == '!';
        if (isSet) keyName.remove_prefix(1);
        keyName = detail::Trim(keyName);
        if (!IsStorableName(keyName, true)) return false;
    }
    if (!IsStorableName(sectionName, false)) return false;

    std::lock_guard<KvLockable> guard(lockable_);
    if (path_.empty()) return false;
    EnsureLoaded();
    const bool wasClean = pending_->Empty();
    if (key == nullptr) {
        content_->DeleteSection(sectionName);
        pending_->DeleteSection(sectionName);
    } else if (isSet) {
        content_->Set(sectionName, keyName, value);
        pending_->Set(sectionName, keyName, value);
    } else if (value != 0) {
        content_->Add(sectionName, keyName, value);
        pending_->Add(sectionName, keyName, value);
    } else {
        content_->DeleteKey(sectionName, keyName);
        pending_->DeleteKey(sectionName, keyName);
    }
    if (wasClean) {
        firstPending_ = Clock::now();
        StartWriterIfNeeded();
        wake_.notify_one();
    }
    return true;
}

bool StatisticsFile::GetStatsInfo(char* buffer, int size) {
    if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
    std::string listing;
    {
        std::lock_guard<KvLockable> guard(lockable_);
        if (path_.empty()) return false;
        if (loaded_)
            ReloadIfChanged();
        else
            EnsureLoaded();
        listing = content_->Listing();
    }
    if (buffer != nullptr && size > 0 && listing.size() <= static_cast<size_t>(size))
        std::memcpy(buffer, listing.data(), listing.size());
    return true;
}

void StatisticsFile::Flush() {
    std::lock_guard<std::mutex> writing(writeMutex_);
    WriteOnce();
}

StatisticsFile::FileIdentity StatisticsFile::IdentityOf(const struct stat& st) {
    FileIdentity id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

void StatisticsFile::EnsureLoaded() {
    if (loaded_) return;
    LoadFromDisk();
    loaded_ = true;
}

void StatisticsFile::ReloadIfChanged() {
    struct stat st {};
    FileIdentity now;
    if (::stat(path_.c_str(), &st) == 0)
        now = IdentityOf(st);
    else if (errno != ENOENT)
        return;  // cannot tell; keep what we have
    if (!knownValid_ || !(now == known_)) LoadFromDisk();
}

void StatisticsFile::LoadFromDisk() {
    std::string text;
    FileIdentity id;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) return;
        id = IdentityOf(st);
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        for (;;) {
            if (got == text.size()) text.resize(text.size() + 4096);
            const ssize_t n = ::read(fd.Get(), text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    } else if (errno != ENOENT) {
        return;  // unreadable for now: keep our view and try again later
    }
    auto fresh = std::make_unique<detail::StatisticsContent>();
    fresh->Parse(text);
    pending_->ApplyTo(*fresh);
    content_ = std::move(fresh);
    known_ = id;
    knownValid_ = true;
    ++reloads_;
}

void StatisticsFile::StartWriterIfNeeded() {
    if (!writer_.joinable() && !stopping_) writer_ = std::thread([this] { WriterLoop(); });
}

bool StatisticsFile::WriteOnce() {
    std::string path;
    std::string text;
    detail::StatisticsChanges inFlight;
    unsigned long reloadsBefore = 0;
    {
        std::lock_guard<KvLockable> guard(lockable_);
        if (pending_->Empty()) return true;
        if (path_.empty()) {
            pending_ = std::make_unique<detail::StatisticsChanges>();
            return true;
        }
        EnsureLoaded();
        ReloadIfChanged();  // another process's changes, with ours on top
        text = content_->Serialize();
        inFlight = std::move(*pending_);
        pending_ = std::make_unique<detail::StatisticsChanges>();
        path = path_;
        reloadsBefore = reloads_;
    }

    bool replaced = false;
    const int error = AtomicFile::Write(path, text, 0644, &replaced);
    struct stat st {};
    const bool statOk = error == 0 && ::stat(path.c_str(), &st) == 0;

    std::lock_guard<KvLockable> guard(lockable_);
    if (error != 0 && !replaced) {
        inFlight.Append(*pending_);
        *pending_ = std::move(inFlight);
        firstPending_ = Clock::now();  // try again a second from now
        // A reload while we wrote may have taken in another process's file:
        // read the file again before the retry rather than trust our view.
        knownValid_ = false;
        return false;
    }
    // The file holds our changes even if its directory could not be synced:
    // applying them again would count them twice.
    // A reload while we wrote may have read a file that ours then replaced:
    // make the next write read the file again rather than trust our view.
    knownValid_ = statOk && reloads_ == reloadsBefore;
    if (knownValid_) known_ = IdentityOf(st);
    return true;
}

void StatisticsFile::WriterLoop() {
    std::unique_lock<KvLockable> lock(lockable_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !pending_->Empty(); });
        if (!stopping_)
            wake_.wait_until(lock, firstPending_ + detail::kWriteDelay, [this] { return stopping_; });
        if (pending_->Empty()) {
            if (stopping_) return;
            continue;
        }
        lock.unlock();
        try {
            std::lock_guard<std::mutex> writing(writeMutex_);
            WriteOnce();
        } catch (...) {
            std::lock_guard<KvLockable> guard(lockable_);
            firstPending_ = Clock::now();
        }
        lock.lock();
        if (stopping_) return;  // the destructor's Flush writes what is left
    }
}

}  // namespace tarvex
