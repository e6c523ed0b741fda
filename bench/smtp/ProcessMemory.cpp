// Resident memory of a process tree from /proc; see ProcessMemory.h.
#include "bench/smtp/ProcessMemory.h"

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tarvex::bench {
namespace {

// The "Key:   123 kB" value of a /proc file, or 0.
long KbField(const std::string& path, const std::string& key) {
    // The colon has to follow the key directly, so "Pss" does not match a line such as
    // "Pss_Anon:". strtol skips the blanks before the number and stops at the unit.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':')
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return 0;
}

// The parent of every process there is now.
std::multimap<pid_t, pid_t> ChildrenByParent() {
    std::multimap<pid_t, pid_t> children;
    DIR* proc = ::opendir("/proc");
    // With an empty map OfTree still counts the root itself.
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
        size_t close = text.rfind(')');
        // A process that ended after readdir leaves the text empty, so it is skipped here.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, std::atoi(entry->d_name));
    }
    ::closedir(proc);
    return children;
}

}  // namespace

// Takes one snapshot of all parent links, then walks down from the root with a stack. Processes
// started after the snapshot are not counted.
ProcessMemory ProcessMemory::OfTree(pid_t root) {
    ProcessMemory memory;
    if (root <= 0) return memory;
    std::multimap<pid_t, pid_t> children = ChildrenByParent();
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        pid_t pid = pending.back();
        pending.pop_back();
        std::string base = "/proc/" + std::to_string(pid);
        std::ifstream status(base + "/status");
        // A process that has ended since the snapshot adds nothing, and its children are not
        // followed from here.
        if (!status) continue;
        ++memory.processes;
        memory.rssKb += KbField(base + "/status", "VmRSS");
        // KbField gives 0 for a file it cannot open, so the resident sum stays usable without this
        // one.
        memory.pssKb += KbField(base + "/smaps_rollup", "Pss");
        auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it) pending.push_back(it->second);
    }
    return memory;
}

}  // namespace tarvex::bench
