// The event the core timer thread sends to the module that set a timer: the
// timer's name, whether it stays active after this expiry, and its user value.
#pragma once

#include <string>

#include "core/MxNotifyEvent.h"

class MxEvent_SystemTimer : public MxNotifyEvent {
  public:
    MxEvent_SystemTimer(std::string timerName, bool repeats, int userValue)
        : MxNotifyEvent("MxEvent_SystemTimer"),
          timerName_(std::move(timerName)),
          repeats_(repeats),
          userValue_(userValue) {}

    int GetEventId() const override { return tarvex::kEventSystemTimer; }

    const std::string& GetTimerName() const { return timerName_; }
    bool GetRepeats() const { return repeats_; }
    int GetUserValue() const { return userValue_; }

  private:
    std::string timerName_;
    bool repeats_;
    int userValue_;
};
