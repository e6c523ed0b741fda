// The SMTP server program.  The creation table lists the eight module
// classes in their creation order; a class whose header is not part of the
// source tree yet is missing from this build, and the start then fails
// naming it.
#include <csignal>

#include "core/CTarvex_GuiApp.h"

namespace {

template <typename Module>
MxModuleFactory Factory(const char* className) {
    return {className, [] { return std::unique_ptr<MxEventNotifier>(std::make_unique<Module>()); }};
}

MxModuleFactory Missing(const char* className) {
    return {className, {}};
}

}  // namespace

#if __has_include("mail/Module_IncomingQueue.h")
#include "mail/Module_IncomingQueue.h"
#define TARVEX_INCOMING_QUEUE Factory<Module_IncomingQueue>("Module_IncomingQueue")
#else
#define TARVEX_INCOMING_QUEUE Missing("Module_IncomingQueue")
#endif
#if __has_include("smtp/Module_SmtpSender.h")
#include "smtp/Module_SmtpSender.h"
#define TARVEX_SMTP_SENDER Factory<Module_SmtpSender>("Module_SmtpSender")
#else
#define TARVEX_SMTP_SENDER Missing("Module_SmtpSender")
#endif
#if __has_include("smtp/Module_SmtpReceiver.h")
#include "smtp/Module_SmtpReceiver.h"
#define TARVEX_SMTP_RECEIVER Factory<Module_SmtpReceiver>("Module_SmtpReceiver")
#else
#define TARVEX_SMTP_RECEIVER Missing("Module_SmtpReceiver")
#endif
#if __has_include("mail/Module_AccountHandler.h")
#include "mail/Module_AccountHandler.h"
#define TARVEX_ACCOUNT_HANDLER Factory<Module_AccountHandler>("Module_AccountHandler")
#else
#define TARVEX_ACCOUNT_HANDLER Missing("Module_AccountHandler")
#endif
#if __has_include("mail/Module_MailStoreInterface.h")
#include "mail/Module_MailStoreInterface.h"
#define TARVEX_MAIL_STORE_INTERFACE Factory<Module_MailStoreInterface>("Module_MailStoreInterface")
#else
#define TARVEX_MAIL_STORE_INTERFACE Missing("Module_MailStoreInterface")
#endif
#if __has_include("dns/Module_DnsResolution.h")
#include "dns/Module_DnsResolution.h"
#define TARVEX_DNS_RESOLUTION Factory<Module_DnsResolution>("Module_DnsResolution")
#else
#define TARVEX_DNS_RESOLUTION Missing("Module_DnsResolution")
#endif
#if __has_include("mail/Module_OutgoingQueue.h")
#include "mail/Module_OutgoingQueue.h"
#define TARVEX_OUTGOING_QUEUE Factory<Module_OutgoingQueue>("Module_OutgoingQueue")
#else
#define TARVEX_OUTGOING_QUEUE Missing("Module_OutgoingQueue")
#endif
#if __has_include("mail/Module_RetryManager.h")
#include "mail/Module_RetryManager.h"
#define TARVEX_RETRY_MANAGER Factory<Module_RetryManager>("Module_RetryManager")
#else
#define TARVEX_RETRY_MANAGER Missing("Module_RetryManager")
#endif

int main() {
    // A peer that closes its connection must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    CTarvex_GuiApp app({
        TARVEX_INCOMING_QUEUE,
        TARVEX_SMTP_SENDER,
        TARVEX_SMTP_RECEIVER,
        TARVEX_ACCOUNT_HANDLER,
        TARVEX_MAIL_STORE_INTERFACE,
        TARVEX_DNS_RESOLUTION,
        TARVEX_OUTGOING_QUEUE,
        TARVEX_RETRY_MANAGER,
    });
    return app.Run();
}
