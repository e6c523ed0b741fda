// libFuzzer target for the DNS client's handling of responses: the input is
// delivered as the answer to a mail-exchanger query (its id patched to the
// query's), every further query is refused, and the request must end once,
// with a result that is "", "timeout", "*<code>" or a list of dotted
// addresses each followed by a host name in parentheses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "dns/DnsSocketPool.h"
#include "dns/tests/DnsTestSupport.h"

// The harness brings its own transport.
std::unique_ptr<DnsTransport> MakeDnsSocketPool(const DnsSocketPoolLimits&) {
    return nullptr;
}

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool WellFormedResult(int code, const std::string& text) {
    static const std::regex list(
        R"(((\d{1,3}\.){3}\d{1,3}(\([a-z0-9_-]+(\.[a-z0-9_-]+)*\))?)(,(\d{1,3}\.){3}\d{1,3}(\([a-z0-9_-]+(\.[a-z0-9_-]+)*\))?)*)");
    if (code != 0) return text == "*" + std::to_string(code);
    return text.empty() || text == "timeout" || std::regex_match(text, list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace tarvex::test;
    auto owned = std::make_unique<FakeTransport>();
    FakeTransport* transport = owned.get();
    MxDnsConnection client(Ip("127.0.0.1"), MxDnsConnection::kNoServer, 53, 60000, std::move(owned));
    client.StartStream(50);
    Outcome outcome;
    client.StartRequest("example.org", false, true, outcome.Callback(), false, true);
    Require(transport->SentCount() == 1);
    Bytes response(data, data + size);
    const SentQuery first = transport->Last();
    if (response.size() >= 2) {
        response[0] = static_cast<uint8_t>(first.id >> 8);
        response[1] = static_cast<uint8_t>(first.id);
    }
    transport->Deliver(first.socket, response, first.destination);
    for (int i = 0; i < 64 && outcome.calls == 0; ++i) {
        const SentQuery q = transport->Last();
        transport->Answer(q, q.Reply(5));
    }
    Require(outcome.calls == 1);
    Require(WellFormedResult(outcome.code, outcome.text));
    Require(client.GetRequestCount() == 0);
    return 0;
}
