// The mail store module: appends a message to one account's mailbox
// <root>/<domain>/<account>/INBOX, as the handler of MxEvent_StoreMessage,
// flushed at once or as part of the sender's batch.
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
    // does not exist (or could not serve as a directory name).
    bool findAccount(const std::string& domain, const std::string& user, std::string& storedDomain,
                     std::string& storedUser, std::string& error) const;
    // Into `batch`, or flushed at once without one.
    std::string appendToMailbox(const std::string& domain, const std::string& user, const std::string& sender,
                                int messageFile, tarvex::MailboxBatch* batch, bool& interrupted);

    std::string mailboxRoot_;
    tarvex::MailboxLockPolicy lockPolicy_;
    KvEvent stopping_{true};
};
