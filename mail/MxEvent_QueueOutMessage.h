// A message in the outgoing queue directory: files "outgng_%u.msg", and
// "temp_outmsg_%u.msg" as temporary names.  The directory is
// "OutgoingFileDirectory" of section "OutgoingQueue".  The number of the
// file's normal name is also the message's id in the outgoing queue.
#pragma once

#include <cstdint>
#include <string>

#include "mail/MxEvent_Message.h"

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
    // "Id %08lx, File %s".
    std::string describe();

    static tarvex::MessageQueue& Queue();

  private:
    uint32_t messageId_ = 0;
};
