// The DNS client with the server log; see MyDnsConnection.h.
#include "dns/MyDnsConnection.h"

#include "core/MxEventNotifierCore.h"

namespace {
constexpr std::string_view kModuleColumn = "DnsClient";
}

MyDnsConnection::MyDnsConnection(uint32_t primary, uint32_t secondary, int port, uint32_t timeoutMs,
                                 std::unique_ptr<DnsTransport> transport)
    : MxDnsConnection(primary, secondary, port, timeoutMs, std::move(transport)) {
    LogLine(1, "Dns Client started.");
}

MyDnsConnection::~MyDnsConnection() {
    // Joins in here, while this class's overrides still apply: during the base destructor a
    // virtual LogLine call reaches the base version, which writes nothing.
    Shutdown();
    LogLine(1, "Dns Client closed.");
}

// False without a core instance, so the base's Log returns before formatting any text.
bool MyDnsConnection::WillLogLine(int level) const {
    MxEventNotifierCore* core = MxEventNotifierCore::GetInstance();
    return core && core->GetLog().WillWrite(MxLogClass::Trace, level, kModuleColumn);
}

void MyDnsConnection::LogLine(int level, std::string_view text) {
    // Looked up afresh for each line; with no instance the line is dropped.
    if (MxEventNotifierCore* core = MxEventNotifierCore::GetInstance())
        core->LogSafely(MxLogClass::Trace, level, kModuleColumn, text);
}
