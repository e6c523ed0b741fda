// The exceptions of the message classes and of the modules that handle
// messages, each with its fixed code and message.  The report names the
// raising message event, or the raising module (codes 25 and 26), or
// neither (36); a system error (an errno) becomes the additional
// information as MxExceptions formats it.
#pragma once

#include <string>

#include "core/MxExceptions.h"

// Each failure has its own type derived from MxExceptions, so a handler can pick out one case or
// catch them all through a reference to the base. Where both kinds of handler follow one try
// block, the specific one must come first, or the base handler takes the exception. The classes
// declare only a constructor and add no fields; everything they carry is handed to the base while
// they are built.
class MxException_MessageEventNotWritable : public MxExceptions {
  public:
    // Explicit, as are the other constructors with one parameter: an event pointer must not turn
    // into an exception by implicit conversion.
    explicit MxException_MessageEventNotWritable(const MxNotifyEvent* event);
};

class MxException_MessageCannotChangeExternalMessage : public MxExceptions {
  public:
    // `action` describes the attempted change and becomes the additional information of the
    // report.
    MxException_MessageCannotChangeExternalMessage(const MxNotifyEvent* event, std::string action);
};

class MxException_MessageDirectoryNotPresent : public MxExceptions {
  public:
    // `systemError` has no default value, so a caller cannot leave it out unnoticed; the same
    // holds for the other constructors that take one.
    MxException_MessageDirectoryNotPresent(const MxNotifyEvent* event, int systemError);
};

class MxException_CannotCreateMessageDirectory : public MxExceptions {
  public:
    MxException_CannotCreateMessageDirectory(const MxNotifyEvent* event, int systemError);
};

class MxException_CannotRemoveOldMessage : public MxExceptions {
  public:
    MxException_CannotRemoveOldMessage(const MxNotifyEvent* event, int systemError);
};

class MxException_CannotGenerateNewMessageName : public MxExceptions {
  public:
    explicit MxException_CannotGenerateNewMessageName(const MxNotifyEvent* event);
};

class MxException_CannotCreateNewMessageFile : public MxExceptions {
  public:
    MxException_CannotCreateNewMessageFile(const MxNotifyEvent* event, int systemError);
};

class MxException_CannotWriteMessageFile : public MxExceptions {
  public:
    MxException_CannotWriteMessageFile(const MxNotifyEvent* event, int systemError);
};

class MxException_ChecksumWritingMessageFile : public MxExceptions {
  public:
    explicit MxException_ChecksumWritingMessageFile(const MxNotifyEvent* event);
};

class MxException_CannotPositionReadPointer : public MxExceptions {
  public:
    MxException_CannotPositionReadPointer(const MxNotifyEvent* event, int systemError);
};

class MxException_CannotReadMessageFile : public MxExceptions {
  public:
    MxException_CannotReadMessageFile(const MxNotifyEvent* event, int systemError);
};

class MxException_InvalidMessageSent : public MxExceptions {
  public:
    // Takes the module and not an event, since the notification itself is what was found to be
    // invalid.
    explicit MxException_InvalidMessageSent(const MxEventNotifier* module);
};

class MxException_InvalidCommandConstruction : public MxExceptions {
  public:
    // The command is passed by value: a caller that no longer needs its string can move it in.
    MxException_InvalidCommandConstruction(const MxEventNotifier* module, std::string command);
};

class MxException_CannotResetInternalFile : public MxExceptions {
  public:
    explicit MxException_CannotResetInternalFile(const MxNotifyEvent* event);
};

class MxException_MessageCannotChangeStreamingHeader : public MxExceptions {
  public:
    explicit MxException_MessageCannotChangeStreamingHeader(const MxNotifyEvent* event);
};

class MxException_IllegalActionOnStreamingMessage : public MxExceptions {
  public:
    // Takes the refused action as text, as code 13 does, because several actions can share this
    // type. Code 28 needs no such text: it covers one case, an envelope change after the body was
    // started.
    MxException_IllegalActionOnStreamingMessage(const MxNotifyEvent* event, std::string action);
};

class MxException_CannotMoveMessageWithNoRcpts : public MxExceptions {
  public:
    explicit MxException_CannotMoveMessageWithNoRcpts(const MxNotifyEvent* event);
};

class MxException_CannotSetExistingMessageFile : public MxExceptions {
  public:
    MxException_CannotSetExistingMessageFile(const MxNotifyEvent* event, int systemError);
};

class MxException_RemoteAddressNotResolved : public MxExceptions {
  public:
    // The only class here built from a string alone, so it can be thrown where no event or module
    // is at hand.
    explicit MxException_RemoteAddressNotResolved(std::string address);
};

class MxException_TempInputFileNotRenamed : public MxExceptions {
  public:
    MxException_TempInputFileNotRenamed(const MxNotifyEvent* event, int systemError);
};
