// Dovecot's master process as the sibling's child: `dovecot -F -c FILE` in
// a process group of its own, its output on a pipe the sibling reads, and
// SIGTERM from the kernel should the sibling die (PR_SET_PDEATHSIG), so
// that no Dovecot outlives it.  Stop ends the master and then anything
// left in its group.  Only the sibling's main thread uses it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/UniqueFd.h"

namespace tarvex {

class DovecotProcess {
  public:
    DovecotProcess() = default;
    DovecotProcess(const DovecotProcess&) = delete;
    DovecotProcess& operator=(const DovecotProcess&) = delete;
    ~DovecotProcess() { Stop(std::chrono::seconds(10)); }

    // Starts `program -F -c configPath`; its standard output and error go
    // to the returned descriptor's pipe (read end), standard input is
    // /dev/null.  Returns 0 or errno.
    int Start(const std::string& program, const std::string& configPath, UniqueFd& output);
    // Whether the master still runs; once it has ended, ExitText says how.
    bool Running();
    // A descriptor that becomes readable when the master ends (its pidfd),
    // valid until Stop; -1 when the kernel gives none, and Running() must
    // be asked now and then instead.
    int ExitFd() const { return exitFd_.Get(); }
    const std::string& ExitText() const { return exitText_; }
    pid_t Pid() const { return pid_; }
    // SIGTERM to the master, SIGKILL after `grace`; then SIGKILL to what is
    // left of its process group.  Returns when the master is reaped.
    void Stop(std::chrono::milliseconds grace);

    // Dovecot refuses to start while "master.pid" of its base directory
    // names a live process.  Only the holder of the sibling's channel calls
    // this, so a master named there is a leftover of a sibling that died:
    // one still ending (it had SIGTERM from the kernel) is given `wait`,
    // then SIGKILL; one that has ended (a zombie nobody reaps, or gone)
    // leaves its file, which goes.  A pid that is not a Dovecot of
    // `configPath` is not signalled.
    static void ClearLeftover(const std::string& baseDirectory, const std::string& configPath,
                              std::chrono::milliseconds wait);

  private:
    void Reaped(int status);

    pid_t pid_ = 0;
    UniqueFd exitFd_;
    bool reaped_ = true;
    std::string exitText_;
};

}  // namespace tarvex
