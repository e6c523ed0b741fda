// The mail store module: appends a message to one account's mailbox
// <root>/<domain>/<account>/INBOX, as the handler of MxEvent_StoreMessage,
// flushed at once or as part of the sender's batch.  A mailbox whose locks
// another program holds is waited for only briefly (kLockWaitMs): the
// append then fails as a passing one, to be tried again by the queue, so
// that one locked mailbox never holds up the others.
// The account and domain names of the event are only used to look up the
// account in the user database: the paths are built from the names stored
// there, never from the text of the event.
#pragma once

#include <string>

#include "core/MxEventNotifier.h"
#include "mail/MailboxFile.h"

class MxEvent_StoreMessage;
namespace tarvex {
class MailboxBatch;
}

class Module_MailStoreInterface : public MxEventNotifier {
  public:
    static constexpr int kModuleId = 6;
    static constexpr const char* kModuleName = "MailStoreInterface";
    // Longest wait for a mailbox lock held by another program.
    static constexpr int kLockWaitMs = 250;

    Module_MailStoreInterface();

    void InitializeModule() override;
    // Ends every lock wait: the message it was for stays queued.
    void SystemStopping() override;
    void RegisterRequests() override {}
    void RegisterResponses() override;
    bool HandleSyncEvent(int senderId, MxNotifyEvent& event) override;

    void storeMessage(MxEvent_StoreMessage& event);

    // The directory of the mailboxes: "BaseDir" of "Main", else the install
    // root (the parent of the program's directory); ends with '/'.
    const std::string& getMailboxRoot() const { return mailboxRoot_; }
    void setLockPolicy(const tarvex::MailboxLockPolicy& policy) { lockPolicy_ = policy; }

  private:
    // The stored names of the domain and the account, or false when either
    // does not exist (or could not serve as a directory name), or the user
    // database could not tell (`temporary`).
    bool findAccount(const std::string& domain, const std::string& user, std::string& storedDomain,
                     std::string& storedUser, std::string& error, bool& temporary) const;
    // Into `batch`, or flushed at once without one.
    std::string appendToMailbox(const std::string& domain, const std::string& user, const std::string& sender,
                                int messageFile, tarvex::MailboxBatch* batch, bool& interrupted,
                                bool& temporary);

    std::string mailboxRoot_;
    tarvex::MailboxLockPolicy lockPolicy_{std::chrono::milliseconds(kLockWaitMs),
                                          std::chrono::milliseconds(50)};
    KvEvent stopping_{true};
};
