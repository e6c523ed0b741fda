// The retry manager: keeps the outgoing messages that could not reach all
// their hosts, sends each back to the outgoing queue when its schedule says
// so, tells the sender after one day that the message is delayed and gives
// up after seven days with a failure report.  It keeps per-host books, so
// that a new message for a host that is already waited for joins the wait,
// and a delivery to such a host lets the next message for it go at once.
// It also builds every delivery status report (RFC 3464) that the other
// modules ask for.  A message has one holder at a time: while it is out on
// a retry round it belongs to the outgoing queue; the books keep its hosts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/MxThreadedNotifier.h"
#include "util/KvSyncObject.h"

namespace tarvex {
struct DeliveryReport;
}

class MxEvent_Message;
class MxEvent_QueueOutMessage;
class MxEvent_UnableToSend;
class MxEvent_SendToNode;
class MxEvent_SentRetry;
class MxEvent_BounceMessage;

class Module_RetryManager : public MxThreadedNotifier {
  public:
    static constexpr int kModuleId = 7;
    static constexpr const char* kModuleName = "RetryManager";
    static constexpr const char* kTimerName = "RetryOutgoingMessages";
    // The tick's period; "TimerPeriod" (ms) may make it shorter.
    static constexpr int kTimerPeriodMs = 15000;
    static constexpr int kMinimumTimerPeriodMs = 100;
    static constexpr const char* kServerName = "Tarvex-Smtp";
    static constexpr long kDelayNoticeAgeSeconds = 86400;
    // Names tried for the delay-notice rename ("_" + name, then "_1" ...).
    static constexpr int kRenameTries = 100;

    Module_RetryManager();
    ~Module_RetryManager() override;

    void InitializeModule() override;
    void RegisterRequests() override;
    void RegisterResponses() override;
    bool HandleSyncEvent(int senderId, MxNotifyEvent& event) override;
    void SystemStopping() override;

    // The housekeeping tick, every 15 s in this module's thread: due
    // messages go back to the outgoing queue (all of them after a flush
    // request, `tarvexctl queue flush`), and the outgoing queue's remote
    // queue start gets its turn.
    void handleTimer();

    // Messages in the books (waiting here or out on a retry round), and of
    // those the ones waiting here.
    size_t GetScheduledCount();
    size_t GetWaitingCount();

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override;

  private:
    void handleUnableToSend(MxEvent_UnableToSend& event);
    void handleSendToNode(MxEvent_SendToNode& event);
    void handleSentRetry(MxEvent_SentRetry& event);
    void handleBounce(MxEvent_BounceMessage& event);

    // The delay notice, when the message is older than a day and has had
    // none: once its report is written, the file is renamed with a leading
    // "_"; a report that failed is tried at the next failed attempt.
    void giveDelayNotice(MxEvent_QueueOutMessage& message, uint32_t now);
    // The file's mark of its delay notice (a leading "_"), renamed and its
    // directory synced: false when it is not on disk yet (to be tried again).
    bool markNotice(MxEvent_QueueOutMessage& message);
    // A simple report on `message` (delay or expiry); false when it could
    // not be written.
    bool simpleReport(MxEvent_Message& message, const std::string& text, bool fatal, int statusCode,
                      const std::string& codeText);
    // Builds a report and hands it to the incoming queue as a new message.
    std::string signedReport(const tarvex::DeliveryReport& report);
    // True when the report is on disk in the incoming queue, or none is due
    // (a null sender, a report on a report); false when it could not be
    // written (logged): then what it reports is not done.
    bool buildReport(MxEvent_Message& message, const std::string& summary, const std::string& detail,
                     const std::vector<std::string>* rcpts, const std::vector<std::string>& statuses,
                     bool fatal, int statusCode, const std::string& codeText);
    const std::string& postmaster();

    // The books: the hosts that message `id` waits for (an entry for it is
    // made), and taking it out of them.  Statistics follow.
    void setHosts(uint32_t id, std::vector<std::string> hosts);
    void forget(uint32_t id);

    KvSyncObject lock_;
    // Messages waiting here, by id.
    std::map<uint32_t, std::unique_ptr<MxEvent_QueueOutMessage>> waiting_;
    // Every scheduled message (waiting here or out on a round) and its hosts.
    std::map<uint32_t, std::vector<std::string>> books_;
    // Host -> ids of the messages that wait for it.
    std::map<std::string, std::set<uint32_t>> hostWaiters_;
    std::string flushPath_;
    KvSyncObject postmasterLock_;
    std::string postmaster_;
};
