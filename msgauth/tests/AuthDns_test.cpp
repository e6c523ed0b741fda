// The lookup budget of message authentication: it runs from the first
// query, so a message that takes longer than the budget to arrive still has
// its lookups asked.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "msgauth/AuthDns.h"
#include "platform/UniqueFd.h"

namespace tarvex {
namespace {

TEST(AuthDns, TheBudgetStartsWithTheFirstQueryNotWithTheResolver) {
    // A name server that takes the query and never answers.
    UniqueFd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(server);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(server.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    AuthDnsSettings settings;
    settings.primary = "127.0.0.1";
    settings.port = ntohs(address.sin_port);
    settings.timeoutMs = 1000;
    settings.budgetMs = 200;
    AuthDns dns(settings);
    // The message arrives for longer than the budget.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<AuthDns::Record> records;
    EXPECT_EQ(dns.Query("example.org", ns_t_txt, records), AuthDns::Status::kTempFail);
    char query[512];
    EXPECT_GT(::recv(server.Get(), query, sizeof query, MSG_DONTWAIT), 0) << "the query was never sent";
    // The budget is spent now: the next query is not sent.
    EXPECT_EQ(dns.Query("example.com", ns_t_txt, records), AuthDns::Status::kTempFail);
    EXPECT_LT(::recv(server.Get(), query, sizeof query, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace tarvex
