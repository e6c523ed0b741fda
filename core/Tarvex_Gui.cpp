// The SMTP server program: the eight modules in their creation order on the
// application shell.  The shell reads no arguments; the store, the network
// and the message files are its input.
#include <malloc.h>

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

int main() {
    // Every session has a thread of its own.  glibc gives threads up to eight
    // arenas a core and an arena keeps much of what its threads freed, so
    // the server's memory would creep up with every thread that ever ran a
    // session; a few arenas serve a thousand sessions as well.
    mallopt(M_ARENA_MAX, 8);
    // A peer that closes its connection must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    CTarvex_GuiApp app({
        MxModuleFactory::Of<Module_IncomingQueue>("Module_IncomingQueue"),
        MxModuleFactory::Of<Module_SmtpSender>("Module_SmtpSender"),
        MxModuleFactory::Of<Module_SmtpReceiver>("Module_SmtpReceiver"),
        MxModuleFactory::Of<Module_AccountHandler>("Module_AccountHandler"),
        MxModuleFactory::Of<Module_MailStoreInterface>("Module_MailStoreInterface"),
        MxModuleFactory::Of<Module_DnsResolution>("Module_DnsResolution"),
        MxModuleFactory::Of<Module_OutgoingQueue>("Module_OutgoingQueue"),
        MxModuleFactory::Of<Module_RetryManager>("Module_RetryManager"),
    });
    return app.Run();
}
