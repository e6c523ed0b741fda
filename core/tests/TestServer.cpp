// A server program on the real application shell and control channel, with
// eight test modules in place of the real ones, for the end-to-end tests of
// start, stop and status.  TARVEX_TEST_FAIL_INIT=1 makes a module's
// initialisation fail; TARVEX_TEST_CRITICAL_MS=n makes a module report a
// critical error n ms after the start; TARVEX_TEST_SLOW_STOP_MS=n makes the
// orderly stop take n ms longer.
#include <csignal>
#include <cstdlib>

#include "core/CTarvex_GuiApp.h"
#include "core/MxExceptions.h"
#include "core/tests/TestModules.h"

namespace {

using tarvex::test::Declarations;
using tarvex::test::PlainModule;
using tarvex::test::ThreadedModule;

std::vector<MxModuleFactory> TestTable() {
    auto threaded = [](const char* name, int id, Declarations d) {
        return [=] {
            auto module = std::make_unique<ThreadedModule>(name, id, d);
            if (std::string(name) == "RetryManager") {
                if (const char* ms = std::getenv("TARVEX_TEST_CRITICAL_MS")) {
                    module->timers = {{std::atoi(ms), "Critical"}};
                    module->onEvent = [](MxNotifyEvent&) { MxEventNotifier::TerminateSystem(-1); };
                }
            }
            return std::unique_ptr<MxEventNotifier>(std::move(module));
        };
    };
    auto plain = [](const char* name, int id, Declarations d) {
        return [=] {
            auto module = std::make_unique<PlainModule>(name, id, d);
            if (std::string(name) == "MailStoreInterface" && std::getenv("TARVEX_TEST_FAIL_INIT"))
                module->onInitialize = [](PlainModule&) {
                    throw MxException_MandatoryConfigStringMissing("DnsResolution", "DnsHostName");
                };
            if (const char* ms = std::getenv("TARVEX_TEST_SLOW_STOP_MS");
                ms && std::string(name) == "SmtpReceiver")
                module->onStopping = [wait = std::atoi(ms)] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                };
            return std::unique_ptr<MxEventNotifier>(std::move(module));
        };
    };
    return {
        {"Module_IncomingQueue", threaded("IncomingQueue", 4, {.syncRequests = {3}, .asyncRequests = {2}})},
        {"Module_SmtpSender", threaded("SmtpSender", 1, {.asyncResponses = {6}})},
        {"Module_SmtpReceiver", plain("SmtpReceiver", 2, {.asyncRequests = {1}})},
        {"Module_AccountHandler", plain("AccountHandler", 5, {.syncRequests = {4}, .syncResponses = {3}})},
        {"Module_MailStoreInterface", plain("MailStoreInterface", 6, {.syncResponses = {4}})},
        {"Module_DnsResolution",
         threaded("DnsResolution", 8, {.asyncRequests = {10}, .asyncResponses = {5}})},
        {"Module_OutgoingQueue",
         threaded("OutgoingQueue", 3, {.asyncRequests = {5, 6}, .asyncResponses = {1, 2, 10}})},
        {"Module_RetryManager", threaded("RetryManager", 7, {.asyncResponses = {-1}})},
    };
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    CTarvex_GuiApp app(TestTable());
    return app.Run();
}
