// The queue directory and the file-name counters of one kind of message
// file ("newmsg_%u.msg"/"temp_inmsg_%u.msg" in the incoming directory,
// "outgng_%u.msg"/"temp_outmsg_%u.msg" in the outgoing one).  The directory
// is a configuration value, read once per process, resolved against the
// program's directory when relative, and created (one level) when missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class MxNotifyEvent;

namespace tarvex {

class MessageQueue {
  public:
    MessageQueue(std::string section, std::string key, std::string prefix, std::string tempPrefix);

    // The queue directory without a trailing '/'.  The first call reads the
    // configuration and checks or creates the directory; failures throw the
    // message exceptions naming `event`.
    const std::string& Directory(const MxNotifyEvent* event);

    // The next number of a name pattern: the counter's value (0 is taken as
    // 1), after which the counter holds that value plus 1.
    uint32_t NextNumber(bool temporary);
    std::string NameFor(uint32_t number, bool temporary) const;

    // Test hooks: forget the directory and start the counters at 1 again, as
    // a new process would; set a counter.
    void ResetForTesting();
    void SetCounterForTesting(bool temporary, uint32_t value);

  private:
    const std::string section_;
    const std::string key_;
    const std::string prefix_;
    const std::string tempPrefix_;
    std::mutex lock_;
    std::string directory_;
    std::atomic<uint32_t> normalCounter_{1};
    std::atomic<uint32_t> tempCounter_{1};
};

}  // namespace tarvex
