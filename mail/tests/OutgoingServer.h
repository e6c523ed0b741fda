// The outgoing queue and the retry manager on the real dispatcher, with
// stand-ins for the modules around them: an incoming queue that hands
// messages over and keeps the reports it is given, a DNS module that answers
// each resolve request from a table, and an SMTP sender whose answer to each
// job the test chooses (at once by a rule, or later by hand).
#pragma once

#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/MxEventNotifierCore.h"
#include "mail/DnsCacheExpiry.h"
#include "mail/Module_OutgoingQueue.h"
#include "mail/Module_RetryManager.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxMailEvents.h"
#include "mail/tests/MailTestSupport.h"

namespace tarvex::test {

// Takes reports (new incoming messages) and hands outgoing messages over.
class FakeIncomingQueue : public MxEventNotifier {
  public:
    FakeIncomingQueue() : MxEventNotifier("IncomingQueue", 4) {}
    void RegisterRequests() override { RegisterAsyncRequest(kEventQueueOutMessage); }
    void RegisterResponses() override { RegisterAsyncResponse(kEventHaveNewMessage); }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override {
        if (event->GetEventId() != kEventHaveNewMessage) return false;
        auto* report = static_cast<MxEvent_HaveNewMessage*>(event.get());
        std::lock_guard hold(lock_);
        reports_.push_back(ReadFile(report->getFilePath()));
        event.reset();
        return true;
    }
    std::vector<std::string> Reports() {
        std::lock_guard hold(lock_);
        return reports_;
    }
    // A message from `sender` to `rcpts`, moved into the outgoing queue as
    // the incoming queue moves received mail.
    void Send(const std::string& sender, const std::vector<std::string>& rcpts,
              const std::vector<std::string>& lines = {"Subject: test", "", "Body"}) {
        MxEvent_HaveNewMessage received;
        received.setMailFrom(sender);
        for (const std::string& rcpt : rcpts) received.addRcptTo(rcpt, -1);
        for (const std::string& line : lines) received.addText(line);
        received.writeMessageFromEvent(false, false);
        auto message = std::make_unique<MxEvent_QueueOutMessage>();
        for (const std::string& rcpt : rcpts) message->addRcptTo(rcpt, -1);
        message->moveEvent(received, false, false);
        PostAsyncEvent(std::move(message));
    }

  private:
    std::mutex lock_;
    std::vector<std::string> reports_;
};

// Answers every resolve request at once: each recipient's domain is looked
// up in `addresses` (a missing domain: "127.0.0.1(mx.<domain>)"); a domain
// listed in `silent` gets no item at all, one in `loops` the DNS module's
// answer for mail that would loop back to this host.
class FakeDns : public MxEventNotifier, public DnsCacheExpiry {
  public:
    FakeDns() : MxEventNotifier(DnsCacheExpiry::kModuleName, 8) {}
    void ScanDnsCache() override {
        LogTrace(5, "cache scanned");
        ++scans;
    }
    void RegisterRequests() override { RegisterAsyncRequest(kEventNodeResolved); }
    void RegisterResponses() override { RegisterAsyncResponse(kEventResolveNode); }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override {
        if (event->GetEventId() != kEventResolveNode) return false;
        auto& request = static_cast<MxEvent_ResolveNode&>(*event);
        auto answer = std::make_unique<MxEvent_NodeResolved>();
        answer->messageId = request.messageId;
        std::lock_guard hold(lock_);
        requests.push_back(request.names);
        for (const std::string& name : request.names) {
            std::string domain = request.isCommand ? name : name.substr(name.rfind('@') + 1);
            if (silent.contains(domain)) continue;
            auto item = std::make_unique<MxResolveNodeItem>();
            item->rcpts = {request.isCommand ? std::string() : name};
            item->host = domain;
            auto found = addresses.find(domain);
            item->address = found != addresses.end() ? found->second : "127.0.0.1(mx." + domain + ")";
            if (loops.contains(domain)) {
                item->address.clear();
                item->failedRcpts = item->rcpts;
                item->failedReasons = {"550 5.4.6 Mail for " + domain + " loops back to this host"};
            }
            answer->nodes.push_back(std::move(item));
        }
        event.reset();
        PostAsyncEvent(std::move(answer));
        return true;
    }

    size_t RequestCount() {
        std::lock_guard hold(lock_);
        return requests.size();
    }

    std::mutex lock_;
    std::atomic<int> scans{0};
    std::map<std::string, std::string> addresses;
    std::set<std::string> silent;
    std::set<std::string> loops;
    std::vector<std::vector<std::string>> requests;
};

// One SMTP job as the sender saw it.
struct Job {
    uint32_t messageId = 0;
    MxResolveNodeItem* node = nullptr;  // the queue's, valid until answered
    std::string host, address, sender;
    std::vector<std::string> rcpts;
    std::string body;
    bool isCommand = false;
    std::vector<std::string> commands;
    bool successor = false;  // to follow the message in delivery to its destination
};

// How a job ends: "250" delivers every recipient; otherwise per recipient a
// reply ("550 ..." refuses, "450 ..." defers); `notSent` with `fatal` ends
// the session with `error` and `log`.
struct Outcome {
    std::map<std::string, std::string> replies;
    bool notSent = false;
    bool fatal = false;
    std::string error;
    std::string log;
};

class FakeSmtpSender : public MxEventNotifier {
  public:
    FakeSmtpSender() : MxEventNotifier("SmtpSender", 1) {}
    void RegisterRequests() override {
        RegisterAsyncRequest(kEventSentMessage);
        RegisterAsyncRequest(kEventNotSentMessage);
    }
    void RegisterResponses() override { RegisterAsyncResponse(kEventSendMessage); }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override {
        if (event->GetEventId() != kEventSendMessage) return false;
        auto& send = static_cast<MxEvent_SendMessage&>(*event);
        Job job{send.messageId,
                send.node,
                send.node->host,
                send.node->address,
                send.node->sender,
                send.node->rcpts,
                ReadBody(send.messageFile),
                send.isCommand,
                send.commands,
                send.successor};
        event.reset();
        std::unique_lock hold(lock_);
        jobs_.push_back(job);
        if (!rule || (holdIf && holdIf(job))) {
            held_.push_back(job);
            return true;
        }
        Outcome outcome = rule(job);
        hold.unlock();
        Answer(job, outcome);
        return true;
    }

    void Answer(const Job& job, const Outcome& outcome) {
        MxResolveNodeItem& node = *job.node;
        // As the sender answers: every recipient in exactly one list.
        node.rcpts.clear();
        for (const std::string& rcpt : job.rcpts) {
            auto reply = outcome.replies.find(rcpt);
            if (reply == outcome.replies.end() && !outcome.notSent) {
                node.doneRcpts.push_back(rcpt);
            } else if (reply == outcome.replies.end()) {
                (outcome.fatal ? node.failedRcpts : node.deferredRcpts).push_back(rcpt);
                (outcome.fatal ? node.failedReasons : node.deferredReasons).push_back(outcome.error);
            } else if (reply->second[0] == '5') {
                node.failedRcpts.push_back(rcpt);
                node.failedReasons.push_back(reply->second);
            } else {
                node.deferredRcpts.push_back(rcpt);
                node.deferredReasons.push_back(reply->second);
            }
        }
        if (outcome.notSent) {
            auto notSent = std::make_unique<MxEvent_NotSentMessage>();
            notSent->messageId = job.messageId;
            notSent->fatal = outcome.fatal;
            notSent->temporary = !outcome.fatal;
            notSent->errorText = outcome.error;
            notSent->sessionLog = outcome.log;
            notSent->remoteHost = "mx." + job.host;
            notSent->remoteAddress = "127.0.0.1";
            PostAsyncEvent(std::move(notSent));
        } else {
            auto sent = std::make_unique<MxEvent_SentMessage>();
            sent->messageId = job.messageId;
            sent->remoteHost = "mx." + job.host;
            sent->remoteAddress = "127.0.0.1";
            PostAsyncEvent(std::move(sent));
        }
    }
    // Answers the oldest held job.
    void AnswerHeld(const Outcome& outcome = {}) {
        std::unique_lock hold(lock_);
        Job job = held_.front();
        held_.pop_front();
        hold.unlock();
        Answer(job, outcome);
    }
    size_t HeldCount() {
        std::lock_guard hold(lock_);
        return held_.size();
    }
    std::vector<Job> Jobs() {
        std::lock_guard hold(lock_);
        return jobs_;
    }

    // Decides each job at once; empty: jobs are held for AnswerHeld.
    std::function<Outcome(const Job&)> rule = [](const Job&) { return Outcome{}; };
    // Jobs it returns true for are held whatever the rule.
    std::function<bool(const Job&)> holdIf;

  private:
    static std::string ReadBody(int fd) {
        std::string body;
        char buffer[4096];
        if (fd < 0) return body;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            body.append(buffer, static_cast<size_t>(n));
        return body;
    }

    std::mutex lock_;
    std::vector<Job> jobs_;
    std::deque<Job> held_;
};

// Creates the modules in the server's order and starts the dispatcher.
class OutgoingServer {
  public:
    OutgoingServer() {
        incoming = std::make_unique<FakeIncomingQueue>();
        sender = std::make_unique<FakeSmtpSender>();
        dns = std::make_unique<FakeDns>();
        outgoing = std::make_unique<Module_OutgoingQueue>();
        retry = std::make_unique<Module_RetryManager>();
    }
    ~OutgoingServer() {
        Stop();
        incoming.reset();
        sender.reset();
        dns.reset();
        outgoing.reset();
        retry.reset();
    }
    void Start() { run_.Start(); }
    void Stop() { run_.Stop(); }
    // Nothing in delivery and nothing waiting for a slot; the files of the
    // finished messages are gone.
    bool Idle() {
        if (outgoing->activeCount() != 0 || outgoing->GetQueueCount() != 0) return false;
        outgoing->DrainRemovals();
        return true;
    }

    std::unique_ptr<FakeIncomingQueue> incoming;
    std::unique_ptr<FakeSmtpSender> sender;
    std::unique_ptr<FakeDns> dns;
    std::unique_ptr<Module_OutgoingQueue> outgoing;
    std::unique_ptr<Module_RetryManager> retry;

  private:
    DispatcherRun run_;
};

}  // namespace tarvex::test
