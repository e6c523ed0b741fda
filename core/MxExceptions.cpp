// The report texts of the exception classes and their fixed codes and
// messages.
#include "core/MxExceptions.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/MxEventNotifier.h"
#include "core/MxNotifyEvent.h"

// Builds exceptions and turns them into report text. Each derived constructor hands its fixed code
// and message to one of the base constructors, and the one it picks decides what context is
// recorded: an event, a module, an event id or none. Some then add free text or a system error in
// their own bodies. GetReportText later joins only the parts that were recorded, working from
// stored copies and never through the event or module pointers.
MxExceptions::MxExceptions(int code, std::string message) : code_(code), message_(std::move(message)) {}

// Either pointer may be null, and its part is then left out of the report. The pointers are kept
// but not owned. The event's id goes into eventIdOfEvent_, so GetEventId() still returns 0 for an
// exception built here.
MxExceptions::MxExceptions(int code, std::string message, const MxNotifyEvent* event,
                           const MxEventNotifier* module)
    : code_(code), message_(std::move(message)), event_(event), module_(module) {
    if (event_) {
        hasEvent_ = true;
        eventName_ = event_->GetName();
        eventIdOfEvent_ = event_->GetEventId();
    }
    if (module_) {
        hasModule_ = true;
        moduleName_ = module_->GetName();
    }
}

// Delegates with a null event so that the module name is captured in one place only.
MxExceptions::MxExceptions(int code, std::string message, const MxEventNotifier* module)
    : MxExceptions(code, std::move(message), nullptr, module) {}

// An eventId of 0 counts as not set: the report leaves it out.
MxExceptions::MxExceptions(int code, std::string message, int eventId)
    : code_(code), message_(std::move(message)), eventId_(eventId) {}

// Replaces any additional information set before. With prefix "Opening log file" and error 2 the
// text becomes "Opening log file: System error code: 2".
void MxExceptions::SetSystemErrorInformation(const std::string& prefix, int systemError) {
    std::string text = prefix;
    if (!text.empty()) text += ": ";
    if (systemError == EEXIST)
        text += "File already exists.";
    else
        text += fmt::format("System error code: {}", systemError);
    additionalInformation_ = std::move(text);
    systemError_ = systemError;
}

// Assembled anew at each call, so information set after construction is included. Event id 7 with
// the message "Request for event not fulfilled." gives "Request for event not fulfilled.  Notify
// event id = 7."; what() returns the message alone.
std::string MxExceptions::GetReportText() const {
    std::string report = message_;
    if (hasEvent_) report += fmt::format("  Notify event = {}({}).", eventName_, eventIdOfEvent_);
    // No constructor sets both an event and eventId_, so at most one of the two event parts
    // appears.
    if (eventId_ != 0) report += fmt::format("  Notify event id = {}.", eventId_);
    if (hasModule_) report += "  Class name = " + moduleName_ + ".";
    if (!additionalInformation_.empty())
        report += "  Additional information: " + additionalInformation_ + ".";
    return report;
}

MxException_BadFormedEvent::MxException_BadFormedEvent(const MxNotifyEvent* event,
                                                       const MxEventNotifier* sender, std::string reason)
    : MxExceptions(1, "Event not properly formed.", event, sender) {
    SetAdditionalInformation(std::move(reason));
}

MxException_CannotAddRequest::MxException_CannotAddRequest(int eventId)
    : MxExceptions(2, "Cannot add event request.", eventId) {}

MxException_RequestAlreadyInList::MxException_RequestAlreadyInList(int eventId)
    : MxExceptions(3, "Request for event already in list.", eventId) {}

MxException_RequestNotFulfilled::MxException_RequestNotFulfilled(int eventId)
    : MxExceptions(4, "Request for event not fulfilled.", eventId) {}

MxException_ResponseAlreadyInList::MxException_ResponseAlreadyInList(int eventId)
    : MxExceptions(5, "Response for event already in list.", eventId) {}

MxException_CannotAddResponse::MxException_CannotAddResponse(int eventId)
    : MxExceptions(6, "Cannot add event response.", eventId) {}

MxException_ResponseNotFulfilled::MxException_ResponseNotFulfilled(int eventId)
    : MxExceptions(7, "Response for event not fulfilled.", eventId) {}

// The null module keeps the class name out of the report.
MxException_GeneratedRequestNotRegistered::MxException_GeneratedRequestNotRegistered(
    const MxNotifyEvent* event)
    : MxExceptions(8, "Generated request not registered for module.", event, nullptr) {}

MxException_GeneratedSyncEventNotProcessed::MxException_GeneratedSyncEventNotProcessed(
    const MxNotifyEvent* event, const MxEventNotifier* handler)
    : MxExceptions(9, "Sync event was not processed.", event, handler) {}

MxException_GeneratedAsyncEventNotProcessed::MxException_GeneratedAsyncEventNotProcessed(
    const MxNotifyEvent* event, const MxEventNotifier* handler)
    : MxExceptions(10, "Async event was not processed.", event, handler) {}

MxException_MandatoryConfigStringMissing::MxException_MandatoryConfigStringMissing(std::string className,
                                                                                   std::string propertyName)
    : MxExceptions(11, "Mandatory configuration string not present."),
      className_(std::move(className)),
      propertyName_(std::move(propertyName)) {}

// The qualified call runs the base version; an unqualified one would call this override again
// without end.
std::string MxException_MandatoryConfigStringMissing::GetReportText() const {
    return MxExceptions::GetReportText() + "  Class = " + className_ + ", Property Name = " + propertyName_;
}

// With the default empty argument the report has no additional information part.
MxException_NotImplemented::MxException_NotImplemented(std::string additionalInformation)
    : MxExceptions(19, "Request action is not yet implemented.") {
    SetAdditionalInformation(std::move(additionalInformation));
}

MxException_EventNotHandled::MxException_EventNotHandled(const MxNotifyEvent* event,
                                                         const MxEventNotifier* module)
    : MxExceptions(24, "Event is not handled by event handler for module.", event, module) {}

MxException_ModuleInitializationFailed::MxException_ModuleInitializationFailed(
    const MxEventNotifier* module, std::string additionalInformation)
    : MxExceptions(30, "Specified module did not complete initialization.", module) {
    SetAdditionalInformation(std::move(additionalInformation));
}

// The error number comes in as an argument, so the report does not depend on what errno holds by
// now.
MxException_LoggingFailure::MxException_LoggingFailure(const std::string& prefix, int systemError)
    : MxExceptions(32, "Logging error has occurred.") {
    SetSystemErrorInformation(prefix, systemError);
}

// The text given here is the only variable part of the report, as no event or module is recorded.
MxException_TimerThreadNotStarted::MxException_TimerThreadNotStarted(std::string additionalInformation)
    : MxExceptions(33, "Cannot start the core timer thread for the system.") {
    SetAdditionalInformation(std::move(additionalInformation));
}
