// Queue directories and message-file name counters.  The directory value
// comes from the local configuration store.
#include "mail/MessageQueue.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/MxEventNotifier.h"
#include "mail/MxMessageExceptions.h"
#include "platform/Directories.h"
#include "util/KvDirectory.h"

namespace tarvex {

MessageQueue::MessageQueue(std::string section, std::string key, std::string prefix, std::string tempPrefix)
    : section_(std::move(section)),
      key_(std::move(key)),
      prefix_(std::move(prefix)),
      tempPrefix_(std::move(tempPrefix)) {}

const std::string& MessageQueue::Directory(const MxNotifyEvent* event) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!directory_.empty()) return directory_;

    std::string value = MxEventNotifier::GetConfigStringFrom(section_, key_);
    if (value.empty()) throw MxException_MandatoryConfigStringMissing(section_, key_);
    if (value.back() != '/') value += '/';
    // The server never changes its current directory (it has many threads):
    // a relative value is taken from the program's directory, where "../out"
    // names <root>/out.
    KvDirectory path;
    std::string error;
    if (!path.SetDirectoryRelative(value, error)) {
        MxException_MessageDirectoryNotPresent failure(event, EINVAL);
        failure.SetAdditionalInformation(error);
        throw failure;
    }
    std::string resolved = path.GetDirectoryWithoutTrailingBackslash();
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) {
        int e = errno;
        if (e != ENOENT) throw MxException_MessageDirectoryNotPresent(event, e);
        // One level, synced into its parent before any mail goes into it.
        if ((e = MakeDirectory(resolved, 0700)) != 0)
            throw MxException_CannotCreateMessageDirectory(event, e);
    } else if (!S_ISDIR(info.st_mode)) {
        throw MxException_MessageDirectoryNotPresent(event, ENOTDIR);
    }
    directory_ = std::move(resolved);
    return directory_;
}

uint32_t MessageQueue::NextNumber(bool temporary) {
    std::atomic<uint32_t>& counter = temporary ? tempCounter_ : normalCounter_;
    uint32_t current = counter.load();
    uint32_t taken;
    do {
        taken = current == 0 ? 1 : current;
    } while (!counter.compare_exchange_weak(current, taken + 1));
    return taken;
}

std::string MessageQueue::NameFor(uint32_t number, bool temporary) const {
    return fmt::format("{}{}.msg", temporary ? tempPrefix_ : prefix_, number);
}

void MessageQueue::ResetForTesting() {
    std::lock_guard<std::mutex> hold(lock_);
    directory_.clear();
    normalCounter_ = 1;
    tempCounter_ = 1;
}

void MessageQueue::SetCounterForTesting(bool temporary, uint32_t value) {
    (temporary ? tempCounter_ : normalCounter_) = value;
}

}  // namespace tarvex
