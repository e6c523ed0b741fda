// A server program on the real application shell with the real SMTP
// receiver and sender, for the end-to-end tests of tests/e2e/smtp_*: test
// modules stand in for the incoming queue, the DNS module and the outgoing
// queue, and talk to the test through files in $TARVEX_TEST_DIR (below).
// The files come from the test; they are trusted.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CTarvex_GuiApp.h"
#include "core/MxEvent_SystemTimer.h"
#include "core/MxExceptions.h"
#include "core/MxThreadedNotifier.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxMailEvents.h"
#include "platform/UniqueFd.h"
#include "platform/WriteAll.h"
#include "smtp/Module_SmtpReceiver.h"
#include "smtp/Module_SmtpSender.h"
#include "util/KvString.h"

// The files of $TARVEX_TEST_DIR:
//   received.log  the incoming queue's record, a line per message posted:
//                 its file, sender and recipients (tab-separated, escaped);
//                 the file stays where the receiver put it;
//   dns.txt       the DNS module's table, read at each request: "name
//                 address", or "name timeout" (answered late, as failed);
//                 every name asked is appended to dns.log;
//   jobs/*.job    send jobs that the outgoing queue posts: lines "id N",
//                 "sender A", "rcpt A" (any number), "destination D" (the
//                 node item's address), "command C" (a command job), then
//                 the line "body" and the message text to the end of the file;
//   results/N     the answer to job N, written whole when it arrives.

namespace {

namespace fs = std::filesystem;

std::string TestDir() {
    const char* dir = std::getenv("TARVEX_TEST_DIR");
    return dir ? dir : ".";
}

// Backslash escapes for tabs, line ends and backslashes: one record a line.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void AppendLine(const std::string& path, const std::string& line) {
    static std::mutex lock;
    std::lock_guard hold(lock);
    tarvex::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const std::string text = line + "\n";
    if (fd) tarvex::WriteAll(fd.Get(), text);
}

// The incoming queue: records each received message and answers which
// domains are local (those of the store).
class TestIncomingQueue : public MxEventNotifier {
  public:
    TestIncomingQueue() : MxEventNotifier("IncomingQueue", 4) {}
    void RegisterRequests() override {}
    void RegisterResponses() override {
        RegisterAsyncResponse(tarvex::kEventHaveNewMessage);
        RegisterSyncResponse(tarvex::kEventLocalNodeCheck);
        RegisterSyncResponse(tarvex::kEventCheckRecipient);
    }
    bool HandleSyncEvent(int, MxNotifyEvent& event) override {
        if (event.GetEventId() == tarvex::kEventCheckRecipient) {
            // The account handler's part, for accounts of the store (no
            // aliases are followed here).
            auto& check = static_cast<MxEvent_CheckRecipient&>(event);
            std::string domain = check.domain, description;
            if (domain.empty()) domain = GetConfigStringFrom("SmtpReceiver", "SmtpHostName");
            check.answered = true;
            check.result = GetAccountProperty(domain, check.localPart, "Description", description)
                               ? MxEvent_CheckRecipient::Result::kKnown
                               : MxEvent_CheckRecipient::Result::kUnknown;
            return true;
        }
        if (event.GetEventId() != tarvex::kEventLocalNodeCheck) return false;
        auto& check = static_cast<MxEvent_LocalNodeCheck&>(event);
        std::vector<std::string> domains;
        EnumerateDomains(domains);
        for (const std::string& domain : domains)
            if (tarvex::EqualsNoCase(domain, check.domain)) {
                check.isLocal = true;
                check.resolvedDomain = domain;
            }
        return true;
    }
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override {
        if (event->GetEventId() != tarvex::kEventHaveNewMessage) return false;
        auto& message = static_cast<MxEvent_HaveNewMessage&>(*event);
        std::string line = Escape(message.getFilePath()) + "\t" + Escape(message.getMailFrom());
        for (const std::string& rcpt : message.getRcptList()) line += "\t" + Escape(rcpt);
        AppendLine(TestDir() + "/received.log", line);
        event.reset();
        return true;
    }
};

// The DNS module: answers address requests (the block lists) from a table.
class TestDnsResolution : public MxEventNotifier {
  public:
    TestDnsResolution() : MxEventNotifier("DnsResolution", 8) {}
    void RegisterRequests() override {}
    void RegisterResponses() override { RegisterSyncResponse(tarvex::kEventRequestAddress); }
    bool HandleSyncEvent(int, MxNotifyEvent& event) override {
        if (event.GetEventId() != tarvex::kEventRequestAddress) return false;
        auto& request = static_cast<MxEvent_RequestAddress&>(event);
        AppendLine(TestDir() + "/dns.log", request.name);
        request.resultCode = 11001;  // no such name
        std::ifstream table(TestDir() + "/dns.txt");
        std::string name, answer;
        while (table >> name >> answer) {
            if (!tarvex::EqualsNoCase(name, request.name)) continue;
            if (answer == "timeout") {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                request.resultCode = 11002;
            } else {
                request.resultCode = 0;
                request.resultAddress = answer;
            }
        }
        return true;
    }
};

// The outgoing queue: posts the jobs it finds and writes down the answers.
class TestOutgoingQueue : public MxThreadedNotifier {
  public:
    TestOutgoingQueue() : MxThreadedNotifier("OutgoingQueue", 3) {}
    ~TestOutgoingQueue() override { StopThread(); }
    void InitializeModule() override {
        fs::create_directories(TestDir() + "/jobs");
        fs::create_directories(TestDir() + "/results");
        AddTimer(20, "Jobs");
    }
    void RegisterRequests() override { RegisterAsyncRequest(tarvex::kEventSendMessage); }
    void RegisterResponses() override {
        RegisterAsyncResponse(tarvex::kEventSentMessage);
        RegisterAsyncResponse(tarvex::kEventNotSentMessage);
    }

  protected:
    void HandleQueuedEvent(std::unique_ptr<MxNotifyEvent>& event) override {
        switch (event->GetEventId()) {
            case tarvex::kEventSystemTimer:
                PostNewJobs();
                break;
            case tarvex::kEventSentMessage: {
                auto& sent = static_cast<MxEvent_SentMessage&>(*event);
                Answer(sent.messageId, "SentMessage", false, false, {}, {}, sent.remoteHost,
                       sent.remoteAddress);
                break;
            }
            case tarvex::kEventNotSentMessage: {
                auto& notSent = static_cast<MxEvent_NotSentMessage&>(*event);
                Answer(notSent.messageId, "NotSentMessage", notSent.fatal, notSent.temporary,
                       notSent.errorText, notSent.sessionLog, notSent.remoteHost, notSent.remoteAddress);
                break;
            }
            default:
                throw MxException_EventNotHandled(event.get(), this);
        }
    }

  private:
    struct Job {
        std::unique_ptr<MxResolveNodeItem> node;
        tarvex::UniqueFd file;
    };

    void PostNewJobs() {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(TestDir() + "/jobs", ec))
            if (entry.path().extension() == ".job") found.push_back(entry.path());
        for (const fs::path& path : found) {
            fs::path taken = path;
            taken.replace_extension(".taken");
            fs::rename(path, taken, ec);
            if (!ec) PostJob(taken.string());
        }
    }

    void PostJob(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        auto send = std::make_unique<MxEvent_SendMessage>();
        auto node = std::make_unique<MxResolveNodeItem>();
        std::string line;
        while (std::getline(in, line) && line != "body") {
            const size_t blank = line.find(' ');
            const std::string key = line.substr(0, blank);
            const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
            if (key == "id") send->messageId = static_cast<uint32_t>(std::stoul(value));
            if (key == "sender") node->sender = value;
            if (key == "rcpt") node->rcpts.push_back(value);
            if (key == "destination") node->address = value;
            if (key == "command") send->commands.push_back(value);
        }
        Job job;
        if (!send->commands.empty()) {
            send->isCommand = true;
            send->commandCount = static_cast<int>(send->commands.size());
        } else {
            // The file is positioned at the text, as the outgoing queue does.
            const std::streamoff body = in.tellg();
            job.file.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ::lseek(job.file.Get(), body < 0 ? 0 : body, body < 0 ? SEEK_END : SEEK_SET);
            send->messageFile = job.file.Get();
        }
        send->node = node.get();
        job.node = std::move(node);
        const uint32_t id = send->messageId;
        {
            std::lock_guard hold(lock_);
            jobs_[id] = std::move(job);
        }
        if (PostAsyncEvent(std::move(send))) Answer(id, "NotPosted", false, false, {}, {}, {}, {});
    }

    void Answer(uint32_t id, const std::string& kind, bool fatal, bool temporary,
                const std::string& errorText, const std::string& sessionLog, const std::string& host,
                const std::string& address) {
        Job job;
        {
            std::lock_guard hold(lock_);
            auto it = jobs_.find(id);
            if (it == jobs_.end()) return;
            job = std::move(it->second);
            jobs_.erase(it);
        }
        std::ostringstream out;
        out << "answer " << kind << "\nfatal " << fatal << "\ntemporary " << temporary << "\nerrorText "
            << Escape(errorText) << "\nsessionLog " << Escape(sessionLog) << "\nremoteHost " << Escape(host)
            << "\nremoteAddress " << Escape(address) << "\n";
        const MxResolveNodeItem& node = *job.node;
        for (const std::string& rcpt : node.rcpts) out << "pending " << Escape(rcpt) << "\n";
        for (const std::string& rcpt : node.doneRcpts) out << "done " << Escape(rcpt) << "\n";
        for (size_t i = 0; i < node.failedRcpts.size(); ++i)
            out << "failed " << Escape(node.failedRcpts[i]) << "\t"
                << Escape(i < node.failedReasons.size() ? node.failedReasons[i] : "") << "\n";
        for (size_t i = 0; i < node.deferredRcpts.size(); ++i)
            out << "deferred " << Escape(node.deferredRcpts[i]) << "\t"
                << Escape(i < node.deferredReasons.size() ? node.deferredReasons[i] : "") << "\n";
        // Whole when it appears (a rename); no flush, the test needs none.
        const std::string path = TestDir() + "/results/" + std::to_string(id);
        {
            std::ofstream file(path + ".tmp", std::ios::binary);
            file << out.str();
        }
        std::error_code ec;
        fs::rename(path + ".tmp", path, ec);
    }

    std::mutex lock_;
    std::map<uint32_t, Job> jobs_;
};

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    CTarvex_GuiApp app({
        MxModuleFactory::Of<TestIncomingQueue>("Module_IncomingQueue"),
        MxModuleFactory::Of<Module_SmtpSender>("Module_SmtpSender"),
        MxModuleFactory::Of<Module_SmtpReceiver>("Module_SmtpReceiver"),
        MxModuleFactory::Of<TestDnsResolution>("Module_DnsResolution"),
        MxModuleFactory::Of<TestOutgoingQueue>("Module_OutgoingQueue"),
    });
    return app.Run();
}
