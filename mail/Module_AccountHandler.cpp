// Alias and forward resolution of local recipients, and their deliveries.
#include "mail/Module_AccountHandler.h"

#include <algorithm>

#include "mail/Module_IncomingQueue.h"
#include "mail/MxEvent_Message.h"
#include "mail/MxMailEvents.h"
#include "mail/PrimaryDomain.h"
#include "userdb/TarvexDb.h"

namespace {

enum AccountKind { kMailbox = 1, kAlias = 2, kForward = 3 };

void Fail(MxEvent_HandleLocalMessage& event, const std::string& rcpt, std::string reason, const char* code) {
    event.failedRcpts.push_back(rcpt);
    event.failedReasons.push_back(std::move(reason));
    event.failedCodes.push_back(code);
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
    RegisterSyncRequest(tarvex::kEventLocalNodeCheck);
}

void Module_AccountHandler::RegisterResponses() {
    RegisterSyncResponse(tarvex::kEventHandleLocalMessage);
    RegisterSyncResponse(tarvex::kEventCheckRecipient);
}

bool Module_AccountHandler::HandleSyncEvent(int senderId, MxNotifyEvent& event) {
    if (event.GetEventId() == tarvex::kEventCheckRecipient) {
        checkRecipient(static_cast<MxEvent_CheckRecipient&>(event));
        return true;
    }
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
    if (!event.inRcpts || !event.inUsers || !event.inDomains || !event.inLocalDomains) return;
    MxStringList& rcpts = *event.inRcpts;
    MxStringList& users = *event.inUsers;
    MxStringList& localDomains = *event.inLocalDomains;
    size_t count = std::min({rcpts.size(), users.size(), event.inDomains->size(), localDomains.size()});
    for (size_t i = 0; i < count && !event.deferred; ++i)
        resolveRecipient(event, rcpts[i], users[i], localDomains[i]);
    rcpts.clear();
    users.clear();
    event.inDomains->clear();
    localDomains.clear();
}

Module_AccountHandler::Resolution Module_AccountHandler::resolveAddress(const std::string& localPart,
                                                                        std::string localDomain,
                                                                        const LocalDomainTest& isLocal,
                                                                        bool log) const {
    const std::string& orig = localPart;
    Resolution result;
    std::string name = localPart;
    std::string value;
    int kind = 0;
    // A lookup that failed: a definite "no such account", or a store that
    // could not be read.
    const auto failed = [&](std::string reason, const char* code) {
        int error = 0;
        std::string text;
        result.kind = Resolution::kFailed;
        result.storeError = !GetUserDbError(error, text) || error == TarvexUserDbError_Critical;
        result.reason = std::move(reason);
        result.code = code;
        return result;
    };
    const auto broken = [&](const LinkKind& link, const std::string& at, const std::string& problem) {
        if (log) LogBrokenLink(*this, orig, link, at, problem);
    };
    if (!GetAccountProperty(localDomain, name, "Description", value, &kind))
        return failed("User '" + orig + "' does not exist.", kUnknownAccount);
    const std::string aliasFailed = "User '" + orig + "' was not resolved (a).";
    const std::string forwardFailed = "User '" + orig + "' was not resolved (f).";
    for (int links = 0;; ++links) {
        if (links > kMaxLinks) {
            if (log)
                LogError(3, "Problem with user '{}': more than {} alias and forward links.", orig, kMaxLinks);
            result.kind = Resolution::kFailed;
            result.reason = "User '" + orig + "' was not resolved (l).";
            result.code = kLinkLoop;
            return result;
        }
        if (kind == kMailbox) {
            result.kind = Resolution::kMailbox;
            result.name = name;
            result.domain = localDomain;
            return result;
        }
        if (kind == kAlias) {
            std::string target;
            if (!GetAccountProperty(localDomain, name, "AliasTo", target)) {
                broken(kAliasLink, name, "Unable to fetch alias link account.");
                return failed(aliasFailed, kAliasUnresolvable);
            }
            name = target;
            if (!GetAccountProperty(localDomain, name, "Description", value, &kind)) {
                broken(kAliasLink, name, "Aliased account does not exist.");
                return failed(aliasFailed, kAliasNotResolved);
            }
            continue;
        }
        if (kind == kForward) {
            std::string forward;
            if (!GetAccountProperty(localDomain, name, "ForwardTo", forward)) {
                broken(kForwardLink, name, "Unable to fetch forward link address.");
                return failed(forwardFailed, kForwardUnresolvable);
            }
            std::string forwardLocal, forwardDomain, message;
            if (!SplitAddress(forward, forwardLocal, forwardDomain, message)) {
                broken(kForwardLink, name, "Forward address illegal (" + forward + "):" + message);
                result.kind = Resolution::kFailed;
                result.reason = forwardFailed;
                result.code = kForwardNotResolvable;
                return result;
            }
            std::string resolved;
            if (isLocal(forwardDomain, resolved)) {
                localDomain = resolved.empty() ? tarvex::PrimaryDomainName() : resolved;
                name = forwardLocal;
                if (!GetAccountProperty(localDomain, name, "Description", value, &kind)) {
                    broken(kLocalForwardLink, forward, "Forward to non-existant local account.");
                    return failed(forwardFailed, kForwardNotResolved);
                }
                continue;
            }
            result.kind = Resolution::kForward;
            result.forward = forward;
            return result;
        }
        result.kind = Resolution::kFailed;
        result.reason = "User '" + orig + "' does not exist.";
        result.code = kUnknownAccount;
        return result;
    }
}

void Module_AccountHandler::resolveRecipient(MxEvent_HandleLocalMessage& event, const std::string& rcpt,
                                             const std::string& localPart, std::string localDomain) {
    if (localDomain.empty()) localDomain = tarvex::PrimaryDomainName();
    auto* queue = dynamic_cast<Module_IncomingQueue*>(event.sourceModule);
    const LocalDomainTest isLocal = [queue](const std::string& domain, std::string& resolved) {
        return queue && queue->isLocalDomain(domain, resolved);
    };
    const Resolution resolution = resolveAddress(localPart, localDomain, isLocal, true);
    switch (resolution.kind) {
        case Resolution::kMailbox: {
            MxEvent_StoreMessage store;
            event.message->resetFilePointer();
            store.user = resolution.name;
            store.domain = resolution.domain;
            store.messageFile = event.message->getFileHandle();
            store.batch = event.batch;
            store.sender = event.message->getMailFrom();
            SendSyncEvent(store);
            if (store.deferred) {
                event.deferred = true;
                return;
            }
            // A message that did not reach the mailbox goes back to its
            // sender instead of being dropped.
            if (!store.stored) {
                std::string why = store.errorText.empty() ? "Mail store did not answer." : store.errorText;
                Fail(event, rcpt, "User '" + localPart + "' could not be stored: " + why, kStoreFailed);
            }
            return;
        }
        case Resolution::kForward:
            event.forwardRcpts.push_back(resolution.forward);
            event.forwardOffsets.push_back("-1");
            return;
        case Resolution::kFailed:
            Fail(event, rcpt, resolution.reason, resolution.code);
            return;
    }
}

void Module_AccountHandler::checkRecipient(MxEvent_CheckRecipient& check) {
    check.answered = true;
    check.result = MxEvent_CheckRecipient::Result::kFailed;
    // The domain as delivery will see it: an alias domain (or a wildcard
    // entry of one) becomes the domain it names.
    const auto isLocal = [this](const std::string& domain, std::string& resolved) {
        MxEvent_LocalNodeCheck node;
        node.domain = domain;
        SendSyncEvent(node);
        resolved = node.resolvedDomain;
        return node.isLocal;
    };
    // The session found the domain local: a "not local" now is no answer.
    std::string domain;
    if (!check.domain.empty() && !isLocal(check.domain, domain)) return;
    if (domain.empty()) domain = tarvex::PrimaryDomainName();
    const Resolution resolution = resolveAddress(check.localPart, domain, isLocal, false);
    if (resolution.kind != Resolution::kFailed)
        check.result = MxEvent_CheckRecipient::Result::kKnown;
    else if (!resolution.storeError)
        check.result = MxEvent_CheckRecipient::Result::kUnknown;
}
