// The DNS client as the server runs it: its lines go to the server log as
// TRACE lines of the module column "DnsClient".
#pragma once

#include "dns/MxDnsConnection.h"

class MyDnsConnection : public MxDnsConnection {
  public:
    // Logs "Dns Client started." (level 1).
    MyDnsConnection(uint32_t primary, uint32_t secondary, int port, uint32_t timeoutMs,
                    std::unique_ptr<DnsTransport> transport = {});
    // Stops the client, then logs "Dns Client closed." (level 1).
    ~MyDnsConnection() override;

    bool WillLogLine(int level) const override;
    void LogLine(int level, std::string_view text) override;
};
