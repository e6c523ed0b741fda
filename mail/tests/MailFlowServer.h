// The three real mail modules on the real dispatcher, with stand-ins for the
// modules of later stages that answer their events and record them: the
// retry manager (delivery status report requests), the outgoing queue (new
// outgoing messages) and the SMTP receiver (local-domain questions and
// received messages).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/MxEventNotifierCore.h"
#include "mail/Module_AccountHandler.h"
#include "mail/Module_IncomingQueue.h"
#include "mail/Module_MailStoreInterface.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxMailEvents.h"
#include "mail/tests/MailTestSupport.h"

namespace tarvex::test {

struct BounceRecord {
    std::string filePath;
    bool fileExisted = false;
    std::string text;
    bool fatal = false;
    int statusCode = 0;
    std::string codeText;
    MxStringList rcpts, reasons, codes;
};

class FakeRetryManager : public MxEventNotifier {
  public:
    FakeRetryManager() : MxEventNotifier("RetryManager", 7) {}
    void RegisterRequests() override { RegisterAsyncRequest(kEventHaveNewMessage); }
    void RegisterResponses() override { RegisterSyncResponse(kEventBounceMessage); }
    bool HandleSyncEvent(int, MxNotifyEvent& event) override {
        if (event.GetEventId() != kEventBounceMessage) return false;
        auto& bounce = static_cast<MxEvent_BounceMessage&>(event);
        BounceRecord record{bounce.message->getFilePath(),
                            Exists(bounce.message->getFilePath()),
                            bounce.text,
                            bounce.fatal,
                            bounce.statusCode,
                            bounce.codeText,
                            bounce.rcpts,
                            bounce.reasons,
                            bounce.codes};
        std::lock_guard hold(lock_);
        bounces_.push_back(std::move(record));
        bounce.reported = reportsWritten_;
        return true;
    }
    std::vector<BounceRecord> Bounces() {
        std::lock_guard hold(lock_);
        return bounces_;
    }

    // Whether the reports asked for count as written (a full disk: not).
    void SetReportsWritten(bool written) {
        std::lock_guard hold(lock_);
        reportsWritten_ = written;
    }

  private:
    std::mutex lock_;
    std::vector<BounceRecord> bounces_;
    bool reportsWritten_ = true;
};

class FakeOutgoingQueue : public MxEventNotifier {
  public:
    FakeOutgoingQueue() : MxEventNotifier("OutgoingQueue", 3) {}
    void RegisterRequests() override {}
    void RegisterResponses() override { RegisterAsyncResponse(kEventQueueOutMessage); }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override {
        if (event->GetEventId() != kEventQueueOutMessage) return false;
        std::lock_guard hold(lock_);
        queued_.emplace_back(static_cast<MxEvent_QueueOutMessage*>(event.release()));
        return true;
    }
    size_t Count() {
        std::lock_guard hold(lock_);
        return queued_.size();
    }
    MxEvent_QueueOutMessage& At(size_t i) {
        std::lock_guard hold(lock_);
        return *queued_.at(i);
    }

  private:
    std::mutex lock_;
    std::vector<std::unique_ptr<MxEvent_QueueOutMessage>> queued_;
};

class FakeSmtpReceiver : public MxEventNotifier {
  public:
    FakeSmtpReceiver() : MxEventNotifier("SmtpReceiver", 2) {}
    void RegisterRequests() override {
        RegisterSyncRequest(kEventLocalNodeCheck);
        RegisterSyncRequest(kEventCheckRecipient);
        RegisterAsyncRequest(kEventHaveNewMessage);
    }
    void RegisterResponses() override {}

    MxEvent_CheckRecipient::Result CheckRecipient(const std::string& localPart, const std::string& domain) {
        MxEvent_CheckRecipient check;
        check.localPart = localPart;
        check.domain = domain;
        SendSyncEvent(check);
        return check.answered ? check.result : MxEvent_CheckRecipient::Result::kFailed;
    }

    bool AskLocalDomain(const std::string& domain, std::string& resolved) {
        MxEvent_LocalNodeCheck check;
        check.domain = domain;
        SendSyncEvent(check);
        resolved = check.resolvedDomain;
        return check.isLocal;
    }
    // Hands an event to the incoming queue as it is.
    void Post(std::unique_ptr<MxEvent_HaveNewMessage> message) { PostAsyncEvent(std::move(message)); }
    // Receives a message as an SMTP session does and hands it on; returns
    // the bytes of its file as they were when it was complete.
    std::string Receive(const std::string& sender, const std::vector<std::string>& rcpts,
                        const std::vector<std::string>& lines) {
        auto message = std::make_unique<MxEvent_HaveNewMessage>();
        message->setStreaming();
        message->setUseTempName();
        message->setMailFrom(sender);
        for (const std::string& rcpt : rcpts) message->addRcptTo(rcpt, -1);
        message->addReceivedLine("client.remote.net", "192.0.2.7", ScratchRoot::kPrimary);
        for (const std::string& line : lines) message->addText(line);
        message->finishStreaming();
        std::string content = ReadFile(message->getFilePath());
        PostAsyncEvent(std::move(message));
        return content;
    }
};

// Creates the modules in the server's order and starts the dispatcher.
class MailFlowServer {
  public:
    MailFlowServer() {
        incoming = std::make_unique<Module_IncomingQueue>();
        receiver = std::make_unique<FakeSmtpReceiver>();
        accounts = std::make_unique<Module_AccountHandler>();
        store = std::make_unique<Module_MailStoreInterface>();
        outgoing = std::make_unique<FakeOutgoingQueue>();
        retry = std::make_unique<FakeRetryManager>();
    }
    // Deletes the modules in creation order, as the server does.
    ~MailFlowServer() {
        Stop();
        incoming.reset();
        receiver.reset();
        accounts.reset();
        store.reset();
        outgoing.reset();
        retry.reset();
    }

    void Start() { run_.Start(); }
    // The orderly stop: the module threads end, the modules stay.
    void Stop() { run_.Stop(); }

    std::unique_ptr<Module_IncomingQueue> incoming;
    std::unique_ptr<FakeSmtpReceiver> receiver;
    std::unique_ptr<Module_AccountHandler> accounts;
    std::unique_ptr<Module_MailStoreInterface> store;
    std::unique_ptr<FakeOutgoingQueue> outgoing;
    std::unique_ptr<FakeRetryManager> retry;

  private:
    DispatcherRun run_;
};

}  // namespace tarvex::test
