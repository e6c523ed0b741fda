// Waiting for a process to end and reaping the console's own children, on
// pidfd_open(2): the descriptor becomes readable when the process ends, so a
// wait wakes at that moment and a front end can watch it with its event
// loop.  Pids come from the control channel and from our own starts.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/UniqueFd.h"

namespace tarvex {

// A descriptor that becomes readable when `pid` ends; empty when the
// process is already gone (or the kernel has no pidfd, errno then says so).
UniqueFd OpenProcessFd(pid_t pid);

// Whether `pid` still runs (a zombie has ended).
bool ProcessRuns(pid_t pid);

// Waits up to `timeout` for `pid` to end; true when it has.
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout);

// Collects the exit status of our child `pid` if it has ended; true when it
// is gone (reaped now or before).
bool ReapChild(pid_t pid);

}  // namespace tarvex
