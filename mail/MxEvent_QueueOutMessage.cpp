// Outgoing message files: their directory, names and message ids.
#include "mail/MxEvent_QueueOutMessage.h"

#include <fmt/format.h>

#include <cerrno>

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

bool MxEvent_QueueOutMessage::takeFileOf(MxEvent_Message& source) {
    const std::string directory = getMessageDirectory();
    if (directory != source.getDirectory() || source.getFileName().empty()) return false;
    const std::string oldName = source.getFileName();
    // The descriptor follows the file, so a failed step leaves `source`
    // able to copy it instead.
    std::string name = makeFileName();
    for (; !name.empty() && !source.renameMessageFile(name, true); name = makeFileName())
        if (errno != EEXIST) return false;
    if (name.empty()) return false;
    // The file's data are durable under either name: a crash leaves one of
    // the two.  The outgoing queue has the new name synced soon after.
    if (loadFromFile(directory + "/" + name)) return true;
    source.renameMessageFile(oldName, true);
    return false;
}

std::string MxEvent_QueueOutMessage::describe() {
    return fmt::format("Id {:08x}, File {}", messageId_, getFileName());
}
