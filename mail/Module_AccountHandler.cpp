// Alias and forward resolution of local recipients, and their deliveries.
#include "mail/Module_AccountHandler.h"

#include <algorithm>

#include "mail/MailboxBatch.h"
#include "mail/Module_IncomingQueue.h"
#include "mail/MxEvent_Message.h"
#include "mail/MxMailEvents.h"
#include "mail/PrimaryDomain.h"

namespace {

// Decides what becomes of local recipients and passes mail for a mailbox to the mail store.
// HandleSyncEvent sends a delivery through resolveLocalRecipients to resolveRecipient, and an
// address check to checkRecipient. Both rely on resolveAddress, which follows alias and forward
// links until it finds a mailbox, a remote address, a definite failure or a reason to wait. A
// delivery reports through the event's failed, deferred and forward lists; a check sets only its
// result. The event's batch, when there is one, carries found mailboxes and forwards over to later
// recipients.
enum AccountKind { kMailbox = 1, kAlias = 2, kForward = 3 };

// The three lists are matched by index, so they must grow together; a push to just one would pair
// later recipients with the wrong reason or code.
void Fail(MxEvent_HandleLocalMessage& event, const std::string& rcpt, std::string reason, const char* code) {
    event.failedRcpts.push_back(rcpt);
    event.failedReasons.push_back(std::move(reason));
    event.failedCodes.push_back(code);
}

// A deferral is no final answer, so it has no code. These two lists are matched by index as well.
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
    // `orig` is the user first asked for, while `name` is where the walk broke. If alias "a"
    // points to a missing "b", the line speaks of user 'a' following alias 'b'.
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

// These two ids are the ones HandleSyncEvent accepts; a new response needs a change in both
// places.
void Module_AccountHandler::RegisterResponses() {
    RegisterSyncResponse(tarvex::kEventHandleLocalMessage);
    RegisterSyncResponse(tarvex::kEventCheckRecipient);
}

bool Module_AccountHandler::HandleSyncEvent(int senderId, MxNotifyEvent& event) {
    if (event.GetEventId() == tarvex::kEventCheckRecipient) {
        // The cast is unchecked: the event id alone vouches for the type of the object.
        checkRecipient(static_cast<MxEvent_CheckRecipient&>(event));
        return true;
    }
    if (event.GetEventId() != tarvex::kEventHandleLocalMessage) return false;
    resolveLocalRecipients(static_cast<MxEvent_HandleLocalMessage&>(event));
    return true;
}

void Module_AccountHandler::resolveLocalRecipients(MxEvent_HandleLocalMessage& event) {
    // The results are cleared before the early return below, so an event without its input lists
    // comes back empty and not with old results. `deferred` is left alone: if it is already set,
    // the loop defers all recipients.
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
    // The lists are read by a common index, so the shortest one sets the limit and no list is read
    // past its end.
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

// Walks from account to account: `name`, `localDomain` and `kind` describe the account reached so
// far, and `orig` keeps the first name for logs and reasons. The walk returns one of four outcomes
// and delivers nothing itself. `log` false keeps it from writing its own log lines, as
// checkRecipient wants.
Module_AccountHandler::Resolution Module_AccountHandler::resolveAddress(const std::string& localPart,
                                                                        std::string localDomain,
                                                                        const LocalDomainTest& isLocal,
                                                                        bool log) const {
    using DomainAnswer = Module_IncomingQueue::DomainAnswer;
    const std::string& orig = localPart;
    Resolution result;
    // This and `failed` fill the shared `result` and also return a copy. That is why `undecided`
    // can ignore the return value and its callers simply return `result`.
    const auto deferred = [&](std::string reason, std::string logged) {
        if (log) LogWarning(1, "User '{}' stays queued: {}", orig, logged);
        result.kind = Resolution::kDeferred;
        result.reason = std::move(reason);
        return result;
    };
    const auto failed = [&](std::string reason, const char* code) {
        result.kind = Resolution::kFailed;
        result.reason = std::move(reason);
        result.code = code;
        return result;
    };
    // A lookup that failed for a fault of the user database (not a definite
    // "not found") cannot decide the recipient: true, with `result` set.
    const auto undecided = [&] {
        std::string text;
        if (UserDbFailureIsDefinite(text)) return false;
        deferred("The user database could not be read: " + text,
                 "the user database could not be read: " + text);
        return true;
    };
    const auto broken = [&](const LinkKind& link, const std::string& at, const std::string& problem) {
        if (log) LogBrokenLink(*this, orig, link, at, problem);
    };
    // "SmtpHostName" is mandatory: empty here, the configuration could not
    // be read, and the account is not known to be missing.
    if (localDomain.empty())
        return deferred("The primary domain cannot be read now.", "the primary domain cannot be read now.");
    std::string name = localPart;
    std::string value;
    int kind = 0;
    // The lookup shows that the account exists and yields its kind; the text put into `value` is
    // not used.
    if (!GetAccountProperty(localDomain, name, "Description", value, &kind)) {
        if (undecided()) return result;
        return failed("User '" + orig + "' does not exist.", kUnknownAccount);
    }
    const std::string aliasFailed = "User '" + orig + "' was not resolved (a).";
    const std::string forwardFailed = "User '" + orig + "' was not resolved (f).";
    // Each pass handles one account, and `links` counts the links followed to reach it. kMaxLinks
    // links are allowed; one more fails, even if it leads to a mailbox. With "a" an alias of "b"
    // and "b" an alias of "a", this limit is what ends the loop.
    for (int links = 0;; ++links) {
        if (links > kMaxLinks) {
            if (log)
                LogError(3, "Problem with user '{}': more than {} alias and forward links.", orig, kMaxLinks);
            return failed("User '" + orig + "' was not resolved (l).", kLinkLoop);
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
                if (undecided()) return result;
                broken(kAliasLink, name, "Unable to fetch alias link account.");
                return failed(aliasFailed, kAliasUnresolvable);
            }
            // An alias names an account in the same domain, so `localDomain` stays. From here on
            // `name` is the target, which the log of a missing account then shows.
            name = target;
            if (!GetAccountProperty(localDomain, name, "Description", value, &kind)) {
                if (undecided()) return result;
                broken(kAliasLink, name, "Aliased account does not exist.");
                return failed(aliasFailed, kAliasNotResolved);
            }
            continue;
        }
        if (kind == kForward) {
            std::string forward;
            if (!GetAccountProperty(localDomain, name, "ForwardTo", forward)) {
                if (undecided()) return result;
                broken(kForwardLink, name, "Unable to fetch forward link address.");
                return failed(forwardFailed, kForwardUnresolvable);
            }
            std::string forwardLocal, forwardDomain, message;
            if (!SplitAddress(forward, forwardLocal, forwardDomain, message)) {
                broken(kForwardLink, name, "Forward address illegal (" + forward + "):" + message);
                return failed(forwardFailed, kForwardNotResolvable);
            }
            std::string resolved;
            const DomainAnswer where = isLocal(forwardDomain, resolved);
            // Neither guess would do here: taken as remote, mail for a local mailbox could be sent
            // out; taken as local, a good forward could fail as a missing account. So the
            // recipient waits.
            if (where == DomainAnswer::kUnknown)
                return deferred("The user database could not be read for domain '" + forwardDomain + "'.",
                                "cannot tell whether '" + forwardDomain + "' is a local domain.");
            if (where == DomainAnswer::kLocal) {
                // A forward can change the domain as well as the name. `resolved` is the domain to
                // look in, which may differ from the one written in the forward; when it is empty,
                // the primary domain is used.
                localDomain = resolved.empty() ? tarvex::PrimaryDomainName() : resolved;
                name = forwardLocal;
                if (!GetAccountProperty(localDomain, name, "Description", value, &kind)) {
                    if (undecided()) return result;
                    broken(kLocalForwardLink, forward, "Forward to non-existant local account.");
                    return failed(forwardFailed, kForwardNotResolved);
                }
                continue;
            }
            // A remote address ends the walk, and it is kept whole, as the account holds it.
            result.kind = Resolution::kForward;
            result.forward = forward;
            return result;
        }
        // Reached when the kind is none of the three, including a `kind` still at 0.
        return failed("User '" + orig + "' does not exist.", kUnknownAccount);
    }
}

void Module_AccountHandler::resolveRecipient(MxEvent_HandleLocalMessage& event, const std::string& rcpt,
                                             const std::string& localPart, std::string localDomain) {
    // Done before the key is built, so an empty domain and the primary domain written out share
    // one batch entry. If the primary domain is empty too, resolveAddress defers the recipient.
    if (localDomain.empty()) localDomain = tarvex::PrimaryDomainName();
    // The cast gives null when the source is another module or none. Domains then count as remote,
    // and a forward is passed on as an address without a look at local accounts.
    auto* queue = dynamic_cast<Module_IncomingQueue*>(event.sourceModule);
    const LocalDomainTest isLocal = [queue](const std::string& domain, std::string& resolved) {
        return queue ? queue->checkLocalDomain(domain, resolved)
                     : Module_IncomingQueue::DomainAnswer::kRemote;
    };
    // A mailbox or a forward found is kept for the rest of the batch:
    // "m<name>" NUL "<domain>" or "f<forward>" (NUL, which no name holds,
    // separates the parts of keys and values).
    using namespace std::string_literals;
    // The `s` suffix keeps the NUL inside the literal; as a plain C string it would end after
    // "account".
    const std::string key = "account\0"s + localDomain + '\0' + localPart;
    Resolution resolution;
    if (const std::string* known = event.batch ? event.batch->Recall(key) : nullptr) {
        // For "mbob" NUL "example.org", `split` is 4: the name is the 3 characters from 1 on, and
        // the domain starts at 5. A forward entry has no NUL and does not use `split`.
        const size_t split = known->find('\0');
        if ((*known)[0] == 'm') {
            resolution.kind = Resolution::kMailbox;
            resolution.name = known->substr(1, split - 1);
            resolution.domain = known->substr(split + 1);
        } else {
            resolution.kind = Resolution::kForward;
            resolution.forward = known->substr(1);
        }
    } else {
        // Only the two good outcomes are remembered below. A failed or deferred address is looked
        // up again if it returns in the batch, so a database fault that has passed does not stick.
        resolution = resolveAddress(localPart, localDomain, isLocal, true);
        if (event.batch && resolution.kind == Resolution::kMailbox)
            event.batch->Remember(key, "m" + resolution.name + '\0' + resolution.domain);
        if (event.batch && resolution.kind == Resolution::kForward)
            event.batch->Remember(key, "f" + resolution.forward);
    }
    switch (resolution.kind) {
        case Resolution::kMailbox: {
            MxEvent_StoreMessage store;
            // The recipients of a message share one file handle, and an earlier delivery may have
            // moved its position.
            event.message->resetFilePointer();
            store.user = resolution.name;
            store.domain = resolution.domain;
            store.messageFile = event.message->getFileHandle();
            store.batch = event.batch;
            store.sender = event.message->getMailFrom();
            if (event.batch) event.batch->BeginRecipient(rcpt);
            SendSyncEvent(store);
            // `deferred` also marks the whole event, which makes resolveLocalRecipients defer the
            // recipients after this one. A `temporary` failure holds back this recipient alone.
            if (store.deferred) {
                event.deferred = true;
                Defer(event, rcpt, store.errorText);
                return;
            }
            if (!store.stored && store.temporary) {
                Defer(event, rcpt, store.errorText);
                return;
            }
            // A message that the mailbox refused for good goes back to its
            // sender: it is never dropped.
            if (!store.stored) {
                std::string why = store.errorText.empty() ? "Mail store did not answer." : store.errorText;
                Fail(event, rcpt, "User '" + localPart + "' could not be stored: " + why, kStoreFailed);
            }
            return;
        }
        case Resolution::kForward:
            event.forwardRcpts.push_back(resolution.forward);
            // The three forward lists are matched by index too. `forwardSources` keeps the queued
            // recipient that the new address stands for.
            event.forwardOffsets.push_back("-1");
            event.forwardSources.push_back(rcpt);
            return;
        case Resolution::kFailed:
            Fail(event, rcpt, resolution.reason, resolution.code);
            return;
        case Resolution::kDeferred:
            Defer(event, rcpt, resolution.reason);
            return;
    }
}

void Module_AccountHandler::checkRecipient(MxEvent_CheckRecipient& check) {
    using DomainAnswer = Module_IncomingQueue::DomainAnswer;
    // Set before any return, so the asker sees that the check was handled; kFailed stands until a
    // definite answer replaces it.
    check.answered = true;
    check.result = MxEvent_CheckRecipient::Result::kFailed;
    // The domain as delivery will see it: an alias domain (or a wildcard
    // entry of one) becomes the domain it names.
    const LocalDomainTest isLocal = [this](const std::string& domain, std::string& resolved) {
        MxEvent_LocalNodeCheck node;
        node.domain = domain;
        SendSyncEvent(node);
        resolved = node.resolvedDomain;
        // `unknown` is tested first, so a lookup that could not decide is not taken for local or
        // remote.
        return node.unknown   ? DomainAnswer::kUnknown
               : node.isLocal ? DomainAnswer::kLocal
                              : DomainAnswer::kRemote;
    };
    // The session found the domain local: a "not local" now is no answer.
    std::string domain;
    if (!check.domain.empty() && isLocal(check.domain, domain) != DomainAnswer::kLocal) return;
    if (domain.empty()) domain = tarvex::PrimaryDomainName();
    // Runs the same walk as a delivery, but without log lines and without storing anything. A
    // deferred outcome matches neither test below and leaves kFailed, so a database fault is not
    // reported as an unknown user.
    const Resolution resolution = resolveAddress(check.localPart, domain, isLocal, false);
    if (resolution.kind == Resolution::kMailbox || resolution.kind == Resolution::kForward)
        check.result = MxEvent_CheckRecipient::Result::kKnown;
    else if (resolution.kind == Resolution::kFailed)
        check.result = MxEvent_CheckRecipient::Result::kUnknown;
}
