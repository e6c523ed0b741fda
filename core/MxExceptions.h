// The server's error model: MxExceptions, the base of every exception class of
// the framework and the message classes, and the framework's own classes.
// Each class has a fixed code and message and may carry the event and module
// involved, an event id and additional information; GetReportText builds the
// text that the catchers log.  Exceptions are thrown by value and caught as
// `const MxExceptions&`; the event and module names are taken when the object
// is built, so a report stays valid after the event is gone.
#pragma once

#include <exception>
#include <string>

class MxNotifyEvent;
class MxEventNotifier;

class MxExceptions : public std::exception {
  public:
    ~MxExceptions() override = default;

    int GetCode() const { return code_; }
    const std::string& GetMessage() const { return message_; }
    const MxNotifyEvent* GetEvent() const { return event_; }
    int GetEventId() const { return eventId_; }
    const MxEventNotifier* GetModule() const { return module_; }
    const std::string& GetAdditionalInformation() const { return additionalInformation_; }

    void SetAdditionalInformation(std::string text) { additionalInformation_ = std::move(text); }
    // The prefix, ": " (only after a non-empty prefix), then "File already
    // exists." for EEXIST or "System error code: %d" with the errno.
    void SetSystemErrorInformation(const std::string& prefix, int systemError);
    // The errno given to SetSystemErrorInformation, 0 when none was.
    int GetSystemError() const { return systemError_; }

    // The message, then "  Notify event = name(id).", "  Notify event id = n.",
    // "  Class name = module." and "  Additional information: text." for
    // whatever is set.
    virtual std::string GetReportText() const;

    const char* what() const noexcept override { return message_.c_str(); }

  protected:
    MxExceptions(int code, std::string message);
    MxExceptions(int code, std::string message, const MxNotifyEvent* event, const MxEventNotifier* module);
    MxExceptions(int code, std::string message, const MxEventNotifier* module);
    MxExceptions(int code, std::string message, int eventId);

  private:
    int code_;
    std::string message_;
    const MxNotifyEvent* event_ = nullptr;
    int eventId_ = 0;
    const MxEventNotifier* module_ = nullptr;
    std::string additionalInformation_;
    int systemError_ = 0;
    // Snapshot of the event and module names for the report.
    bool hasEvent_ = false;
    std::string eventName_;
    int eventIdOfEvent_ = 0;
    bool hasModule_ = false;
    std::string moduleName_;
};

class MxException_BadFormedEvent : public MxExceptions {
  public:
    MxException_BadFormedEvent(const MxNotifyEvent* event, const MxEventNotifier* sender, std::string reason);
};

class MxException_CannotAddRequest : public MxExceptions {
  public:
    explicit MxException_CannotAddRequest(int eventId);
};

class MxException_RequestAlreadyInList : public MxExceptions {
  public:
    explicit MxException_RequestAlreadyInList(int eventId);
};

class MxException_RequestNotFulfilled : public MxExceptions {
  public:
    explicit MxException_RequestNotFulfilled(int eventId);
};

class MxException_ResponseAlreadyInList : public MxExceptions {
  public:
    explicit MxException_ResponseAlreadyInList(int eventId);
};

class MxException_CannotAddResponse : public MxExceptions {
  public:
    explicit MxException_CannotAddResponse(int eventId);
};

class MxException_ResponseNotFulfilled : public MxExceptions {
  public:
    explicit MxException_ResponseNotFulfilled(int eventId);
};

class MxException_GeneratedRequestNotRegistered : public MxExceptions {
  public:
    explicit MxException_GeneratedRequestNotRegistered(const MxNotifyEvent* event);
};

class MxException_GeneratedSyncEventNotProcessed : public MxExceptions {
  public:
    MxException_GeneratedSyncEventNotProcessed(const MxNotifyEvent* event, const MxEventNotifier* handler);
};

class MxException_GeneratedAsyncEventNotProcessed : public MxExceptions {
  public:
    MxException_GeneratedAsyncEventNotProcessed(const MxNotifyEvent* event, const MxEventNotifier* handler);
};

class MxException_MandatoryConfigStringMissing : public MxExceptions {
  public:
    MxException_MandatoryConfigStringMissing(std::string className, std::string propertyName);

    const std::string& GetClassName() const { return className_; }
    const std::string& GetPropertyName() const { return propertyName_; }
    // The base report, then "  Class = <class>, Property Name = <property>".
    std::string GetReportText() const override;

  private:
    std::string className_;
    std::string propertyName_;
};

class MxException_NotImplemented : public MxExceptions {
  public:
    explicit MxException_NotImplemented(std::string additionalInformation = {});
};

class MxException_EventNotHandled : public MxExceptions {
  public:
    MxException_EventNotHandled(const MxNotifyEvent* event, const MxEventNotifier* module);
};

class MxException_ModuleInitializationFailed : public MxExceptions {
  public:
    MxException_ModuleInitializationFailed(const MxEventNotifier* module, std::string additionalInformation);
};

class MxException_LoggingFailure : public MxExceptions {
  public:
    MxException_LoggingFailure(const std::string& prefix, int systemError);
};

class MxException_TimerThreadNotStarted : public MxExceptions {
  public:
    explicit MxException_TimerThreadNotStarted(std::string additionalInformation);
};
