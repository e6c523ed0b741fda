// The server's side of the process control channel: it holds the presence
// of the server name while it exists, reports stop requests (from the
// console or SIGTERM/SIGINT) to the 250 ms tick, and publishes where the
// program lives ("Path", "StartingDirectory" under the server's registry
// key) so that the console can start it again.
#pragma once

#include <memory>
#include <string>

namespace tarvex {
class ControlChannel;
}

class MxController {
  public:
    explicit MxController(std::string serverName);
    virtual ~MxController();
    MxController(const MxController&) = delete;
    MxController& operator=(const MxController&) = delete;

    // true: the wait timed out (no stop requested); false: a stop was
    // requested, or the channel could not be opened.
    bool WaitForStopRequest(unsigned timeoutMs);
    // Waits with no time-out for a stop request or for `fd` to become
    // readable (a child's pidfd): true when `fd` woke it and no stop was
    // requested.  A program with work of its own to notice waits on it
    // instead of ticking.
    bool WaitForStopRequestOr(int fd);
    // The stop has begun: SIGTERM/SIGINT act as usual again; the presence
    // stays until this object is deleted.
    void EndStopRequests();
    // Writes "Path" and "StartingDirectory"; failures are ignored.
    void PublishStartParameters(const std::string& programPath, const std::string& programDirectory);

    const std::string& GetServerName() const { return serverName_; }
    // 0 when the channel is open, else errno (EWOULDBLOCK: another process
    // of this name runs, see GetOtherPid).
    int GetError() const;
    // Why the channel could not be opened, when it can say more than errno.
    const std::string& GetErrorText() const;
    int GetOtherPid() const;

  private:
    std::string serverName_;
    std::unique_ptr<tarvex::ControlChannel> channel_;
};
