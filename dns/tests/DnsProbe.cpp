// Runs the real DNS resolution module on the socket engine against real name
// servers and prints its answers as JSON lines, for the tests against nsd
// and the benchmark.  The store is $TARVEX_REGISTRY (a scratch file); the
// settings come from the command line:
//   tarvex_dns_probe [--set KEY=VALUE]... [--int KEY=N]... [--smtp-port N]
//                    [--log FILE] [--wait-ms N] [--file LIST]
//                    [resolve RCPT,RCPT...]... [command HOST]... [lookup NAME]...
// Every resolve and command event is posted at once (--file adds one event
// per line of LIST); the answers are printed as they arrive ({"event": n,
// "ms": t, "items": [...]}), then each lookup ({"lookup": name, "code": c,
// "address": a, "ms": t}).  Exit 0 when every event was answered within the
// wait (default 60 s).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"
#include "dns/Module_DnsResolution.h"
#include "mail/MxMailEvents.h"
#include "net/CINetClass.h"
#include "userdb/TarvexDb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out += fmt::format("\\u{:04x}", c);
        else
            out += c;
    }
    return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + Json(items[i]);
    return out + "]";
}

// The outgoing queue's side: posts the events and prints the answers.
class ProbeQueue : public MxEventNotifier {
  public:
    // The start time is the zero point of every "ms" printed, for events and lookups alike.
    explicit ProbeQueue(Clock::time_point start) : MxEventNotifier("OutgoingQueue", 3), start_(start) {}
    void RegisterRequests() override { RegisterAsyncRequest(tarvex::kEventResolveNode); }
    void RegisterResponses() override { RegisterAsyncResponse(tarvex::kEventNodeResolved); }
    // The cast is unchecked because kEventNodeResolved is the only asynchronous response
    // registered above. Registering another would need a check of the event's type here.
    bool HandleAsyncEvent(int, std::unique_ptr<MxNotifyEvent>& event) override {
        auto& answer = static_cast<MxEvent_NodeResolved&>(*event);
        std::string items;
        for (const auto& node : answer.nodes) {
            items += items.empty() ? "" : ",";
            items +=
                fmt::format(R"({{"rcpts":{},"host":{},"address":{},"failed":{}}})", JsonList(node->rcpts),
                            Json(node->host), Json(node->address), JsonList(node->failedReasons));
        }
        // Held over both the printing and the count, so answer lines stay whole and WaitFor sees a
        // count that matches what was printed.
        std::lock_guard hold(lock_);
        std::printf("{\"event\":%u,\"ms\":%lld,\"items\":[%s]}\n", answer.messageId, Elapsed(),
                    items.c_str());
        // Without the flush, answers sent to a pipe would sit in the buffer instead of appearing
        // as they arrive.
        std::fflush(stdout);
        ++answered_;
        changed_.notify_all();
        // Destroys the event that the answer reference points into, so nothing may read the answer
        // after this.
        event.reset();
        return true;
    }
    void Post(uint32_t id, std::vector<std::string> names, bool command) {
        auto e = std::make_unique<MxEvent_ResolveNode>();
        e->messageId = id;
        e->names = std::move(names);
        e->isCommand = command;
        PostAsyncEvent(std::move(e));
    }
    // The limit covers all the events together, not each one. The count is checked before
    // sleeping, so answers that came earlier are not missed and a count of 0 returns at once.
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock hold(lock_);
        return changed_.wait_for(hold, limit, [&] { return answered_ >= count; });
    }
    long long Elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    }

  private:
    Clock::time_point start_;
    std::mutex lock_;
    std::condition_variable changed_;
    // Guarded by lock_. It counts answers and doesn't look at their ids.
    std::size_t answered_ = 0;
};

class ProbeReceiver : public MxEventNotifier {
  public:
    ProbeReceiver() : MxEventNotifier("SmtpReceiver", 2) {}
    void RegisterRequests() override { RegisterSyncRequest(tarvex::kEventRequestAddress); }
    void RegisterResponses() override {}
    // The results are read from the request itself once SendSyncEvent returns. The printed "ms" is
    // the time since the probe's start, not the duration of this lookup.
    void Lookup(const std::string& name, const ProbeQueue& clock) {
        MxEvent_RequestAddress request;
        request.name = name;
        SendSyncEvent(request);
        std::printf("{\"lookup\":%s,\"code\":%d,\"address\":%s,\"ms\":%lld}\n", Json(name).c_str(),
                    request.resultCode, Json(request.resultAddress).c_str(), clock.Elapsed());
        std::fflush(stdout);
    }
};

// Empty items are kept: "a,,b" gives three and an empty string gives one. For "a,b" the start goes
// 0, 2, 4 and the loop ends as 4 passes the size of 3; a trailing comma leaves the start equal to
// the size and adds a last empty item.
std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        items.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: tarvex_dns_probe [--set KEY=VALUE]... [--int KEY=N]... [--smtp-port N] [--log FILE]\n"
        "                        [--wait-ms N] [--file LIST] [resolve RCPT,...]... [command HOST]...\n"
        "                        [lookup NAME]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the first TarvexDb call, since the settings below are written into that store.
    if (!std::getenv("TARVEX_REGISTRY")) {
        std::fprintf(stderr, "tarvex_dns_probe: TARVEX_REGISTRY must name a scratch store\n");
        return 2;
    }
    TarvexDb_SetContext("Tarvex-Smtp");
    // A default that --smtp-port overwrites later, as options are applied in the order given.
    TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", 2525);
    // Each entry holds the names of one event and whether it is a command.
    std::vector<std::pair<std::vector<std::string>, bool>> events;
    std::vector<std::string> lookups;
    int waitMs = 60000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option and verb takes a value, so a last argument standing alone is an error
        // whatever it is. Settings before it have already been stored by then.
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (arg == "--set" || arg == "--int") {
            // Splits at the first '=', so a value may itself contain more of them.
            const std::size_t eq = value.find('=');
            if (eq == std::string::npos) return Usage();
            const std::string key = value.substr(0, eq);
            if (arg == "--set")
                TarvexDb_SetStringProperty("DnsResolution", key.c_str(), value.substr(eq + 1).c_str());
            else
                TarvexDb_SetIntegerProperty("DnsResolution", key.c_str(), std::atoi(value.c_str() + eq + 1));
        } else if (arg == "--wait-ms") {
            waitMs = std::atoi(value.c_str());
        } else if (arg == "--file") {
            std::ifstream in(value);
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) events.emplace_back(SplitList(line), false);
        } else if (arg == "--smtp-port") {
            TarvexDb_SetIntegerProperty("SmtpReceiver", "SmtpHostPort", std::atoi(value.c_str()));
        } else if (arg == "--log") {
            TarvexDb_SetStringProperty("Main", "LogFileName", value.c_str());
            TarvexDb_SetIntegerProperty("Main", "TraceLoggingLevel", 5);
        } else if (arg == "resolve" || arg == "command") {
            // A command's host is passed whole as a single name; only resolve splits at commas.
            events.emplace_back(arg == "resolve" ? SplitList(value) : std::vector<std::string>{value},
                                arg == "command");
        } else if (arg == "lookup") {
            lookups.push_back(value);
        } else {
            return Usage();
        }
    }
    // Taken before the modules start, so the printed times include the start-up.
    const Clock::time_point start = Clock::now();
    int status = 0;
    {
        // Declared first in this block and so destroyed last, after the DNS module that uses it.
        CINetClass table;
        KvString error;
        // The DNS client finds its socket type through this service entry and doesn't start
        // without it, so it must be there before the core starts.
        table.AddService("my", 53, error, "dns", kInetSocketDatagram);
        ProbeQueue queue(start);
        ProbeReceiver receiver;
        Module_DnsResolution dns;
        MxEventNotifierCore* core = MxEventNotifierCore::GetInstance();
        try {
            core->Start("Tarvex-Smtp");
        } catch (const MxExceptions& e) {
            std::fprintf(stderr, "start failed: %s\n", e.GetReportText().c_str());
            return 1;
        }
        core->StartThreads();
        core->NotifySystemStarted();
        uint32_t id = 0;
        // Ids run from 1 in the order the events were given, with the lines of a --file counted
        // where that option stood. Answers may arrive in another order and are matched by this
        // number.
        for (auto& [names, command] : events) queue.Post(++id, names, command);
        if (!queue.WaitFor(events.size(), std::chrono::milliseconds(waitMs))) {
            std::fprintf(stderr, "not every event was answered\n");
            // Only the exit status changes; the lookups and the orderly stop still follow.
            status = 1;
        }
        // Lookups run one after another once the wait is over, and their result codes don't affect
        // the exit status.
        for (const std::string& name : lookups) receiver.Lookup(name, queue);
        // Must come before the block ends, while the notifiers and the service table still exist.
        core->TerminateSystem(0);
    }
    return status;
}
