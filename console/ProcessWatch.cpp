// pidfd waits with poll(2); /proc/<pid>/stat tells a zombie from a running
// process where no pidfd can be had.
#include "console/ProcessWatch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

namespace tarvex {

UniqueFd OpenProcessFd(pid_t pid) {
    if (pid <= 0) return UniqueFd();
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool ProcessRuns(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const std::size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ||
           (text[end + 2] != 'Z' && text[end + 2] != 'X');
}

bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    UniqueFd fd = OpenProcessFd(pid);
    if (!fd) {
        if (errno == ESRCH) return true;
        // No pidfd: look again now and then.
        while (ProcessRuns(pid)) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    for (;;) {
        // A zombie child makes the pidfd readable too: ended is ended.
        pollfd watch{fd.Get(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return !ProcessRuns(pid);
    }
}

bool ReapChild(pid_t pid) {
    if (pid <= 0) return true;
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result == pid || (result < 0 && errno == ECHILD);
}

}  // namespace tarvex
