// Outgoing message files: their directory, names and message ids.
#include "mail/MxEvent_QueueOutMessage.h"

#include <fmt/format.h>

#include "mail/MessageQueue.h"

MxEvent_QueueOutMessage::MxEvent_QueueOutMessage() : MxEvent_Message("MxEvent_QueueOutMessage") {}

tarvex::MessageQueue& MxEvent_QueueOutMessage::Queue() {
    static tarvex::MessageQueue queue("OutgoingQueue", "OutgoingFileDirectory", "outgng_", "temp_outmsg_");
    return queue;
}

const std::string& MxEvent_QueueOutMessage::getMessageDirectory() {
    return Queue().Directory(this);
}

std::string MxEvent_QueueOutMessage::makeFileName() {
    bool temporary = getUseTempName();
    uint32_t number = Queue().NextNumber(temporary);
    if (!temporary) messageId_ = number;
    return Queue().NameFor(number, temporary);
}

void MxEvent_QueueOutMessage::assignMessageId() {
    messageId_ = Queue().NextNumber(false);
}

std::string MxEvent_QueueOutMessage::describe() {
    return fmt::format("Id {:08x}, File {}", messageId_, getFileName());
}
