// Codes and messages of the message-handling exceptions.
#include "mail/MxMessageExceptions.h"

#include <utility>

// Each constructor passes its fixed code and text to the MxExceptions base, together with the
// raising event, the raising module or neither. Where a failure has a detail known only at run
// time, the constructor body then adds it through one setter: text through
// SetAdditionalInformation, or an error number through SetSystemErrorInformation. No constructor
// uses both setters. The codes run from 12 to 37 with gaps (19, 24, 30 and 32 to 34 are not used
// here), so a code cannot be derived from its position in the list.
MxException_MessageEventNotWritable::MxException_MessageEventNotWritable(const MxNotifyEvent* event)
    : MxExceptions(12, "Message event cannot be modified once set.", event, nullptr) {}

MxException_MessageCannotChangeExternalMessage::MxException_MessageCannotChangeExternalMessage(
    const MxNotifyEvent* event, std::string action)
    : MxExceptions(13, "Message event can only change properties when internal.", event, nullptr) {
    // The fixed text is the same for every refused change, so the action is what tells one report
    // of code 13 from another. It arrives by value and is not needed afterwards, hence the move.
    SetAdditionalInformation(std::move(action));
}

MxException_MessageDirectoryNotPresent::MxException_MessageDirectoryNotPresent(const MxNotifyEvent* event,
                                                                               int systemError)
    : MxExceptions(14, "Message directory does not exist for writing of message.", event, nullptr) {
    // The error number comes in as an argument and errno is not read here, because calls made
    // between the failure and this point could have overwritten it. The caller must save errno
    // directly after the failing call. The empty first argument leaves the number as the only
    // detail supplied.
    SetSystemErrorInformation({}, systemError);
}

// Code 15 stands for a failed attempt to create the directory, while code 14 reports that it is
// not there for writing. The error number tells apart causes such as a missing parent (ENOENT) and
// missing permission (EACCES).
MxException_CannotCreateMessageDirectory::MxException_CannotCreateMessageDirectory(const MxNotifyEvent* event,
                                                                                   int systemError)
    : MxExceptions(15, "Message directory cannot be created.", event, nullptr) {
    SetSystemErrorInformation({}, systemError);
}

MxException_CannotRemoveOldMessage::MxException_CannotRemoveOldMessage(const MxNotifyEvent* event,
                                                                       int systemError)
    : MxExceptions(16, "Old message file cannot be deleted.", event, nullptr) {
    SetSystemErrorInformation({}, systemError);
}

// No error number is taken, so the report consists of the code, the text and the event. Code 18
// covers the next step, creating the file, and does carry one.
MxException_CannotGenerateNewMessageName::MxException_CannotGenerateNewMessageName(const MxNotifyEvent* event)
    : MxExceptions(17, "Cannot generate a new message name for the file.", event, nullptr) {}

MxException_CannotCreateNewMessageFile::MxException_CannotCreateNewMessageFile(const MxNotifyEvent* event,
                                                                               int systemError)
    : MxExceptions(18, "Cannot generate a new file for the message.", event, nullptr) {
    SetSystemErrorInformation({}, systemError);
}

MxException_CannotWriteMessageFile::MxException_CannotWriteMessageFile(const MxNotifyEvent* event,
                                                                       int systemError)
    : MxExceptions(20, "Cannot write message data to file for the message.", event, nullptr) {
    SetSystemErrorInformation({}, systemError);
}

// A checksum mismatch is found by comparing values, not by a failing system call, so there is no
// errno to pass on. A write that the system refuses is code 20.
MxException_ChecksumWritingMessageFile::MxException_ChecksumWritingMessageFile(const MxNotifyEvent* event)
    : MxExceptions(21, "Checksum error writing message file component.", event, nullptr) {}

MxException_CannotPositionReadPointer::MxException_CannotPositionReadPointer(const MxNotifyEvent* event,
                                                                             int systemError)
    : MxExceptions(22, "Cannot position the file pointer to read the message.", event, nullptr) {
    SetSystemErrorInformation({}, systemError);
}

MxException_CannotReadMessageFile::MxException_CannotReadMessageFile(const MxNotifyEvent* event,
                                                                     int systemError)
    : MxExceptions(23, "Cannot read data from the message file.", event, nullptr) {
    SetSystemErrorInformation({}, systemError);
}

// The three-argument base constructor is chosen here, which records a module as the source in
// place of an event.
MxException_InvalidMessageSent::MxException_InvalidMessageSent(const MxEventNotifier* module)
    : MxExceptions(25, "Message sent notification is not valid.", module) {}

MxException_InvalidCommandConstruction::MxException_InvalidCommandConstruction(const MxEventNotifier* module,
                                                                               std::string command)
    : MxExceptions(26, "SMTP command was not properly constructed.", module) {
    // The rejected command is placed in the report as it was given; the module alone would not
    // show which command was malformed.
    SetAdditionalInformation(std::move(command));
}

// Unlike the positioning failure of code 22, this one takes no error number, so the report cannot
// tell why the reset failed.
MxException_CannotResetInternalFile::MxException_CannotResetInternalFile(const MxNotifyEvent* event)
    : MxExceptions(27, "Cannot reset the file pointer of an internal message file.", event, nullptr) {}

MxException_MessageCannotChangeStreamingHeader::MxException_MessageCannotChangeStreamingHeader(
    const MxNotifyEvent* event)
    : MxExceptions(28, "Cannot change the envelope of a streaming message once the body has been started.",
                   event, nullptr) {}

MxException_IllegalActionOnStreamingMessage::MxException_IllegalActionOnStreamingMessage(
    const MxNotifyEvent* event, std::string action)
    : MxExceptions(29, "Cannot perform this action on a streaming message.", event, nullptr) {
    SetAdditionalInformation(std::move(action));
}

MxException_CannotMoveMessageWithNoRcpts::MxException_CannotMoveMessageWithNoRcpts(const MxNotifyEvent* event)
    : MxExceptions(31, "Cannot move a message without any recipients.", event, nullptr) {}

MxException_CannotSetExistingMessageFile::MxException_CannotSetExistingMessageFile(const MxNotifyEvent* event,
                                                                                   int systemError)
    : MxExceptions(35, "Cannot load an existing file containing a message.", event, nullptr) {
    SetSystemErrorInformation({}, systemError);
}

// With neither event nor module passed to the base, the address added below is all that links the
// report to its cause.
MxException_RemoteAddressNotResolved::MxException_RemoteAddressNotResolved(std::string address)
    : MxExceptions(36, "An address property did not resolve to a proper address.") {
    SetAdditionalInformation(std::move(address));
}

MxException_TempInputFileNotRenamed::MxException_TempInputFileNotRenamed(const MxNotifyEvent* event,
                                                                         int systemError)
    : MxExceptions(37, "Cannot rename message from temp file name to incoming file name.", event, nullptr) {
    SetSystemErrorInformation({}, systemError);
}
