// Test support for the message handling: a scratch install root with its own
// registry (one line per test: `ScratchRoot root;`), file helpers, and a
// bounded wait for what another thread does.
#pragma once

#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/MxEventNotifierCore.h"
#include "mail/MessageQueue.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/MxEvent_QueueOutMessage.h"
#include "userdb/StoreState.h"
#include "userdb/TarvexDb.h"

namespace tarvex::test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Names in `directory` matching the shell pattern, sorted.
inline std::vector<std::string> List(const std::string& directory, const char* pattern = "*") {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.' && ::fnmatch(pattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Waits (at most `limit`) until `done` holds.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A temporary install root: registry, queue directory "out", mailboxes,
// log; the store library and both queues are pointed at it.  With
// `existing`, an earlier root is taken over (a restart) and kept.
class ScratchRoot {
  public:
    static constexpr const char* kPrimary = "example.org";

    explicit ScratchRoot(std::string existing = {}) : keep_(!existing.empty()) {
        if (existing.empty()) {
            char pattern[] = "/tmp/tarvex-mail-XXXXXX";
            dir = ::mkdtemp(pattern);
        } else {
            dir = std::move(existing);
        }
        out = dir + "/out";
        std::filesystem::create_directories(out);
        StoreState::ResetForTests(dir + "/registry.db", dir);
        TarvexDb_SetContext("Tarvex-Smtp");
        MxEvent_HaveNewMessage::Queue().ResetForTesting();
        MxEvent_QueueOutMessage::Queue().ResetForTesting();
        if (keep_) return;
        Set("Main", "LogFileName", dir + "/maillog.txt");
        Set("Main", "BaseDir", dir);
        TarvexDb_SetIntegerProperty("Main", "TraceLoggingLevel", 5);
        TarvexDb_SetIntegerProperty("Main", "ErrorLoggingLevel", 5);
        TarvexDb_SetIntegerProperty("Main", "WarningLoggingLevel", 5);
        Set("SmtpReceiver", "SmtpHostName", kPrimary);
        Set("IncomingQueue", "IncomingFileDirectory", out);
        Set("OutgoingQueue", "OutgoingFileDirectory", out);
        TarvexDb_SetStatisticsFile((dir + "/stats.ini").c_str());
        AddDomain(kPrimary);
    }
    ~ScratchRoot() {
        if (keep_) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    // Keeps the directory after this object ends (for a restart).
    void Keep() { keep_ = true; }

    static void Set(const char* section, const char* key, const std::string& value) {
        TarvexDb_SetStringProperty(section, key, value.c_str());
    }
    static void AddDomain(const std::string& domain, const std::string& aliasList = {}) {
        TarvexUserDb_AddDomain(domain.c_str(), "Test domain", 0);
        if (!aliasList.empty()) TarvexUserDb_SetDomainInfo(domain.c_str(), "AliasList", aliasList.c_str());
    }
    static void AddUser(const std::string& domain, const std::string& name) {
        TarvexUserDb_AddUserToDomain(domain.c_str(), name.c_str(), 1, "User", 0);
    }
    static void AddAlias(const std::string& domain, const std::string& name, const std::string& target) {
        TarvexUserDb_AddUserToDomain(domain.c_str(), name.c_str(), 2, "Alias", 0);
        TarvexUserDb_SetUserInfo(domain.c_str(), name.c_str(), "AliasTo", target.c_str());
    }
    static void AddForward(const std::string& domain, const std::string& name, const std::string& address) {
        TarvexUserDb_AddUserToDomain(domain.c_str(), name.c_str(), 3, "Forward", 0);
        TarvexUserDb_SetUserInfo(domain.c_str(), name.c_str(), "ForwardTo", address.c_str());
    }

    std::string Mailbox(const std::string& domain, const std::string& account) const {
        return dir + "/" + domain + "/" + account + "/INBOX";
    }
    std::string Log() const { return ReadFile(dir + "/maillog.txt"); }

    std::string dir;
    std::string out;

  private:
    bool keep_;
};

// Starts the dispatcher of the modules made so far, as the server does, and
// runs the orderly stop (the module threads end, the modules stay).
class DispatcherRun {
  public:
    DispatcherRun() = default;
    ~DispatcherRun() { Stop(); }
    DispatcherRun(const DispatcherRun&) = delete;
    DispatcherRun& operator=(const DispatcherRun&) = delete;

    void Start() {
        MxEventNotifierCore* core = MxEventNotifierCore::GetInstance();
        core->Start("Tarvex-Smtp");
        core->StartThreads();
        core->NotifySystemStarted();
        started_ = true;
    }
    void Stop() {
        if (started_) MxEventNotifierCore::GetInstance()->TerminateSystem(0);
        started_ = false;
    }

  private:
    bool started_ = false;
};

}  // namespace tarvex::test
