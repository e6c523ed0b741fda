// The incoming queue's start-up scan, batch processing, retries and
// local-domain test.  The incoming file is deleted only after every local
// delivery, report and outgoing copy made from it is durable: the mailboxes
// of a batch are flushed together, then the batch's files are handed to the
// remover.  A recipient is marked done in a file that stays only once its
// delivery or its report is durable.
#include "mail/Module_IncomingQueue.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/MxExceptions.h"
#include "mail/MailboxBatch.h"
#include "mail/MessageFiles.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxEvent_QueueOutMessage.h"
#include "mail/MxMailEvents.h"
#include "mail/MxMessageExceptions.h"
#include "mail/PrimaryDomain.h"
#include "mail/SpareFiles.h"
#include "msgauth/CopySigner.h"
#include "msgauth/DkimKeyFiles.h"
#include "platform/InstallRoot.h"
#include "platform/ResourceErrors.h"
#include "userdb/TarvexDb.h"
#include "util/KvString.h"

namespace {

using tarvex::EqualsNoCase;

// An "AliasList" entry "*.example.org" matches every name below
// example.org (not example.org itself); any other entry matches its name.
bool AliasEntryMatches(std::string_view entry, std::string_view name) {
    // An entry of just "*." is no wildcard, because at least one character must follow the dot; it
    // is compared as a plain name.
    if (entry.size() > 2 && entry.substr(0, 2) == "*.") {
        // The dot stays in the suffix, so a match can begin only at a label boundary. For
        // "*.example.org" the suffix is ".example.org" (12 characters): "a.example.org" (13) ends
        // with it and matches, "notexample.org" ends with "texample.org" and does not, and
        // "example.org" (11) is too short.
        std::string_view suffix = entry.substr(1);
        return name.size() > suffix.size() && EqualsNoCase(name.substr(name.size() - suffix.size()), suffix);
    }
    return EqualsNoCase(entry, name);
}

// Keeps the statistic "IncomingQueue" raised while a message is processed,
// on every way out.
class InProcess {
  public:
    // The counter goes up here and down in the destructor, so copying is deleted: a copy would
    // count down a second time. InBatch holds the object through a unique_ptr, which lets the
    // batch item move without touching the statistic.
    explicit InProcess(const MxEventNotifier& module) : module_(module) {
        module_.AddStatistic("IncomingQueue", 1);
    }
    ~InProcess() { module_.AddStatistic("IncomingQueue", -1); }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

  private:
    const MxEventNotifier& module_;
};

// The text of the exception being handled.
std::string CurrentExceptionText() {
    // The bare throw raises the current exception again so that its type can be told apart. It
    // needs an exception in flight: outside a catch block it would end the process through
    // std::terminate.
    try {
        throw;
    } catch (const MxExceptions& e) {
        return "System error: " + e.GetReportText();
    } catch (const std::exception& e) {
        return std::string("System error: ") + e.what();
    } catch (...) {
        return "Unhandled exception initializing system.";
    }
}

// Marks the recipients of `done` (one mark per entry) done in the envelope
// of the file open on `fd`, durably; the error text, or empty.
std::string MarkDone(int fd, std::multiset<std::string> done) {
    // The set counts duplicates. If an address stands twice in the envelope and once in `done`,
    // one of its lines is marked and the other stays pending.
    if (done.empty()) return {};
    std::string head(MxEvent_Message::kEnvelopeLimit, '\0');
    // Reading with pread leaves the descriptor's file position where it was. A short read is
    // normal for a small file, and the buffer is then cut to what arrived before it is parsed.
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    if (n < 0) return fmt::format("error {} reading the envelope", errno);
    head.resize(static_cast<size_t>(n));
    tarvex::MessageEnvelope envelope;
    if (!tarvex::ParseEnvelope(head, envelope)) return "the envelope cannot be read back";
    for (const auto& rcpt : envelope.rcpts) {
        auto it = done.find(rcpt.address);
        // A line that already carries its mark is passed over without using up an entry of `done`,
        // so the entry remains for a later line with the same address.
        if (rcpt.done || it == done.end()) continue;
        // Erasing through the iterator removes one entry; erasing by value would remove all equal
        // addresses and leave their other lines unmarked. The mark itself overwrites one byte in
        // place, so no offset in the file shifts.
        done.erase(it);
        // The one byte 'T' of "To: " becomes 't'.
        if (::pwrite(fd, "t", 1, static_cast<off_t>(rcpt.offset)) != 1)
            return fmt::format("error {} marking a recipient done", errno);
    }
    // The marks count as made only after this flush. On an error some of them may be in the file
    // already, and the caller merely logs the text.
    if (::fdatasync(fd) != 0) return fmt::format("error {} flushing the recipient marks", errno);
    return {};
}

}  // namespace

// A message of the batch between its local deliveries and its end.
struct Module_IncomingQueue::InBatch {
    // Not owned: the caller of processBatch keeps the message alive until the batch has returned.
    MxEvent_HaveNewMessage* message = nullptr;
    // The position in the batch, given to MailboxBatch::BeginMessage. The flush result names its
    // failed recipients under the same number.
    size_t id = 0;
    // Set once the message has its file in the incoming directory, and released with the item, so
    // the statistic covers the wait for the batch's flush as well.
    std::unique_ptr<InProcess> counted;
    // Runs parallel to remoteOffsets: entry i of one belongs to entry i of the other, and finish
    // indexes both with the same i. Forward addresses are appended to both too.
    MxStringList remoteRcpts;
    MxStringList remoteOffsets;
    // The recipients of the file that the remote ones come from.
    MxStringList remoteSources;
    // Recipients that stay pending in the file, and the first reason.
    std::multiset<std::string> deferredRcpts;
    // The first reason wins and is the one logged when finish defers the file; later ones are
    // dropped.
    std::string deferReason;
    // The server is stopping: the rest of the batch stays queued.
    bool stopped = false;
    // An event whose file could not be written into the incoming directory.
    bool unwritten = false;

    // An address is inserted once per call, so a recipient listed twice and deferred twice has
    // both of its lines kept pending.
    void Defer(const std::string& rcpt, const std::string& why) {
        deferredRcpts.insert(rcpt);
        if (deferReason.empty()) deferReason = why;
    }
};

Module_IncomingQueue::Module_IncomingQueue()
    : MxThreadedNotifier(kModuleName, kModuleId),
      remover_(
          [this](const std::string& path, int error) {
              // The file stays and is delivered again at the next start: a repeat, not a loss.
              LogError(0,
                       "System error: " + MxException_CannotRemoveOldMessage(nullptr, error).GetReportText() +
                           " (" + path + ")");
          },
          // A finished file is written over by a later message rather than removed.
          [](const std::string& path) { return MxEvent_Message::getSpareFiles().Keep(path); }) {}

// The thread is stopped first because it works on this object's members. After that nothing else
// changes unwritten_ from the loop, and it can be read here without the lock. These messages exist
// in memory alone, unlike deferred ones, whose files are found by the next start-up scan.
Module_IncomingQueue::~Module_IncomingQueue() {
    StopThread();
    if (!unwritten_.empty())
        LogError(
            0, "{} messages that could not be written into the incoming directory are given up at the stop.",
            unwritten_.size());
}

void Module_IncomingQueue::InitializeModule() {
    // A configured zero or negative value becomes 1 ms. With a first delay of 0, doubling would
    // stay at 0 and a failing message would be retried without pause.
    retryFirst_ = std::chrono::milliseconds(std::max(1, GetConfigInteger("RetryFirstMs", kRetryFirstMs)));
    // The maximum is never below the first delay: with RetryFirstMs 2000 and RetryMaxMs 500, both
    // become 2000.
    retryMax_ = std::max(retryFirst_, std::chrono::milliseconds(GetConfigInteger("RetryMaxMs", kRetryMaxMs)));
}

void Module_IncomingQueue::RegisterRequests() {
    RegisterAsyncRequest(tarvex::kEventQueueOutMessage);
    RegisterSyncRequest(tarvex::kEventHandleLocalMessage);
    RegisterSyncRequest(tarvex::kEventBounceMessage);
    RegisterAsyncRequest(tarvex::kEventHaveNewMessage);
}

void Module_IncomingQueue::RegisterResponses() {
    RegisterAsyncResponse(tarvex::kEventHaveNewMessage);
    RegisterSyncResponse(tarvex::kEventLocalNodeCheck);
}

bool Module_IncomingQueue::HandleSyncEvent(int senderId, MxNotifyEvent& event) {
    if (event.GetEventId() != tarvex::kEventLocalNodeCheck) return false;
    auto& check = static_cast<MxEvent_LocalNodeCheck&>(event);
    // Three answers are spread over two flags: local sets isLocal, undecided sets unknown, remote
    // leaves both false. A sender has to look at `unknown` before it takes a false isLocal for
    // "remote".
    const DomainAnswer answer = checkLocalDomain(check.domain, check.resolvedDomain);
    check.isLocal = answer == DomainAnswer::kLocal;
    check.unknown = answer == DomainAnswer::kUnknown;
    return true;
}

// Handles a single event as a batch of one. On success the caller still owns the event; when the
// message could not be written, ownership passes to unwritten_ with one try counted.
void Module_IncomingQueue::HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) {
    if (event->GetEventId() != tarvex::kEventHaveNewMessage)
        throw MxException_EventNotHandled(event.get(), this);
    if (!processNewMessage(static_cast<MxEvent_HaveNewMessage&>(*event)))
        keepUnwritten(
            std::unique_ptr<MxEvent_HaveNewMessage>(static_cast<MxEvent_HaveNewMessage*>(event.release())),
            1);
}

size_t Module_IncomingQueue::GetWaitingCount() {
    // waitLock_ guards the waiting lists and their index. Messages being worked on are in neither
    // list and are not counted.
    std::lock_guard hold(waitLock_);
    return due_.size() + unwritten_.size();
}

// Gives the wait until the earliest of three things: a deferred file, an unwritten message or a
// repeated directory scan. With none of them pending, the whole `limit` is waited.
unsigned Module_IncomingQueue::msUntilDue(unsigned limit) {
    std::lock_guard hold(waitLock_);
    std::optional<Clock::time_point> next;
    if (!due_.empty()) next = due_.begin()->first;
    if (!unwritten_.empty())
        next = std::min(next.value_or(Clock::time_point::max()), unwritten_.begin()->first);
    // scanDue_ has a meaning only while a failed scan is outstanding, which scanTries_ above 0
    // tells.
    if (scanTries_ > 0) next = std::min(next.value_or(Clock::time_point::max()), scanDue_);
    if (!next) return limit;
    // Rounding up matters: 0.4 ms rounded down to 0 would wake the thread before anything is due,
    // and it would spin until the time came.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    // An overdue time gives a negative rest, which becomes 0, so the loop goes on without waiting.
    return static_cast<unsigned>(std::clamp<long long>(left.count(), 0, limit));
}

// `count` is the number of failed tries, from 1. With a first delay of 1000 ms and a maximum of
// 5000 ms, counts 1, 2, 3 and 4 give 1000, 2000, 4000 and 5000 (8000 cut down). Doubling stops
// once the maximum is reached, so a large count cannot overflow.
std::chrono::milliseconds Module_IncomingQueue::backOff(int count) const {
    auto delay = retryFirst_;
    for (int i = 1; i < count && delay < retryMax_; ++i) delay *= 2;
    return std::min(delay, retryMax_);
}

// Holds a message that has no file yet, ordered by the time of its next try. `tries` includes the
// write that just failed and sets the delay.
void Module_IncomingQueue::keepUnwritten(std::unique_ptr<MxEvent_HaveNewMessage> message, int tries) {
    const auto delay = backOff(tries);
    LogWarning(1, "A message of {} waits to be written into the incoming directory; next try in {} s.",
               message->getMailFrom(), std::chrono::duration<double>(delay).count());
    std::lock_guard hold(waitLock_);
    unwritten_.emplace(Clock::now() + delay, Unwritten{tries, std::move(message)});
}

void Module_IncomingQueue::takeDueUnwritten(size_t room,
                                            std::vector<std::unique_ptr<MxEvent_HaveNewMessage>>& taken,
                                            std::map<const MxEvent_HaveNewMessage*, int>& tries) {
    std::lock_guard hold(waitLock_);
    const auto now = Clock::now();
    // The list is ordered by due time, so the first entry that is not due ends the search.
    for (; room > 0 && !unwritten_.empty() && unwritten_.begin()->first <= now; --room) {
        // The count is noted under the message's address before the pointer is moved out. The
        // object itself does not move, so ThreadLoop can look the count up by the same address
        // after the batch.
        tries[unwritten_.begin()->second.message.get()] = unwritten_.begin()->second.tries;
        taken.push_back(std::move(unwritten_.begin()->second.message));
        unwritten_.erase(unwritten_.begin());
    }
}

void Module_IncomingQueue::ThreadLoop() {
    while (IsRunning()) {
        std::vector<std::unique_ptr<MxNotifyEvent>> events;
        // The thread sleeps here at most until the next retry is due, or for the idle time. The
        // loop after it takes what is already queued without waiting, so a burst of messages
        // shares one mailbox flush.
        if (auto first = WaitForEvent(msUntilDue(kIdleWaitMs))) events.push_back(std::move(first));
        while (!events.empty() && events.size() < kMaxBatch) {
            auto next = DequeueEvent();
            if (!next) break;
            events.push_back(std::move(next));
        }
        // A scan that failed at the start is repeated here, before the batch is filled, so files
        // it finds can join this same round through loadDue.
        if (scanTries_ > 0 && Clock::now() >= scanDue_) scanLeftOvers(true);
        // Each message of the batch with its owner and the writes tried so far.
        std::vector<std::unique_ptr<MxEvent_HaveNewMessage>> owned;
        std::map<const MxEvent_HaveNewMessage*, int> tries;
        for (auto& event : events) {
            if (event->GetEventId() == tarvex::kEventHaveNewMessage)
                owned.emplace_back(static_cast<MxEvent_HaveNewMessage*>(event.release()));
            else
                LogError(0,
                         "System error: " + MxException_EventNotHandled(event.get(), this).GetReportText());
        }
        // New messages take the places first, then unwritten ones, then deferred files. Each step
        // gets only the room left, so a batch does not exceed kMaxBatch, and what finds no place
        // stays in its list for a later round.
        if (owned.size() < kMaxBatch) takeDueUnwritten(kMaxBatch - owned.size(), owned, tries);
        if (owned.size() < kMaxBatch) loadDue(kMaxBatch - owned.size(), owned);
        if (owned.empty()) continue;
        // Plain pointers for the batch; `owned` keeps the objects alive until the unwritten ones
        // have been picked out below.
        std::vector<MxEvent_HaveNewMessage*> messages;
        for (auto& message : owned) messages.push_back(message.get());
        const std::vector<MxEvent_HaveNewMessage*> unwritten = processBatch(messages);
        for (auto& message : owned)
            if (std::find(unwritten.begin(), unwritten.end(), message.get()) != unwritten.end()) {
                // A message that came as a new event has no entry, and the lookup creates it as 0,
                // so its first failed write counts as 1. One taken from unwritten_ goes on from
                // its earlier count.
                const int count = tries[message.get()] + 1;
                keepUnwritten(std::move(message), count);
            }
    }
}

// Names are taken off the schedule under the lock and the files are opened after it is released,
// because defer and forget take the same lock. The deferral counts stay, so a file that fails
// again waits longer than before.
void Module_IncomingQueue::loadDue(size_t room,
                                   std::vector<std::unique_ptr<MxEvent_HaveNewMessage>>& loaded) {
    std::vector<std::string> names;
    {
        std::lock_guard hold(waitLock_);
        const auto now = Clock::now();
        while (!due_.empty() && names.size() < room && due_.begin()->first <= now) {
            names.push_back(due_.begin()->second);
            // The due_ entry goes last: its string is still needed as the key for this erase.
            scheduled_.erase(due_.begin()->second);
            due_.erase(due_.begin());
        }
    }
    for (const std::string& name : names) {
        auto message = std::make_unique<MxEvent_HaveNewMessage>();
        const std::string path = message->getMessageDirectory() + "/" + name;
        try {
            if (message->loadFromFile(path)) {
                message->closeFileHandle();  // opened again when its turn comes
                loaded.push_back(std::move(message));
                continue;
            }
            if (message->isInternal()) {
                // No envelope can be read from it: it goes to the "bad"
                // folder, once, for a person to look at.
                message->closeFileHandle();
                std::string movedTo;
                if (const int e = tarvex::MoveAside(message->getMessageDirectory(), name, movedTo); e != 0)
                    LogError(0, "Incoming file {} cannot be read as a message, nor moved aside: {}", name,
                             std::strerror(e));
                else
                    LogError(0, "Incoming file {} cannot be read as a message; it is moved to {}.", name,
                             movedTo);
            } else {
                // Its envelope was read and failed the check.
                message->deleteMessageFile();
            }
            // Reached when the file was moved aside or deleted, or when either was tried without
            // success. Its deferral count goes too, and it is not tried again in this run unless a
            // repeated scan picks it up.
            forget(name);
        } catch (const MxExceptions& e) {
            if (e.GetSystemError() == ENOENT) {
                forget(name);  // finished meanwhile (a stop, another run)
                continue;
            }
            LogError(0, "System error: " + e.GetReportText());
            // A passing error puts the file back on the schedule with a longer delay. Any other
            // error drops it from the schedule but leaves it on disk, where the next start-up scan
            // finds it.
            if (tarvex::IsTemporaryError(e.GetSystemError()))
                defer(name, "it cannot be read now");
            else
                forget(name);
        }
    }
}

// Schedules the next try of a file and raises its count, which forget clears. The file is not
// touched here.
void Module_IncomingQueue::defer(const std::string& fileName, const std::string& why) {
    std::lock_guard hold(waitLock_);
    const auto delay = backOff(++deferrals_[fileName]);
    // A file has at most one place in due_. An older one is removed first; otherwise the file
    // would be taken twice and its recipients served twice.
    if (auto it = scheduled_.find(fileName); it != scheduled_.end()) {
        due_.erase(it->second);
        scheduled_.erase(it);
    }
    // scheduled_ keeps the iterator into due_, so an entry can be removed by name without a search
    // through the times.
    scheduled_[fileName] = due_.emplace(Clock::now() + delay, fileName);
    LogWarning(1, "Message {} stays queued: {}; next try in {} s.", fileName, why,
               std::chrono::duration<double>(delay).count());
}

// Ends the bookkeeping for a file that is finished, passed on or given up. It does nothing for a
// name that was never deferred, so callers need not check.
void Module_IncomingQueue::forget(const std::string& fileName) {
    std::lock_guard hold(waitLock_);
    deferrals_.erase(fileName);
    if (auto it = scheduled_.find(fileName); it != scheduled_.end()) {
        due_.erase(it->second);
        scheduled_.erase(it);
    }
}

// False means one thing: the message could not be written and the caller must keep it. A deferred,
// bounced or failed message also gives true, since it has been dealt with here.
bool Module_IncomingQueue::processNewMessage(MxEvent_HaveNewMessage& message) {
    return processBatch({&message}).empty();
}

std::vector<MxEvent_HaveNewMessage*> Module_IncomingQueue::processBatch(
    const std::vector<MxEvent_HaveNewMessage*>& messages) {
    // An exception ends the work on one message; its incoming file stays
    // (if it was not moved or deleted yet) and is tried again later.
    auto guarded = [this](MxEvent_HaveNewMessage& message, auto step) {
        try {
            // A step's false result is passed through; an exception is turned into false as well,
            // so one message cannot end the batch for the others.
            return step();
        } catch (...) {
            const std::string text = CurrentExceptionText();
            LogError(0, text);
            // An event without a file name, or whose file was already moved or removed, has
            // nothing on disk to retry and is not scheduled.
            if (!message.getFileName().empty() && ::access(message.getFilePath().c_str(), F_OK) == 0)
                defer(message.getFileName(), "its processing failed");
        }
        return false;
    };
    std::vector<InBatch> delivered;
    std::vector<MxEvent_HaveNewMessage*> unwritten;
    tarvex::MailboxBatch mailboxes;
    for (size_t i = 0; i < messages.size(); ++i) {
        InBatch item;
        item.message = messages[i];
        item.id = i;
        // Comes before the deliveries, so that a later flush failure can be assigned to this
        // message by its number.
        mailboxes.BeginMessage(i);
        const bool goesOn = guarded(*item.message, [&] { return deliverLocally(item, mailboxes); });
        // Until its end, the message waits for the batch without a descriptor.
        item.message->closeFileHandle();
        // Read before the item is moved into `delivered`; the moved-from item is not looked at
        // again.
        const bool stopped = item.stopped;
        if (item.unwritten) unwritten.push_back(item.message);
        // Only messages whose deliveries ran through reach finish. The others were deferred, given
        // up with a report, or not written, and have no end to be made.
        if (goesOn) delivered.push_back(std::move(item));
        // Stopped in the middle: the rest of the batch stays queued.
        if (stopped) break;
    }
    // The turning point of the batch: finish may remove incoming files, so it must not run before
    // the mailboxes are flushed. If the order were reversed, a crash in between could lose mail
    // that is in neither place.
    const tarvex::MailboxBatch::Result flushed = mailboxes.Commit();
    for (const std::string& error : flushed.errors) LogError(0, ":" + error);
    if (mailboxes.FlushCount() > 0)
        LogTrace(4, "Batch of {} messages, {} mailbox flushes.", messages.size(), mailboxes.FlushCount());
    for (InBatch& item : delivered) {
        // A failed flush takes back a delivery that seemed done: its recipients become pending,
        // finish keeps the file, and they are served again at the next try.
        if (auto it = flushed.notDurable.find(item.id); it != flushed.notDurable.end())
            for (const std::string& rcpt : it->second)
                item.Defer(rcpt, "a mailbox it went to could not be flushed");
        // An exception in finish defers the message while its file is still there; the others of
        // the batch are finished regardless.
        guarded(*item.message, [&] {
            finish(item);
            return true;
        });
    }
    return unwritten;
}

void Module_IncomingQueue::StartModule() {
    ::clock_gettime(CLOCK_REALTIME_COARSE, &startedAt_);
    // The mailboxes' lock files are made once, beside the queue's files.
    tarvex::MailboxFile::KeepLockFilesIn(std::make_unique<MxEvent_HaveNewMessage>()->getMessageDirectory());
    // At the start every matching file belongs to an earlier run, so no times are compared.
    // startedAt_ has been set before this, because a repeated scan needs it to tell old files from
    // new ones.
    scanLeftOvers(false);
    SetStatistic("IncomingQueue", 0);
}

void Module_IncomingQueue::scanLeftOvers(bool afterStart) {
    // Made just to ask for the directory; it never becomes a message of the queue.
    auto spare = std::make_unique<MxEvent_HaveNewMessage>();
    const std::string directory = spare->getMessageDirectory();
    // Whether `name` stands for a file of an earlier run.
    auto leftOver = [&](const std::string& name) {
        if (!afterStart) return true;
        struct stat st {};
        // A file that cannot be examined does not count as left over, so it is neither deleted as
        // temporary nor queued.
        if (::stat((directory + "/" + name).c_str(), &st) != 0) return false;
        // Seconds are compared first, nanoseconds only within the same second: for a start at 100
        // s + 500 ns, a file changed at 100 s + 499 ns is old and one at 100 s + 500 ns is not.
        // Without this test a repeated scan would delete temporary files that are being written
        // now, and queue messages that are already in work.
        return st.st_ctim.tv_sec < startedAt_.tv_sec ||
               (st.st_ctim.tv_sec == startedAt_.tv_sec && st.st_ctim.tv_nsec < startedAt_.tv_nsec);
    };
    int tempError = 0, error = 0;
    std::vector<std::string> temporary = tarvex::ListMessageFiles(directory, "temp_inmsg_*.msg", &tempError);
    // The spares of an earlier run hold nothing to deliver.
    if (tempError == 0)
        for (std::string& name :
             tarvex::ListMessageFiles(directory, tarvex::SpareFiles::kPattern, &tempError))
            temporary.push_back(std::move(name));
    const std::vector<std::string> names = tarvex::ListMessageFiles(directory, "newmsg*.msg", &error);
    if (error == 0) error = tempError;
    // One unreadable listing stops the whole scan before anything is deleted or queued, so the
    // next try starts from the same state.
    if (error != 0) {
        // Not an empty queue: its messages wait for the next read.
        const auto delay = backOff(++scanTries_);
        scanDue_ = Clock::now() + delay;
        LogError(0, "Cannot read the incoming directory {}: {}; it is read again in {} s.", directory,
                 std::strerror(error), std::chrono::duration<double>(delay).count());
        return;
    }
    for (const std::string& name : temporary)
        if (leftOver(name)) ::unlink((directory + "/" + name).c_str());
    // Only the names are kept: each file is opened when its turn comes.
    size_t queued = 0;
    {
        std::lock_guard hold(waitLock_);
        const auto now = Clock::now();
        // A file already on the schedule keeps its place and its delay.
        for (const std::string& name : names)
            if (!scheduled_.count(name) && leftOver(name)) {
                // All of them share one due time and are added at the end of the equal times, so
                // they are taken in the order of the listing.
                scheduled_[name] = due_.emplace_hint(due_.end(), now, name);
                ++queued;
            }
    }
    if (scanTries_ > 0)
        LogWarning(0, "The incoming directory {} could be read again; {} messages left over are queued.",
                   directory, queued);
    // Back to 0 also switches the repetition off: msUntilDue and ThreadLoop consider scanDue_ only
    // while this count is above 0.
    scanTries_ = 0;
}

// Reports on the message as a whole, with no recipient lists. The result decides over the file:
// callers may delete it only when this returns true.
bool Module_IncomingQueue::bounce(MxEvent_HaveNewMessage& message, const std::string& text, int statusCode,
                                  const std::string& codeText) {
    MxEvent_BounceMessage report;
    report.message = &message;
    report.text = text;
    report.statusCode = statusCode;
    report.codeText = codeText;
    SendSyncEvent(report);
    return report.reported;
}

// Returns true when finish has to end the message, even if every recipient was deferred, and false
// when its fate is settled here: not written, deferred, or given up with a report.
bool Module_IncomingQueue::deliverLocally(InBatch& item, tarvex::MailboxBatch& mailboxes) {
    MxEvent_HaveNewMessage& message = *item.message;
    // The file comes first, since retries, recipient marks and the outgoing copy all work on it.
    // Without it no delivery is started and the message goes back to the caller.
    if (!message.writeMessageSafely(this, true, false)) {
        item.unwritten = true;
        return false;
    }
    message.reopenFileHandle();
    item.counted = std::make_unique<InProcess>(*this);
    const std::string primary = batchPrimary(mailboxes);

    std::string error;
    try {
        if (!message.loadHeaders()) error = "Could not load message headers.";
    } catch (const MxExceptions& e) {
        // A read that fails for a passing cause (EIO, ENOMEM...) is tried
        // again; the message is not given up for it.
        if (tarvex::IsTemporaryError(e.GetSystemError())) {
            LogWarning(0, "Error loading message: " + e.GetReportText());
            defer(message.getFileName(), "its headers cannot be read now");
            return false;
        }
        error = "Error occured loading message: " + e.GetReportText();
    } catch (...) {
        error = "Unhandled error occured loading message.";
    }
    // A message given up for good goes only once its report is on disk.
    auto giveUp = [&](const std::string& text, int statusCode, const std::string& codeText) {
        // Without a written report the file is kept and the whole message is tried again, so the
        // sender is not left without either delivery or notice.
        if (bounce(message, text, statusCode, codeText)) {
            message.deleteMessageFile();
            forget(message.getFileName());
        } else {
            defer(message.getFileName(), "its report could not be written");
        }
        return false;
    };
    if (!error.empty()) {
        LogWarning(0, "Error loading message: " + error);
        return giveUp("Message load failure at " + primary + ":\r\n" + error, 500,
                      "Local error processing message.");
    }
    // Checked before any recipient is looked at, so a message going in circles leaves no further
    // mailbox copies.
    if (!message.checkReceivedLimit(primary, kReceivedLimit)) {
        LogWarning(0, "Too many received lines found, bouncing message.");
        return giveUp("Message cycle detected at " + primary + ":\r\nReceived check exceeds router limit.",
                      546, "Received check exceeds router limit.");
    }

    // Four parallel lists, one entry each per local recipient: the address as it stands in the
    // file, its local part, its domain as written, and the domain that resolved to. They must grow
    // together.
    MxStringList localRcpts, localUsers, localDomains, localResolved;
    MxStringList& remoteRcpts = item.remoteRcpts;
    MxStringList& remoteOffsets = item.remoteOffsets;
    MxStringList illegalRcpts, illegalReasons, illegalCodes;
    const MxStringList& rcpts = message.getRcptList();
    const MxStringList& offsets = message.getRcptOffsets();
    for (size_t i = 0; i < rcpts.size(); ++i) {
        std::string localPart, domain, splitError, resolved;
        // An address that cannot be split joins the failed recipients and shares their report; the
        // other recipients are served as usual.
        if (!SplitAddress(rcpts[i], localPart, domain, splitError)) {
            illegalRcpts.push_back(rcpts[i]);
            illegalReasons.push_back("Illegal recipient address: " + splitError);
            illegalCodes.push_back(kIllegalAddress);
            continue;
        }
        switch (batchDomain(mailboxes, domain, resolved)) {
            case DomainAnswer::kLocal:
                localRcpts.push_back(rcpts[i]);
                localUsers.push_back(std::move(localPart));
                localDomains.push_back(std::move(domain));
                localResolved.push_back(std::move(resolved));
                break;
            case DomainAnswer::kRemote:
                item.remoteSources.push_back(rcpts[i]);
                remoteRcpts.push_back(rcpts[i]);
                remoteOffsets.push_back(i < offsets.size() ? offsets[i] : "-1");
                break;
            case DomainAnswer::kUnknown:
                // Neither a bounce nor a remote copy is right while the answer is open, so the
                // recipient waits in the file.
                item.Defer(rcpts[i], "the user database cannot tell whether '" + domain + "' is local");
                break;
        }
    }

    if (!localRcpts.empty()) {
        MxEvent_HandleLocalMessage local;
        local.sourceModule = this;
        local.message = &message;
        local.batch = &mailboxes;
        local.inRcpts = &localRcpts;
        local.inUsers = &localUsers;
        local.inDomains = &localDomains;
        local.inLocalDomains = &localResolved;
        // The event points at local lists and at this batch. That works because the call is
        // synchronous: the lists outlive the handler's use of them.
        SendSyncEvent(local);
        // Set when the handler broke off because of a stop. The message still goes to finish, so
        // recipients served before the stop get their marks.
        item.stopped = local.deferred;
        for (size_t i = 0; i < local.deferredRcpts.size(); ++i)
            item.Defer(local.deferredRcpts[i],
                       i < local.deferredReasons.size() ? local.deferredReasons[i] : "");
        // Failures from the account handler are added to the illegal addresses, so one report
        // covers both.
        for (size_t i = 0; i < local.failedRcpts.size(); ++i) {
            illegalRcpts.push_back(std::move(local.failedRcpts[i]));
            illegalReasons.push_back(i < local.failedReasons.size() ? std::move(local.failedReasons[i]) : "");
            illegalCodes.push_back(i < local.failedCodes.size() ? std::move(local.failedCodes[i]) : "");
        }
        for (size_t i = 0; i < local.forwardRcpts.size(); ++i) {
            if (i < local.forwardSources.size()) item.remoteSources.push_back(local.forwardSources[i]);
            remoteRcpts.push_back(std::move(local.forwardRcpts[i]));
            remoteOffsets.push_back(i < local.forwardOffsets.size() ? std::move(local.forwardOffsets[i])
                                                                    : "-1");
        }
    }

    if (!illegalRcpts.empty()) {
        MxEvent_BounceMessage report;
        report.message = &message;
        report.rcpts = illegalRcpts;
        report.reasons = illegalReasons;
        report.codes = illegalCodes;
        // One report for all failed recipients, with reasons and codes parallel to them. It is
        // made before finish, which treats each recipient not deferred as done.
        SendSyncEvent(report);
        // Unreported recipients are not done: they are tried again.
        if (!report.reported)
            for (const std::string& rcpt : illegalRcpts)
                item.Defer(rcpt, "their report could not be written");
    }

    return true;
}

std::string Module_IncomingQueue::batchPrimary(tarvex::MailboxBatch& mailboxes) const {
    if (const std::string* known = mailboxes.Recall("primary")) return *known;
    std::string primary = tarvex::PrimaryDomainName();
    // An empty name is not remembered, so the next message of the batch asks again.
    if (!primary.empty()) mailboxes.Remember("primary", primary);
    return primary;
}

Module_IncomingQueue::DomainAnswer Module_IncomingQueue::batchDomain(tarvex::MailboxBatch& mailboxes,
                                                                     const std::string& domain,
                                                                     std::string& resolvedDomain) const {
    // "l<resolved>" or "r".
    const std::string key = "domain\n" + domain;
    // A batch asks the user database once per domain. The "domain\n" prefix keeps these keys apart
    // from "primary" in the same store.
    if (const std::string* known = mailboxes.Recall(key)) {
        if ((*known)[0] == 'r') return DomainAnswer::kRemote;
        // The text after the first letter is the resolved domain: "lexample.org" gives
        // "example.org".
        resolvedDomain = known->substr(1);
        return DomainAnswer::kLocal;
    }
    // Works on a copy, so the caller's value changes only for a local domain.
    std::string resolved = resolvedDomain;
    const DomainAnswer answer = checkLocalDomain(domain, resolved);
    // An undecided answer is not stored: the next recipient of that domain asks the database again
    // instead of inheriting a passing failure.
    if (answer == DomainAnswer::kLocal) mailboxes.Remember(key, "l" + resolved);
    if (answer == DomainAnswer::kRemote) mailboxes.Remember(key, "r");
    if (answer == DomainAnswer::kLocal) resolvedDomain = std::move(resolved);
    return answer;
}

// Returns the lines to put on top of the outgoing copy. An empty list means that the copy goes out
// unsigned; a passing failure throws instead. The message's file must be open, because its body is
// read through the handle.
std::vector<std::string> Module_IncomingQueue::copySignature(MxEvent_HaveNewMessage& message) {
    std::vector<std::string> fields;
    try {
        message.getHeaderList(fields);
    } catch (const MxExceptions&) {
        return {};
    }
    auto findKey = [this](const std::string& domain) {
        std::string resolved;
        if (!isLocalDomain(domain, resolved)) return tarvex::DkimKeyAnswer{};
        // The key is looked up under the resolved domain, so mail from an alias domain uses the
        // key of the domain it stands for.
        tarvex::DkimKeyAnswer answer = tarvex::DkimKeyFiles::FindForDomain(
            tarvex::InstallRoot(), resolved,
            [this](const std::string& d, const std::string& p, std::string& v) {
                return GetDomainProperty(d, p, v);
            });
        if (!answer.key && !answer.error.empty() && !answer.temporary)
            LogWarning(1, "DKIM key of domain '{}' not usable: {}", resolved, answer.error);
        return answer;
    };
    std::string error;
    std::optional<std::vector<std::string>> lines = tarvex::CopySigner::Lines(
        fields, message.getMailFrom(), GetConfigStringFrom("SmtpReceiver", "SmtpHostName"),
        message.getFileHandle(), message.getBodyOffset(), findKey, error);
    // A passing fault: the copy is not made unsigned, it waits (finish
    // defers the recipients it is for).
    if (!lines) throw std::runtime_error("its copy for remote hosts cannot be signed for now: " + error);
    // Lines with an error text mean a lasting problem: waiting would not help, so the copy goes
    // out and the reason is logged.
    if (!error.empty())
        LogWarning(1, "Message {}: its copy for remote hosts goes unsigned: {}", message.getFileName(),
                   error);
    return std::move(*lines);
}

// Ends a message by one of four ways: remove the file, turn it into the outgoing file, write an
// outgoing copy, or keep it with the finished recipients marked. Must run after the batch's
// commit, since the first three let the incoming file go when no recipient is pending.
void Module_IncomingQueue::finish(InBatch& item) {
    MxEvent_HaveNewMessage& message = *item.message;
    const MxStringList& remoteRcpts = item.remoteRcpts;
    const std::string name = message.getFileName();
    bool stays = !item.deferredRcpts.empty();
    if (!stays && remoteRcpts.empty()) {
        // Every delivery and report made from it is durable (the batch's
        // mailboxes were flushed): the file may go.
        remover_.Remove(message.getFilePath());
        forget(name);
        return;
    }
    // processBatch closed the descriptor after the local deliveries; the copy, the signature and
    // the marks need it again.
    message.reopenFileHandle();
    // The lists must be equal entry by entry. A local, failed or forwarded recipient makes them
    // differ, and the message then needs a copy with its own recipient list.
    if (!stays && remoteRcpts == message.getRcptList()) {
        // A message for remote recipients only becomes the outgoing file itself.
        auto outgoing = std::make_unique<MxEvent_QueueOutMessage>();
        // When the file cannot be taken over, nothing is returned and the copy below is made
        // instead.
        if (outgoing->takeFileOf(message)) {
            forget(name);
            PostAsyncEvent(std::move(outgoing));
            return;
        }
    }
    if (!remoteRcpts.empty()) {
        try {
            auto outgoing = std::make_unique<MxEvent_QueueOutMessage>();
            for (size_t i = 0; i < remoteRcpts.size(); ++i)
                outgoing->addRcptTo(remoteRcpts[i], static_cast<int>(std::strtol(
                                                        item.remoteOffsets[i].c_str(), nullptr, 10)));
            // A local sender's mail that was not signed as it was
            // received (a forward) is signed in its copy.
            outgoing->setTopLines(copySignature(message));
            // With recipients staying, the file stays too and the copy
            // takes only the remote ones.
            outgoing->moveEvent(message, false, stays);
            // Posted after the copy has been written; an exception on the way there leads to the
            // catch block and no half-made message is queued.
            PostAsyncEvent(std::move(outgoing));
            if (!stays) {
                forget(name);
                return;
            }
        } catch (...) {
            LogError(0, CurrentExceptionText());
            // The recipients they came from stay pending (a forward is
            // followed again from its account at the next try).
            for (const std::string& source : item.remoteSources)
                item.Defer(source, "its outgoing copy could not be written");
            stays = true;
        }
    }

    // Every recipient done is marked so in the file that stays.
    std::multiset<std::string> done;
    std::multiset<std::string> pending = item.deferredRcpts;
    // Splits the file's recipients into pending and done, counting duplicates. With a, a, b in the
    // file and one a deferred, the first a uses up the pending entry, and the second a and b are
    // done; MarkDone then marks one line of a and the line of b.
    for (const std::string& rcpt : message.getRcptList()) {
        if (auto it = pending.find(rcpt); it != pending.end())
            pending.erase(it);
        else
            done.insert(rcpt);
    }
    // A failure here is logged and the message still goes on to its next try, because keeping the
    // pending recipients matters more than avoiding a repeat.
    if (std::string error = MarkDone(message.getFileHandle(), done); !error.empty())
        LogError(0, "Message {}: the recipients done could not be marked so ({}); they may get it again.",
                 name, error);
    message.closeFileHandle();
    // On a stop no new try is scheduled: the file stays in the directory for the next start's
    // scan.
    if (!item.stopped) defer(name, item.deferReason);
}

Module_IncomingQueue::DomainAnswer Module_IncomingQueue::checkLocalDomain(const std::string& domain,
                                                                          std::string& resolvedDomain) const {
    // An address without a domain is local, and resolvedDomain keeps whatever the caller put in.
    if (domain.empty()) return DomainAnswer::kLocal;
    std::string value;
    // The property serves as a test that the domain exists; its value is not used.
    if (GetDomainProperty(domain, "Description", value)) {
        resolvedDomain = domain;
        LogTrace(5, "Node '{}' is a local domain.", domain);
        return DomainAnswer::kLocal;
    }
    int code = 0;
    std::string text;
    // Asks why the lookup just failed, so it has to come before the next database call.
    GetUserDbError(code, text);
    if (code != TarvexUserDbError_DomainNotFound) {
        // Only a definite "not found" makes a domain remote.
        LogTrace(5, "Error getting description field for domain '{}':{}", domain, text);
        return DomainAnswer::kUnknown;
    }
    LogTrace(5, "Node '{}' is not a primary domain, trying aliases.", domain);
    std::vector<std::string> domains;
    // Without the list of domains no alias can be ruled out, so the answer stays open.
    if (!EnumerateDomains(domains)) return DomainAnswer::kUnknown;
    for (const std::string& candidate : domains) {
        std::string aliases, message;
        std::vector<std::string> entries;
        if (!GetDomainProperty(candidate, "AliasList", aliases)) {
            std::string why;
            // A definite failure means this domain has no usable alias list, and the search goes
            // on. Otherwise the unread list might name the domain, and calling it remote could
            // send local mail out.
            if (!UserDbFailureIsDefinite(why)) {
                LogTrace(5, "Error getting alias list of domain '{}':{}", candidate, why);
                return DomainAnswer::kUnknown;
            }
            continue;
        }
        if (!SplitDomainList(aliases, true, entries, message)) continue;
        for (const std::string& entry : entries) {
            // The first match wins, in the order in which the domains were enumerated.
            if (!AliasEntryMatches(entry, domain)) continue;
            resolvedDomain = candidate;
            LogTrace(5, "Node '{}' aliased to domain '{}'.", domain, candidate);
            return DomainAnswer::kLocal;
        }
    }
    LogTrace(5, "Node '{}' is not a local domain.", domain);
    // Reached only when the domain itself was definitely not found and no alias list failed for a
    // passing cause.
    return DomainAnswer::kRemote;
}
