// Incoming message files: their directory and names.
#include "mail/MxEvent_HaveNewMessage.h"

#include "mail/MessageQueue.h"

// Places incoming messages in their queue directory and names their files, leaving both to one
// queue object shared by all events of this class.
MxEvent_HaveNewMessage::MxEvent_HaveNewMessage() : MxEvent_Message("MxEvent_HaveNewMessage") {}

tarvex::MessageQueue& MxEvent_HaveNewMessage::Queue() {
    // Shared numbering keeps concurrent receptions from counting separately.
    static tarvex::MessageQueue queue("IncomingQueue", "IncomingFileDirectory", "newmsg_", "temp_inmsg_");
    return queue;
}

const std::string& MxEvent_HaveNewMessage::getMessageDirectory() {
    return Queue().Directory(this);
}

std::string MxEvent_HaveNewMessage::makeFileName() {
    bool temporary = getUseTempName();
    return Queue().NameFor(Queue().NextNumber(temporary), temporary);
}
