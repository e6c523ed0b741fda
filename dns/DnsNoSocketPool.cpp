// Stands in for the socket pool while the network layer is not part of the
// build: the client cannot start.
#include "dns/DnsSocketPool.h"

namespace {

class NoTransport : public DnsTransport {
  public:
    bool Open(DnsDatagramReceiver&, KvString& error) override {
        error = "The network layer is not part of this build.";
        return false;
    }
    DnsSocketId Send(const uint8_t*, std::size_t, const sockaddr_in&) override { return 0; }
    void Release(DnsSocketId) override {}
    void Close() override {}
};

}  // namespace

std::unique_ptr<DnsTransport> MakeDnsSocketPool() {
    return std::make_unique<NoTransport>();
}
