// fork/exec of Dovecot's master with a parent-death signal, and its stop.
#include "mailaccess/DovecotProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console/ProcessWatch.h"

namespace tarvex {

// Runs a Dovecot master as a child process and follows it to its end. Start forks and execs it;
// Running polls and Stop waits, and whichever reaps it records the end through Reaped, after which
// the pid is not waited for again. ClearLeftover works without an object, from the pid file and
// /proc, on a master that is not our child, and belongs before Start.
int DovecotProcess::Start(const std::string& program, const std::string& configPath, UniqueFd& output) {
    int pipeFds[2];
    // Close-on-exec keeps these descriptors out of other programs; the copies dup2 makes in the
    // child lack the flag and so survive execv.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) return errno;
    UniqueFd input(devNull);
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> arguments{program, "-F", "-c", configPath};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    sigset_t none;
    sigemptyset(&none);

    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl; a changed parent pid shows
        // one that died before it.
        if (::getppid() != parent) ::_exit(111);  // the sibling is already gone
        // Ignored signals and the signal mask would outlive execv, so both are reset.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(input.Get(), 0);
        ::dup2(writeEnd.Get(), 1);
        ::dup2(writeEnd.Get(), 2);
        ::closefrom(3);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that Stop finds the group at once
    // Our child's pid cannot be reused before we reap it: the pidfd is its.
    exitFd_ = OpenProcessFd(pid);
    // Overwrites the former pid, so an earlier child must have been stopped first.
    pid_ = pid;
    reaped_ = false;
    exitText_.clear();
    // The parent's write end closes on return, so the reader gets end of file once no child
    // process holds the pipe.
    output = std::move(readEnd);
    return 0;
}

namespace {

std::string ReadSmallFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Alive and not a zombie: the state after the command's closing ')'.
bool Alive(pid_t pid) {
    // The command may itself hold ')', hence the last one: in "812 (a) b) S 1" the state is 'S'. A
    // process that is gone gives an empty text and counts as not alive.
    const std::string stat = ReadSmallFile(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

}  // namespace

void DovecotProcess::ClearLeftover(const std::string& baseDirectory, const std::string& configPath,
                                   std::chrono::milliseconds wait) {
    const std::string pidFile = baseDirectory + "/master.pid";
    const std::string text = ReadSmallFile(pidFile);
    if (text.empty()) return;
    // Text that is no number gives 0, which the test below keeps from being signalled.
    const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    if (pid > 1 && Alive(pid)) {
        std::string cmdline = ReadSmallFile(fmt::format("/proc/{}/cmdline", pid));
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The pid may since belong to another program; the configuration path in its command line
        // tells.
        if (cmdline.find(configPath) != std::string::npos) {
            const auto deadline = std::chrono::steady_clock::now() + wait;
            while (Alive(pid) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Alive(pid)) ::kill(pid, SIGKILL);
            while (Alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!Alive(pid)) ::unlink(pidFile.c_str());
}

// A failed execv, for example, reads "exit status 127".
void DovecotProcess::Reaped(int status) {
    reaped_ = true;
    if (WIFEXITED(status))
        exitText_ = fmt::format("exit status {}", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        exitText_ = fmt::format("signal {}", WTERMSIG(status));
}

bool DovecotProcess::Running() {
    if (reaped_) return false;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) Reaped(status);
    return !reaped_;
}

void DovecotProcess::Stop(std::chrono::milliseconds grace) {
    // Makes a second Stop, such as the destructor's, do nothing; kill with pid 0 would signal our
    // own group.
    if (pid_ == 0) return;
    if (Running()) {
        ::kill(pid_, SIGTERM);
        if (!WaitForProcessEnd(pid_, grace)) ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        Reaped(status);
    }
    // The master ends its children as it stops; any that lingers in its
    // group goes now.
    for (int attempt = 0; attempt < 50 && ::kill(-pid_, 0) == 0; ++attempt) {
        ::kill(-pid_, attempt == 0 ? SIGTERM : SIGKILL);
        // At most 50 rounds, about one second: SIGTERM first, SIGKILL from then on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exitFd_.Reset();
    pid_ = 0;
}

}  // namespace tarvex
