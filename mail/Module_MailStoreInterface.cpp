// The mail store: one mailbox append per MxEvent_StoreMessage, durable before
// the event reports it stored, or when the sender commits its batch.
#include "mail/Module_MailStoreInterface.h"

#include <chrono>
#include <ctime>
#include <vector>

#include "core/MxExceptions.h"
#include "mail/MailboxBatch.h"
#include "mail/MxEvent_Message.h"
#include "mail/MxMailEvents.h"
#include "platform/PathComponent.h"
#include "platform/ResourceErrors.h"
#include "userdb/TarvexDb.h"
#include "util/KvDirectory.h"
#include "util/KvString.h"

using tarvex::EqualsNoCase;

Module_MailStoreInterface::Module_MailStoreInterface() : MxEventNotifier(kModuleName, kModuleId) {}

void Module_MailStoreInterface::InitializeModule() {
    stopping_.Reset();
    SetStatistic("StoredMessage", 0);
    std::string root = GetConfigStringFrom("Main", "BaseDir");
    if (root.empty()) root = "../";
    if (root.back() != '/') root += '/';
    KvDirectory directory;
    std::string error;
    if (!directory.SetDirectoryRelative(root, error))
        throw MxException_ModuleInitializationFailed(this, "Mailbox root '" + root + "': " + error);
    mailboxRoot_ = directory.GetDirectory();
}

void Module_MailStoreInterface::SystemStopping() {
    stopping_.Set();
}

void Module_MailStoreInterface::RegisterResponses() {
    RegisterSyncResponse(tarvex::kEventStoreMessage);
}

bool Module_MailStoreInterface::HandleSyncEvent(int senderId, MxNotifyEvent& event) {
    if (event.GetEventId() != tarvex::kEventStoreMessage) return false;
    storeMessage(static_cast<MxEvent_StoreMessage&>(event));
    return true;
}

bool Module_MailStoreInterface::findAccount(const std::string& domain, const std::string& user,
                                            std::string& storedDomain, std::string& storedUser,
                                            std::string& error, bool& temporary) const {
    temporary = false;
    // Only a definite "not found" means the account is gone; any other
    // error of the user database passes.
    auto databaseFailed = [&] {
        std::string text;
        temporary = !UserDbFailureIsDefinite(text);
        if (temporary) error = "The user database could not be read: " + text;
        return false;
    };
    error = "No mailbox account <" + user + "> at domain <" + domain + ">.";
    std::string description;
    if (!GetAccountProperty(domain, user, "Description", description)) return databaseFailed();
    // The names compare without regard to case, the directories do not: the
    // database created the account's directory under its stored names, and
    // only those names (never the recipient's spelling) make the path.
    std::vector<std::string> domains;
    if (!EnumerateDomains(domains)) return databaseFailed();
    for (const std::string& name : domains)
        if (EqualsNoCase(name, domain)) storedDomain = name;
    if (!storedDomain.empty()) {
        std::vector<std::string> accounts;
        if (!EnumerateAccounts(storedDomain, accounts)) return databaseFailed();
        for (const std::string& name : accounts)
            if (EqualsNoCase(name, user)) storedUser = name;
    }
    // A stored name becomes one path component: it must be one.
    return tarvex::IsPlainPathComponent(storedDomain) && tarvex::IsPlainPathComponent(storedUser);
}

std::string Module_MailStoreInterface::appendToMailbox(const std::string& domain, const std::string& user,
                                                       const std::string& sender, int messageFile,
                                                       tarvex::MailboxBatch* batch, bool& interrupted,
                                                       bool& temporary) {
    interrupted = temporary = false;
    // The account's stored names and its directory, made once per batch:
    // "<directory>" NUL "<stored user>@<stored domain>" (NUL, which no name
    // holds, separates the parts of keys and values).
    using namespace std::string_literals;
    const std::string key = "mailbox\0"s + domain + '\0' + user;
    const std::string* recalled = batch ? batch->Recall(key) : nullptr;
    std::string known = recalled ? *recalled : std::string();
    if (known.empty()) {
        std::string storedDomain, storedUser, error;
        if (!findAccount(domain, user, storedDomain, storedUser, error, temporary)) return error;
        KvDirectory directory;
        if (!directory.SetDirectory(mailboxRoot_ + storedDomain + "/" + storedUser + "/"))
            return "Error occured getting current directory for mail file: " + directory.GetLastErrorText();
        // Made durably: the directories must keep their names through a crash,
        // or the mailbox written into them would be lost with them.
        int systemError = 0;
        if (!directory.Create(true, systemError)) {
            temporary = tarvex::IsTemporaryError(systemError);
            return "Cannot ensure existance of mailbox directory.";
        }
        known = directory.GetDirectory() + '\0' + storedUser + "@" + storedDomain;
        if (batch) batch->Remember(key, known);
    }
    const size_t split = known.find('\0');
    const std::string mailboxDirectory = known.substr(0, split);
    const std::string storedAddress = known.substr(split + 1);

    tarvex::MailboxLockPolicy policy = lockPolicy_;
    policy.stop = &stopping_;
    // RFC 5321 section 4.4: the delivery records the reverse-path as the
    // first field; the account it reached follows, as other delivery agents
    // write it, so that a forwarding loop can be seen.
    const std::string path = sender == MxEvent_Message::kNullSender ? std::string() : sender;
    const std::string fields = "Return-Path: <" + path + ">\r\nDelivered-To: " + storedAddress + "\r\n";
    tarvex::MailboxBatch::AppendStatus status;
    tarvex::MailboxBatch single;
    tarvex::MailboxBatch& into = batch ? *batch : single;
    std::string error = into.Append(mailboxDirectory, messageFile, ::time(nullptr), policy, status, fields);
    interrupted = status.interrupted;
    temporary = status.temporary;
    if (batch) return error;
    tarvex::MailboxBatch::Result flushed = single.Commit();
    if (error.empty() && !flushed.errors.empty()) {
        // Whether the data reached the disk is unknown: try again.
        temporary = true;
        return flushed.errors.front();
    }
    return error;
}

void Module_MailStoreInterface::storeMessage(MxEvent_StoreMessage& event) {
    AddStatistic("StoredMessage", 1);
    LogTrace(1, "Message to user <" + event.user + "> at domain <" + event.domain + ">");
    bool interrupted = false;
    bool temporary = false;
    std::string error = appendToMailbox(event.domain, event.user, event.sender, event.messageFile,
                                        event.batch, interrupted, temporary);
    event.stored = error.empty();
    event.errorText = error;
    event.deferred = interrupted;
    event.temporary = temporary;
    if (interrupted || temporary)
        LogWarning(1, "Message to user <{}> at domain <{}> not stored for now: {}", event.user, event.domain,
                   error);
    else if (!error.empty())
        LogError(0, ":" + error);
}
