// A message in the outgoing queue directory: files "outgng_%u.msg", and
// "temp_outmsg_%u.msg" as temporary names.  The directory is
// "OutgoingFileDirectory" of section "OutgoingQueue".  The number of the
// file's normal name is also the message's id in the outgoing queue.  The
// event also carries the message's delivery state (outgoing queue) and retry
// state (retry manager); only the module that holds the message touches it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mail/MxEvent_Message.h"
#include "mail/MxResolveNodeItem.h"
#include "mail/RetrySchedule.h"

namespace tarvex {
class MessageQueue;
}

class MxEvent_QueueOutMessage : public MxEvent_Message {
  public:
    MxEvent_QueueOutMessage();

    int GetEventId() const override { return tarvex::kEventQueueOutMessage; }
    const std::string& getMessageDirectory() override;
    // A normal name also becomes the message id.
    std::string makeFileName() override;

    uint32_t getMessageId() const { return messageId_; }
    // For a loaded file: the next number of the normal-name counter.
    void assignMessageId();
    // Takes the file of `source`, a message already durable in the same
    // directory whose recipients all go out, by renaming it to the next free
    // outgoing name: no copy, and no wait for the directory.  false (and `source` as it was)
    // when the directories differ or the file cannot be renamed or loaded.
    bool takeFileOf(MxEvent_Message& source);
    // "Id %08lx, File %s".
    std::string describe();

    static tarvex::MessageQueue& Queue();

    void startProgress() { inProgress = true; }
    void endProgress() { inProgress = false; }
    bool isInProgress() const { return inProgress; }
    void clearRetryMarks() {
        for (auto& node : nodeList) node->retryMark = false;
    }
    // A command message (ETRN) has a destination and commands, no file.
    bool isCommand() const { return !commandDestination.empty(); }

    bool inProgress = false;
    bool isRetry = false;  // has been in the retry manager
    tarvex::RetrySchedule retrySchedule;
    MxResolveNodeList nodeList;       // still to try in this round; the head is current
    MxResolveNodeList retryNodeList;  // to try again later
    std::string commandDestination;
    std::vector<std::string> commandList;
    std::vector<std::string> retryNodeNames;  // hosts the message waits for
    bool retryNow = false;
    bool delayNoticeSent = false;
    bool delayNoticeMarked = false;  // the file's mark of the notice is on disk

  private:
    uint32_t messageId_ = 0;
};
