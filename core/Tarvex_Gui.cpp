// The SMTP server program.  The creation table lists the eight module
// classes in their creation order; a class whose header is not part of the
// source tree yet is missing from this build, and the start then fails
// naming it.
#include <csignal>

#include "core/CTarvex_GuiApp.h"

#if __has_include("mail/Module_IncomingQueue.h")
#include "mail/Module_IncomingQueue.h"
#define TARVEX_HAS_INCOMING_QUEUE 1
#endif
#if __has_include("smtp/Module_SmtpSender.h")
#include "smtp/Module_SmtpSender.h"
#define TARVEX_HAS_SMTP_SENDER 1
#endif
#if __has_include("smtp/Module_SmtpReceiver.h")
#include "smtp/Module_SmtpReceiver.h"
#define TARVEX_HAS_SMTP_RECEIVER 1
#endif
#if __has_include("mail/Module_AccountHandler.h")
#include "mail/Module_AccountHandler.h"
#define TARVEX_HAS_ACCOUNT_HANDLER 1
#endif
#if __has_include("mail/Module_MailStoreInterface.h")
#include "mail/Module_MailStoreInterface.h"
#define TARVEX_HAS_MAIL_STORE_INTERFACE 1
#endif
#if __has_include("dns/Module_DnsResolution.h")
#include "dns/Module_DnsResolution.h"
#define TARVEX_HAS_DNS_RESOLUTION 1
#endif
#if __has_include("mail/Module_OutgoingQueue.h")
#include "mail/Module_OutgoingQueue.h"
#define TARVEX_HAS_OUTGOING_QUEUE 1
#endif
#if __has_include("mail/Module_RetryManager.h")
#include "mail/Module_RetryManager.h"
#define TARVEX_HAS_RETRY_MANAGER 1
#endif

namespace {

template <typename Module>
MxModuleFactory Factory(const char* className) {
    return {className, [] { return std::unique_ptr<MxEventNotifier>(std::make_unique<Module>()); }};
}

MxModuleFactory Missing(const char* className) {
    return {className, {}};
}

std::vector<MxModuleFactory> CreationTable() {
    return {
#ifdef TARVEX_HAS_INCOMING_QUEUE
        Factory<Module_IncomingQueue>("Module_IncomingQueue"),
#else
        Missing("Module_IncomingQueue"),
#endif
#ifdef TARVEX_HAS_SMTP_SENDER
        Factory<Module_SmtpSender>("Module_SmtpSender"),
#else
        Missing("Module_SmtpSender"),
#endif
#ifdef TARVEX_HAS_SMTP_RECEIVER
        Factory<Module_SmtpReceiver>("Module_SmtpReceiver"),
#else
        Missing("Module_SmtpReceiver"),
#endif
#ifdef TARVEX_HAS_ACCOUNT_HANDLER
        Factory<Module_AccountHandler>("Module_AccountHandler"),
#else
        Missing("Module_AccountHandler"),
#endif
#ifdef TARVEX_HAS_MAIL_STORE_INTERFACE
        Factory<Module_MailStoreInterface>("Module_MailStoreInterface"),
#else
        Missing("Module_MailStoreInterface"),
#endif
#ifdef TARVEX_HAS_DNS_RESOLUTION
        Factory<Module_DnsResolution>("Module_DnsResolution"),
#else
        Missing("Module_DnsResolution"),
#endif
#ifdef TARVEX_HAS_OUTGOING_QUEUE
        Factory<Module_OutgoingQueue>("Module_OutgoingQueue"),
#else
        Missing("Module_OutgoingQueue"),
#endif
#ifdef TARVEX_HAS_RETRY_MANAGER
        Factory<Module_RetryManager>("Module_RetryManager"),
#else
        Missing("Module_RetryManager"),
#endif
    };
}

}  // namespace

int main() {
    // A peer that closes its connection must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    CTarvex_GuiApp app(CreationTable());
    return app.Run();
}
