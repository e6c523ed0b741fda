// The SMTP server program: the eight modules in their creation order on the
// application shell.  The shell reads no arguments; the store, the network
// and the message files are its input.
#include <csignal>

#include "core/CTarvex_GuiApp.h"
#include "dns/Module_DnsResolution.h"
#include "mail/Module_AccountHandler.h"
#include "mail/Module_IncomingQueue.h"
#include "mail/Module_MailStoreInterface.h"
#include "mail/Module_OutgoingQueue.h"
#include "mail/Module_RetryManager.h"
#include "smtp/Module_SmtpReceiver.h"
#include "smtp/Module_SmtpSender.h"

namespace {

template <typename Module>
MxModuleFactory Factory(const char* className) {
    return {className, [] { return std::unique_ptr<MxEventNotifier>(std::make_unique<Module>()); }};
}

}  // namespace

int main() {
    // A peer that closes its connection must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    CTarvex_GuiApp app({
        Factory<Module_IncomingQueue>("Module_IncomingQueue"),
        Factory<Module_SmtpSender>("Module_SmtpSender"),
        Factory<Module_SmtpReceiver>("Module_SmtpReceiver"),
        Factory<Module_AccountHandler>("Module_AccountHandler"),
        Factory<Module_MailStoreInterface>("Module_MailStoreInterface"),
        Factory<Module_DnsResolution>("Module_DnsResolution"),
        Factory<Module_OutgoingQueue>("Module_OutgoingQueue"),
        Factory<Module_RetryManager>("Module_RetryManager"),
    });
    return app.Run();
}
