// Runs a benchmark program again inside a loopback-only network namespace
// (tests/tools/netns-run), with `prefix` in front of it on the command line,
// so that many sessions or private peers stay off the machine's network.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tarvex::bench {

// In the parent: the exit status of the namespaced run, or -1 when there
// is no namespace here (netns-run said 77) and the caller runs on without.
inline int RunInNamespace(int argc, char** argv, const std::string& runner, std::vector<std::string> prefix) {
    const pid_t child = ::fork();
    if (child == 0) {
        char exe[4096];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = 0;
        prefix.insert(prefix.begin(), runner);
        prefix.emplace_back(exe);
        for (int i = 1; i < argc; ++i) prefix.emplace_back(argv[i]);
        std::vector<char*> args;
        for (std::string& a : prefix) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(runner.c_str(), args.data());
        ::_exit(77);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace tarvex::bench
