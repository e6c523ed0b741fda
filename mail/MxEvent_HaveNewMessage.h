// A message in the incoming queue directory: files "newmsg_%u.msg", and
// "temp_inmsg_%u.msg" while a message is being received.  The directory is
// "IncomingFileDirectory" of section "IncomingQueue".
#pragma once

#include <string>

#include "mail/MxEvent_Message.h"

namespace tarvex {
class MessageQueue;
}

class MxEvent_HaveNewMessage : public MxEvent_Message {
  public:
    MxEvent_HaveNewMessage();

    int GetEventId() const override { return tarvex::kEventHaveNewMessage; }
    const std::string& getMessageDirectory() override;
    std::string makeFileName() override;

    // The process-wide directory and name counters of this kind of file.
    static tarvex::MessageQueue& Queue();
};
