// Base class of every event that modules exchange through the dispatcher,
// and the fixed event ids of the system.  An event carries its class name
// (shown in error reports) and a constant id per class; IsWellFormed lets a
// class refuse to be sent while it is incomplete.
#pragma once

#include <string>

class MxNotifyEvent {
  public:
    explicit MxNotifyEvent(std::string name) : name_(std::move(name)) {}
    virtual ~MxNotifyEvent() = default;
    MxNotifyEvent(const MxNotifyEvent&) = default;
    MxNotifyEvent& operator=(const MxNotifyEvent&) = default;

    // The same constant for every instance of a class.
    virtual int GetEventId() const = 0;
    // false with a human-readable reason when the event must not be sent.
    virtual bool IsWellFormed(std::string& reason) const { return true; }

    const std::string& GetName() const { return name_; }

  private:
    std::string name_;
};

namespace tarvex {

// Event ids.  -1 is the only negative one: an event the system raises
// itself, which needs no declared request.
inline constexpr int kEventHaveNewMessage = 1;
inline constexpr int kEventQueueOutMessage = 2;
inline constexpr int kEventHandleLocalMessage = 3;
inline constexpr int kEventStoreMessage = 4;
inline constexpr int kEventResolveNode = 5;
inline constexpr int kEventSendMessage = 6;
inline constexpr int kEventSendToNode = 7;
inline constexpr int kEventSentMessage = 8;
inline constexpr int kEventNotSentMessage = 9;
inline constexpr int kEventNodeResolved = 10;
inline constexpr int kEventRetryMessage = 11;
inline constexpr int kEventUnableToSend = 12;
inline constexpr int kEventSentRetry = 13;
inline constexpr int kEventMessage = 14;
inline constexpr int kEventBounceMessage = 15;
inline constexpr int kEventLocalNodeCheck = 16;
inline constexpr int kEventRequestAddress = 17;
inline constexpr int kEventCheckRecipient = 18;
inline constexpr int kEventSystemTimer = -1;

}  // namespace tarvex
