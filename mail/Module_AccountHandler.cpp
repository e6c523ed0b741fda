// Alias and forward resolution of local recipients, and their deliveries.
#include "mail/Module_AccountHandler.h"

#include <algorithm>

#include "mail/MailboxBatch.h"
#include "mail/Module_IncomingQueue.h"
#include "mail/MxEvent_Message.h"
#include "mail/MxMailEvents.h"
#include "mail/PrimaryDomain.h"

namespace {

enum AccountKind { kMailbox = 1, kAlias = 2, kForward = 3 };

void Fail(MxEvent_HandleLocalMessage& event, const std::string& rcpt, std::string reason, const char* code) {
    event.failedRcpts.push_back(rcpt);
    event.failedReasons.push_back(std::move(reason));
    event.failedCodes.push_back(code);
}

void Defer(MxEvent_HandleLocalMessage& event, const std::string& rcpt, std::string reason) {
    event.deferredRcpts.push_back(rcpt);
    event.deferredReasons.push_back(std::move(reason));
}

struct LinkKind {
    const char* name;     // as in "following alias '...'"
    const char* summary;  // the level-1 line "<summary> error with user: ", or none
};
constexpr LinkKind kAliasLink{"alias", "Alias"};
constexpr LinkKind kForwardLink{"forward", "Forward"};
constexpr LinkKind kLocalForwardLink{"local forward", nullptr};

// The logs of a broken alias or forward link.
void LogBrokenLink(const MxEventNotifier& module, const std::string& orig, const LinkKind& kind,
                   const std::string& name, const std::string& problem) {
    module.LogError(
        3, "Problem with user '" + orig + "' following " + kind.name + " '" + name + "': " + problem);
    if (kind.summary) module.LogError(1, std::string(kind.summary) + " error with user: " + orig);
}

}  // namespace

Module_AccountHandler::Module_AccountHandler() : MxEventNotifier(kModuleName, kModuleId) {}

void Module_AccountHandler::RegisterRequests() {
    RegisterAsyncRequest(tarvex::kEventHaveNewMessage);
    RegisterSyncRequest(tarvex::kEventStoreMessage);
}

void Module_AccountHandler::RegisterResponses() {
    RegisterSyncResponse(tarvex::kEventHandleLocalMessage);
}

bool Module_AccountHandler::HandleSyncEvent(int senderId, MxNotifyEvent& event) {
    if (event.GetEventId() != tarvex::kEventHandleLocalMessage) return false;
    resolveLocalRecipients(static_cast<MxEvent_HandleLocalMessage&>(event));
    return true;
}

void Module_AccountHandler::resolveLocalRecipients(MxEvent_HandleLocalMessage& event) {
    event.failedRcpts.clear();
    event.failedReasons.clear();
    event.failedCodes.clear();
    event.forwardRcpts.clear();
    event.forwardOffsets.clear();
    event.forwardSources.clear();
    event.deferredRcpts.clear();
    event.deferredReasons.clear();
    if (!event.inRcpts || !event.inUsers || !event.inDomains || !event.inLocalDomains) return;
    MxStringList& rcpts = *event.inRcpts;
    MxStringList& users = *event.inUsers;
    MxStringList& localDomains = *event.inLocalDomains;
    size_t count = std::min({rcpts.size(), users.size(), event.inDomains->size(), localDomains.size()});
    for (size_t i = 0; i < count; ++i) {
        // After a stop ended a delivery, the rest stay queued unlooked at.
        if (event.deferred)
            Defer(event, rcpts[i], "The server is stopping.");
        else
            resolveRecipient(event, rcpts[i], users[i], localDomains[i]);
    }
    rcpts.clear();
    users.clear();
    event.inDomains->clear();
    localDomains.clear();
}

void Module_AccountHandler::resolveRecipient(MxEvent_HandleLocalMessage& event, const std::string& rcpt,
                                             const std::string& localPart, std::string localDomain) {
    const std::string& orig = localPart;
    if (localDomain.empty()) localDomain = tarvex::PrimaryDomainName();
    // "SmtpHostName" is mandatory: empty here, the configuration could not
    // be read, and the account is not known to be missing.
    if (localDomain.empty()) {
        LogWarning(1, "User '{}' stays queued: the primary domain cannot be read now.", orig);
        Defer(event, rcpt, "The primary domain cannot be read now.");
        return;
    }
    std::string name = localPart;
    std::string value;
    int kind = 0;
    // A lookup that failed for a fault of the user database (not a definite
    // "not found") leaves the recipient queued; true: it was deferred.
    auto deferredByDatabase = [&] {
        std::string text;
        if (UserDbFailureIsDefinite(text)) return false;
        LogWarning(1, "User '{}' stays queued: the user database could not be read: {}", orig, text);
        Defer(event, rcpt, "The user database could not be read: " + text);
        return true;
    };
    if (!GetAccountProperty(localDomain, name, "Description", value, &kind)) {
        if (deferredByDatabase()) return;
        Fail(event, rcpt, "User '" + orig + "' does not exist.", kUnknownAccount);
        return;
    }
    const std::string aliasFailed = "User '" + orig + "' was not resolved (a).";
    const std::string forwardFailed = "User '" + orig + "' was not resolved (f).";
    for (int links = 0;; ++links) {
        if (links > kMaxLinks) {
            LogError(3, "Problem with user '{}': more than {} alias and forward links.", orig, kMaxLinks);
            Fail(event, rcpt, "User '" + orig + "' was not resolved (l).", kLinkLoop);
            return;
        }
        if (kind == kMailbox) {
            MxEvent_StoreMessage store;
            event.message->resetFilePointer();
            store.user = name;
            store.domain = localDomain;
            store.messageFile = event.message->getFileHandle();
            store.batch = event.batch;
            if (event.batch) event.batch->BeginRecipient(rcpt);
            SendSyncEvent(store);
            if (store.deferred) {
                event.deferred = true;
                Defer(event, rcpt, store.errorText);
                return;
            }
            if (!store.stored && store.temporary) {
                Defer(event, rcpt, store.errorText);
                return;
            }
            // A message that did not reach the mailbox goes back to its
            // sender instead of being dropped.
            if (!store.stored) {
                std::string why = store.errorText.empty() ? "Mail store did not answer." : store.errorText;
                Fail(event, rcpt, "User '" + orig + "' could not be stored: " + why, kStoreFailed);
            }
            return;
        }
        if (kind == kAlias) {
            std::string target;
            if (!GetAccountProperty(localDomain, name, "AliasTo", target)) {
                if (deferredByDatabase()) return;
                LogBrokenLink(*this, orig, kAliasLink, name, "Unable to fetch alias link account.");
                Fail(event, rcpt, aliasFailed, kAliasUnresolvable);
                return;
            }
            name = target;
            if (!GetAccountProperty(localDomain, name, "Description", value, &kind)) {
                if (deferredByDatabase()) return;
                LogBrokenLink(*this, orig, kAliasLink, name, "Aliased account does not exist.");
                Fail(event, rcpt, aliasFailed, kAliasNotResolved);
                return;
            }
            continue;
        }
        if (kind == kForward) {
            std::string forward;
            if (!GetAccountProperty(localDomain, name, "ForwardTo", forward)) {
                if (deferredByDatabase()) return;
                LogBrokenLink(*this, orig, kForwardLink, name, "Unable to fetch forward link address.");
                Fail(event, rcpt, forwardFailed, kForwardUnresolvable);
                return;
            }
            std::string forwardLocal, forwardDomain, message;
            if (!SplitAddress(forward, forwardLocal, forwardDomain, message)) {
                LogBrokenLink(*this, orig, kForwardLink, name,
                              "Forward address illegal (" + forward + "):" + message);
                Fail(event, rcpt, forwardFailed, kForwardNotResolvable);
                return;
            }
            auto* queue = dynamic_cast<Module_IncomingQueue*>(event.sourceModule);
            std::string resolved;
            const auto where = queue ? queue->checkLocalDomain(forwardDomain, resolved)
                                     : Module_IncomingQueue::DomainAnswer::kRemote;
            if (where == Module_IncomingQueue::DomainAnswer::kUnknown) {
                LogWarning(1, "User '{}' stays queued: cannot tell whether '{}' is a local domain.", orig,
                           forwardDomain);
                Defer(event, rcpt, "The user database could not be read for domain '" + forwardDomain + "'.");
                return;
            }
            if (where == Module_IncomingQueue::DomainAnswer::kLocal) {
                localDomain = resolved.empty() ? tarvex::PrimaryDomainName() : resolved;
                name = forwardLocal;
                if (!GetAccountProperty(localDomain, name, "Description", value, &kind)) {
                    if (deferredByDatabase()) return;
                    LogBrokenLink(*this, orig, kLocalForwardLink, forward,
                                  "Forward to non-existant local account.");
                    Fail(event, rcpt, forwardFailed, kForwardNotResolved);
                    return;
                }
                continue;
            }
            event.forwardRcpts.push_back(forward);
            event.forwardOffsets.push_back("-1");
            event.forwardSources.push_back(rcpt);
            return;
        }
        Fail(event, rcpt, "User '" + orig + "' does not exist.", kUnknownAccount);
        return;
    }
}
