// The module base: registration, declarations, the two sends with their
// catch-and-log step, the event queue, and thin members over TarvexDb with
// the framework's buffer sizes.  Values from the store are used as given.
#include "core/MxEventNotifier.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/MxConfig.h"
#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"
#include "userdb/TarvexDb.h"

namespace {

// Items of a TarvexDb list buffer: zero-terminated strings one after the
// other, ended by an empty one or by the buffer's end.
std::vector<std::string> SplitList(const char* buffer, size_t size) {
    // The offset steps from item to item: the six bytes "a", 0, "bc", 0, 0 give "a" at 0 and "bc"
    // at 2, and the empty item at 5 ends the list. A zero-filled tail after the last item
    // therefore adds nothing.
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < size) {
        const size_t length = strnlen(buffer + pos, size - pos);
        if (length == 0) break;
        items.emplace_back(buffer + pos, length);
        // When the last item runs to the buffer's end with no zero byte, this sets pos to size +
        // 1. The loop test stops that before size - pos could wrap around.
        pos += length + 1;
    }
    return items;
}

// The exact items of a VerifyValue list (empty items included): `total` is
// the list size the library reported.
std::vector<std::string> SplitExactList(const char* buffer, size_t total) {
    // Unlike SplitList, an empty item does not end the list, because callers address items by
    // position. The five bytes "a", 0, 0, "b", 0 give "a", "" and "b"; a total of 0 gives no
    // items.
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < total) {
        const size_t length = strnlen(buffer + pos, total - pos);
        items.emplace_back(buffer + pos, length);
        pos += length + 1;
    }
    return items;
}

// The store's checks read zero-terminated text: a value with a zero byte in
// it would be judged by what comes before that byte and then used whole.
bool RefuseZeroByte(const std::string& value, std::string& message) {
    const size_t zero = value.find('\0');
    if (zero == std::string::npos) return false;
    // The position is counted from 1 for the reader: a zero byte at index 3 is reported as
    // position 4. When there is no zero byte, the message is left as it was.
    message = fmt::format("Illegal character at position {}.", zero + 1);
    return true;
}

// Runs VerifyValue with a list buffer that starts at `initial` bytes and is
// enlarged once to the reported total.
bool VerifyWithList(int type, const std::string& value, size_t initial, std::vector<std::string>& items,
                    std::string& message) {
    if (RefuseZeroByte(value, message)) return false;
    char text[512] = {};
    std::vector<char> list(initial, '\0');
    // Goes in as the capacity of the list buffer and comes back as the size the whole list needs,
    // which may be larger.
    int listSize = static_cast<int>(initial);
    int ok = TarvexUserDb_VerifyValue(type, value.c_str(), text, sizeof text, list.data(), &listSize);
    // Success with a size above the capacity means the list did not fit: with 1024 bytes offered
    // and 1500 reported, the buffer grows to 1500 and the check runs again with listSize already
    // holding the new capacity.
    if (ok && listSize > static_cast<int>(list.size())) {
        list.assign(static_cast<size_t>(listSize), '\0');
        ok = TarvexUserDb_VerifyValue(type, value.c_str(), text, sizeof text, list.data(), &listSize);
    }
    // Copied before the result is tested, so the caller gets the library's text for a refused
    // value too. The items are replaced only on success.
    message.assign(text, strnlen(text, sizeof text));
    if (!ok) return false;
    // The size is held between 0 and the buffer's length, so the split never reads outside the
    // buffer whatever size the last call reported.
    items = SplitExactList(list.data(), std::min(static_cast<size_t>(std::max(listSize, 0)), list.size()));
    return true;
}

}  // namespace

// Registration comes in the body, once the name, the id and the queue exist, because it hands out
// this object's pointer. The derived class is not constructed yet at that point, so its overrides
// cannot be reached from there.
MxEventNotifier::MxEventNotifier(std::string name, int moduleId)
    : name_(std::move(name)), moduleId_(moduleId) {
    MxEventNotifierCore::Register(this);
}

// By now the derived part is already destroyed, while the queue members last until this body ends.
// A module's thread must have finished before deletion starts, not merely before this call.
MxEventNotifier::~MxEventNotifier() {
    MxEventNotifierCore::Unregister(this);
}

void MxEventNotifier::RegisterSyncRequest(int eventId) {
    if (auto* core = MxEventNotifierCore::GetInstance()) core->AddRequest(true, moduleId_, eventId);
}

void MxEventNotifier::RegisterAsyncRequest(int eventId) {
    if (auto* core = MxEventNotifierCore::GetInstance()) core->AddRequest(false, moduleId_, eventId);
}

// A response hands over the module itself and not just its id, since the dispatcher calls the
// handler through that pointer. It does not own it, so the module must outlive its entry.
void MxEventNotifier::RegisterSyncResponse(int eventId) {
    if (auto* core = MxEventNotifierCore::GetInstance()) core->AddResponse(true, this, eventId);
}

void MxEventNotifier::RegisterAsyncResponse(int eventId) {
    if (auto* core = MxEventNotifierCore::GetInstance()) core->AddResponse(false, this, eventId);
}

// The check and the dispatch share one try block, so a malformed event, a framework exception from
// the dispatch and any foreign exception all end as a level 0 error line under the sender's name.
// Nothing is returned: the caller learns the outcome only from what the handler wrote into the
// event.
void MxEventNotifier::SendSyncEvent(MxNotifyEvent& event) {
    auto* core = MxEventNotifierCore::GetInstance();
    if (!core) return;
    try {
        std::string reason;
        if (!event.IsWellFormed(reason)) throw MxException_BadFormedEvent(&event, this, reason);
        core->DispatchSync(*this, event);
    } catch (const MxExceptions& e) {
        core->LogSafely(MxLogClass::Error, 0, name_, "System error: " + e.GetReportText());
    } catch (...) {
        core->LogSafely(MxLogClass::Error, 0, name_, "Unhandled exception initializing system.");
    }
}

// The dispatcher gets the pointer by reference, and a handler that accepts the event moves it out.
// What is left here is thus the answer: nullptr after a hand-over, the event itself otherwise. A
// null argument also returns as nullptr, without any log line.
std::unique_ptr<MxNotifyEvent> MxEventNotifier::PostAsyncEvent(std::unique_ptr<MxNotifyEvent> event) {
    auto* core = MxEventNotifierCore::GetInstance();
    if (!core || !event) return event;
    try {
        std::string reason;
        // The exception only borrows the event; ownership stays with the local pointer, so the
        // event can still be returned after the catch.
        if (!event->IsWellFormed(reason)) throw MxException_BadFormedEvent(event.get(), this, reason);
        core->DispatchAsync(*this, event);
    } catch (const MxExceptions& e) {
        core->LogSafely(MxLogClass::Error, 0, name_, "System error: " + e.GetReportText());
    } catch (...) {
        core->LogSafely(MxLogClass::Error, 0, name_, "Unhandled exception initializing system.");
    }
    return event;
}

void MxEventNotifier::AddTimer(int periodMs, const std::string& timerName) {
    if (auto* core = MxEventNotifierCore::GetInstance())
        core->AddTimer(name_, static_cast<uint32_t>(periodMs), timerName);
}

void MxEventNotifier::TerminateSystem(int code) {
    if (auto* core = MxEventNotifierCore::GetInstance()) core->TerminateSystem(code);
}

// ---- the event queue ----

bool MxEventNotifier::QueueEvent(std::unique_ptr<MxNotifyEvent>& event) {
    // A null entry must not enter the queue, since DequeueEvent and WaitForEvent use nullptr to
    // say that there is nothing to handle.
    if (!event) return false;
    bool wake;
    {
        KvLockGuard guard(queueLock_);
        queue_.push_back(std::move(event));
        // Read under the same lock as the push. Either the waiting thread has already set the flag
        // and is notified, or it has not yet taken the lock and will find the event before it
        // sleeps; no wake-up is lost.
        wake = queueWaiting_;
    }
    // Only a thread that waits needs the (system call of the) wake-up.
    if (wake) queueReady_.notify_one();
    return true;
}

// Needs a non-empty taken_, which both callers ensure, and runs without the lock because only the
// module's thread touches that deque.
std::unique_ptr<MxNotifyEvent> MxEventNotifier::TakeFirst() {
    auto event = std::move(taken_.front());
    taken_.pop_front();
    // The count mirrors taken_ for GetQueueLength, which other threads may call and which must not
    // read the deque itself.
    takenCount_.store(taken_.size(), std::memory_order_relaxed);
    return event;
}

// Events in taken_ are older than those in queue_, so they go first and posting order holds. With
// A, B and C queued, the first call swaps all three over and returns A; B and C follow without a
// lock, and a D posted meanwhile comes after them.
std::unique_ptr<MxNotifyEvent> MxEventNotifier::DequeueEvent() {
    if (!taken_.empty()) return TakeFirst();
    {
        KvLockGuard guard(queueLock_);
        if (queue_.empty()) return nullptr;
        // The swap happens only when taken_ is empty, so it leaves queue_ empty and loses nothing.
        taken_.swap(queue_);
    }
    return TakeFirst();
}

std::unique_ptr<MxNotifyEvent> MxEventNotifier::WaitForEvent(unsigned timeoutMs) {
    // Events already taken are returned without looking at the wake flag, so a WakeQueue call
    // stays pending until they are used up.
    if (!taken_.empty()) return TakeFirst();
    {
        KvLockable lockable{queueLock_};
        std::unique_lock lock(lockable);
        // A wake-up requested before this thread arrived counts as well: the flag remembers it and
        // the wait is skipped.
        if (queue_.empty() && !queueWake_) {
            queueWaiting_ = true;
            // The lock is released during the wait and held again afterwards. The predicate keeps
            // a spurious wake-up from ending the wait early.
            queueReady_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return !queue_.empty() || queueWake_; });
            queueWaiting_ = false;
        }
        // One wait uses up the wake flag, even when events are there too and are returned instead.
        queueWake_ = false;
        // A time-out and a WakeQueue call both end here, so the caller has to check its own stop
        // condition to tell them apart.
        if (queue_.empty()) return nullptr;
        // The whole queue at once: one lock for every event posted meanwhile.
        taken_.swap(queue_);
    }
    return TakeFirst();
}

void MxEventNotifier::WakeQueue() {
    {
        KvLockGuard guard(queueLock_);
        // Set under the lock so that it cannot fall between the waiting thread's test of the flag
        // and its going to sleep, where the notification would be missed.
        queueWake_ = true;
    }
    queueReady_.notify_all();
}

size_t MxEventNotifier::GetQueueLength() {
    KvLockGuard guard(queueLock_);
    // Adds the posted events to those taken but not yet handed out: one new and two taken give 3.
    // The taken part is updated outside this lock, so the sum is a momentary figure.
    return queue_.size() + takenCount_.load(std::memory_order_relaxed);
}

// ---- logging ----

bool MxEventNotifier::WillLog(MxLogClass logClass, int level) const {
    // With no dispatcher there is no log, and false also spares the formatting variants their
    // work.
    auto* core = MxEventNotifierCore::GetInstance();
    return core && core->GetLog().WillWrite(logClass, level, name_);
}

// A module's work never depends on its log: a log that cannot roll over
// has reported that itself and goes on.
void MxEventNotifier::Log(MxLogClass logClass, int level, std::string_view text) const {
    if (auto* core = MxEventNotifierCore::GetInstance()) core->LogSafely(logClass, level, name_, text);
}

// ---- configuration and statistics ----

std::string MxEventNotifier::GetConfigString(const std::string& key, const std::string& defaultValue,
                                             bool* defaultUsed) const {
    return tarvex::ReadConfigString(name_, key, defaultValue, defaultUsed);
}

int MxEventNotifier::GetConfigInteger(const std::string& key, int defaultValue, bool* defaultUsed) const {
    return tarvex::ReadConfigInteger(name_, key, defaultValue, defaultUsed);
}

std::string MxEventNotifier::GetMandatoryConfigString(const std::string& key) const {
    // Starts as true so that the value counts as configured only once the reader has cleared the
    // flag.
    bool defaultUsed = true;
    std::string value = tarvex::ReadConfigString(name_, key, {}, &defaultUsed);
    if (defaultUsed || value.empty()) throw MxException_MandatoryConfigStringMissing(name_, key);
    return value;
}

std::string MxEventNotifier::GetConfigStringFrom(const std::string& section, const std::string& key,
                                                 const std::string& defaultValue, bool* defaultUsed) {
    return tarvex::ReadConfigString(section, key, defaultValue, defaultUsed);
}

int MxEventNotifier::GetConfigIntegerFrom(const std::string& section, const std::string& key,
                                          int defaultValue, bool* defaultUsed) {
    return tarvex::ReadConfigInteger(section, key, defaultValue, defaultUsed);
}

void MxEventNotifier::AddStatistic(const std::string& key, int value, const std::string& section) const {
    TarvexDb_SetStatistics(section.empty() ? name_.c_str() : section.c_str(), key.c_str(), value);
}

void MxEventNotifier::SetStatistic(const std::string& key, int value, const std::string& section) const {
    // The "!" prefix tells the store to replace the value instead of adding to it: key "Sent" is
    // passed as "!Sent".
    const std::string setKey = "!" + key;
    TarvexDb_SetStatistics(section.empty() ? name_.c_str() : section.c_str(), setKey.c_str(), value);
}

void MxEventNotifier::DeleteStatistic(const std::string& key, const std::string& section) const {
    // A plain key with value 0 is the store's form for deletion, which is why AddStatistic with 0
    // has the same effect. With the "!" prefix it would be a set.
    TarvexDb_SetStatistics(section.empty() ? name_.c_str() : section.c_str(), key.c_str(), 0);
}

void MxEventNotifier::DeleteStatisticsSection(const std::string& section) const {
    // A null key addresses the section as a whole.
    TarvexDb_SetStatistics(section.empty() ? name_.c_str() : section.c_str(), nullptr, 0);
}

// ---- the user database ----

bool MxEventNotifier::GetUserDbError(int& code, std::string& text) const {
    char buffer[512] = {};
    code = 0;
    const int ok = TarvexUserDb_GetError(&code, buffer, sizeof buffer);
    text.assign(buffer, strnlen(buffer, sizeof buffer));
    if (auto* core = MxEventNotifierCore::GetInstance()) {
        if (!ok)
            core->LogTrace(5, "Critical error getting user db error");
        else if (code == 2 || code == 3)
            core->LogTrace(5, "Severe error getting user db error");
    }
    // Tells whether the error could be fetched, not whether there was one. Codes 2 and 3 only add
    // a trace line and leave the result alone.
    return ok != 0;
}

// Call it right after the failed call and in the same thread, because another user-database
// failure in between would replace the error it judges.
bool MxEventNotifier::UserDbFailureIsDefinite(std::string& text) const {
    int code = 0;
    GetUserDbError(code, text);
    // Only the listed codes count as a final answer. Anything else, unknown codes included, is
    // treated as a fault that may pass, so that a busy store is not mistaken for a missing
    // account.
    switch (code) {
        case TarvexUserDbError_InvalidParameter:
        case TarvexUserDbError_DomainNotFound:
        case TarvexUserDbError_DefaultUsed:
        case TarvexUserDbError_UserNotFound:
            return true;
        default:
            return false;
    }
}

namespace {

// The two-call read of a string value: size first, then a buffer of that size.
template <typename Call>
bool ReadTwoCall(Call call, std::string& value) {
    int size = 0;
    // A size of zero or less counts as a failure, so a true result means that a buffer was really
    // filled. On each false return the caller's value keeps its old content.
    if (!call(nullptr, &size) || size <= 0) return false;
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    int bufferSize = size;
    if (!call(buffer.data(), &bufferSize)) return false;
    // The text ends at the first zero byte: a reported size of 4 holding "abc" and its terminator
    // gives a string of length 3.
    value.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return true;
}

}  // namespace

bool MxEventNotifier::GetDomainProperty(const std::string& domain, const std::string& property,
                                        std::string& value) const {
    return ReadTwoCall(
        [&](char* buffer, int* size) {
            return TarvexUserDb_GetDomainInfo(domain.c_str(), property.c_str(), buffer, size) != 0;
        },
        value);
}

bool MxEventNotifier::SetDomainProperty(const std::string& domain, const std::string& property,
                                        const std::string& value) const {
    return TarvexUserDb_SetDomainInfo(domain.c_str(), property.c_str(), value.c_str()) != 0;
}

namespace {

// A list export called with a first guess of a buffer, and again with the
// size it asked for when that was too small.
template <typename Call>
bool ReadList(Call call, std::vector<std::string>& items) {
    // Starting with a buffer, instead of asking for the size as ReadTwoCall does, lets lists up to
    // 2048 bytes finish in one call. A reported size of 5000 leads to a second call with 5000
    // bytes.
    std::vector<char> buffer(2048, '\0');
    int size = static_cast<int>(buffer.size());
    int ok = call(buffer.data(), &size);
    if (ok && size > static_cast<int>(buffer.size())) {
        buffer.assign(static_cast<size_t>(size), '\0');
        ok = call(buffer.data(), &size);
    }
    // A failure leaves the caller's items untouched, while an empty list is a success with no
    // items. Callers need the result to tell the two apart.
    if (!ok) return false;
    items = SplitList(buffer.data(), std::min(buffer.size(), static_cast<size_t>(std::max(size, 0))));
    return true;
}

}  // namespace

bool MxEventNotifier::EnumerateDomains(std::vector<std::string>& domains) const {
    return ReadList([](char* buffer, int* size) { return TarvexUserDb_EnumerateDomains(buffer, size); },
                    domains);
}

bool MxEventNotifier::EnumerateAccounts(const std::string& domain, std::vector<std::string>& accounts) const {
    return ReadList(
        [&](char* buffer, int* size) {
            return TarvexUserDb_EnumerateUsersInDomain(domain.c_str(), buffer, size);
        },
        accounts);
}

bool MxEventNotifier::GetAccountProperty(const std::string& domain, const std::string& account,
                                         const std::string& property, std::string& value, int* type) const {
    // Both calls receive `type`, which may be null. It can be written even when the property is
    // not read and the result is false.
    return ReadTwoCall(
        [&](char* buffer, int* size) {
            return TarvexUserDb_GetUserInfo(domain.c_str(), account.c_str(), type, property.c_str(), buffer,
                                            size) != 0;
        },
        value);
}

bool MxEventNotifier::CheckDomainName(const std::string& domain, std::string& message) const {
    if (RefuseZeroByte(domain, message)) return false;
    char text[512] = {};
    // The null list and size ask for the verdict alone; a single name has no items to split.
    const int ok = TarvexUserDb_VerifyValue(TarvexVerify_DomainName, domain.c_str(), text, sizeof text,
                                            nullptr, nullptr);
    message.assign(text, strnlen(text, sizeof text));
    return ok != 0;
}

bool MxEventNotifier::SplitAddress(const std::string& address, std::string& localPart, std::string& domain,
                                   std::string& message) const {
    std::vector<std::string> items;
    if (!VerifyWithList(TarvexVerify_MailAddress, address, 1024, items, message)) return false;
    // The local part is item 0 and the domain item 1, so "joe" and "test" land in that order and a
    // missing item becomes empty. This relies on SplitExactList keeping empty items: dropping an
    // empty local part would move the domain into its place.
    localPart = items.size() > 0 ? items[0] : std::string();
    domain = items.size() > 1 ? items[1] : std::string();
    return true;
}

bool MxEventNotifier::SplitDomainList(const std::string& list, bool allowWildcards,
                                      std::vector<std::string>& items, std::string& message) const {
    // The flag only selects the kind of check. The 4096 bytes are a first guess, and
    // VerifyWithList enlarges the buffer for longer lists.
    return VerifyWithList(allowWildcards ? TarvexVerify_DomainListWildcards : TarvexVerify_DomainList, list,
                          4096, items, message);
}

bool MxEventNotifier::ExtractAddress(const std::string& input, std::string& address, std::string& rest,
                                     std::string& message) const {
    if (RefuseZeroByte(input, message)) return false;
    // The address and the rest are pieces of the input ("<postmaster>" gains
    // an at sign), so buffers of its size never cut them: a cut address
    // would be another one.
    const size_t size = std::max<size_t>(input.size() + 2, 1024);
    // Each buffer must be able to hold the whole input: 2000 characters give 2002 bytes, with room
    // for an added at sign and the terminator, while short inputs get 1024.
    std::vector<char> addressBuffer(size), restBuffer(size);
    char messageBuffer[513] = {};
    const int ok = TarvexUserDb_ExtractAddress(input.c_str(), addressBuffer.data(), static_cast<int>(size),
                                               restBuffer.data(), static_cast<int>(size), messageBuffer,
                                               sizeof messageBuffer);
    message.assign(messageBuffer, strnlen(messageBuffer, sizeof messageBuffer));
    // After a refusal only the message has changed; address and rest keep what the caller had in
    // them.
    if (!ok) return false;
    address.assign(addressBuffer.data(), strnlen(addressBuffer.data(), size));
    rest.assign(restBuffer.data(), strnlen(restBuffer.data(), size));
    return true;
}

bool MxEventNotifier::IsIpAddressRegistered(const std::string& address) const {
    return TarvexUserDb_IsIpAddressRegistered(address.c_str(), 900) != 0;
}
