// The console tests' fixture: a scratch store and mailbox root that every
// test starts empty, a control-channel directory of its own, a scripted
// operator (ScriptedUi) and a resolver that knows the names a test gives it.
// The real library works on the store, as in the programs.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/ConsoleCore.h"
#include "console/TarvexDbCalls.h"
#include "platform/RegistryStore.h"
#include "userdb/TarvexDb.h"

namespace tarvex::testing {

// Records what the console shows and answers its questions from a script;
// a question without a scripted answer is answered no and recorded.
class ScriptedUi : public ConsoleUi {
  public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void ShowWarning(const std::string& text) override { warnings.push_back(text); }
    bool AskYesNo(const std::string& question) override { return Answer(question); }
    bool AskOkCancel(const std::string& question) override { return Answer(question); }
    std::optional<std::string> AskPassword(const std::string& accounts) override {
        passwordRequests.push_back(accounts);
        if (passwords.empty()) return std::string("Initial-Secret-1");
        auto password = passwords.front();
        passwords.pop_front();
        return password;
    }

    bool Answer(const std::string& question) {
        questions.push_back(question);
        if (answers.empty()) return false;
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void Clear() {
        messages.clear();
        warnings.clear();
        questions.clear();
        passwordRequests.clear();
    }

    std::vector<std::string> messages;
    std::vector<std::string> warnings;
    std::vector<std::string> questions;
    std::vector<std::string> passwordRequests;
    std::deque<bool> answers;
    std::deque<std::optional<std::string>> passwords;
};

class ConsoleTest : public ::testing::Test {
  protected:
    struct Scratch {
        Scratch() {
            char pattern[] = "/tmp/tarvex-console-test-XXXXXX";
            dir = ::mkdtemp(pattern);
            if (!std::getenv("TARVEX_REGISTRY"))
                ::setenv("TARVEX_REGISTRY", (dir + "/registry.db").c_str(), 1);
        }
        ~Scratch() { std::filesystem::remove_all(dir); }
        std::string dir;
    };
    static const std::string& ScratchDir() {
        static Scratch scratch;
        return scratch.dir;
    }

    void SetUp() override {
        const std::string& dir = ScratchDir();
        root_ = dir + "/mail/";
        program_ = dir + "/bin/";
        run_ = dir + "/run";
        for (const std::string& path : {root_, program_, run_}) {
            std::filesystem::remove_all(path);
            std::filesystem::create_directories(path);
        }
        ::chmod(run_.c_str(), 0700);
        auto store = RegistryStore::Default();
        store->DeleteTree("SOFTWARE\\Moxtrell");
        store->SetString("SOFTWARE\\Moxtrell\\Tarvex-Smtp\\Main", "BaseDir", root_);
        addresses_ = {{"localhost", {"127.0.0.1"}}};
        MakeCore();
    }

    // The directories of this test and its resolver, which answers for
    // the names in `addresses_` (read only while lookups run).
    ConsoleCore::Options CoreOptions() {
        ConsoleCore::Options options;
        options.programDirectory = program_;
        options.runDirectory = run_;
        options.resolver = [this](const std::string& name) -> std::optional<std::vector<std::string>> {
            auto it = addresses_.find(name);
            if (it == addresses_.end()) return std::nullopt;
            return it->second;
        };
        return options;
    }
    void MakeCore() {
        core_ = std::make_unique<ConsoleCore>(ui_, CoreOptions());
        core_->Initialise();
    }

    // A configured server: host name, name server and its primary domain
    // with root and postmaster, made as the Domain page makes them.
    void Configure(const std::string& host = "localhost") {
        ConsoleError error;
        ASSERT_TRUE(core_->AddDomainWithDirectory(host, "Primary Domain", error)) << error.Format();
        ASSERT_TRUE(core_->AddInitialAccounts(host, "Initial-Secret-1"));
        SetStringProperty("", "PrimaryName", host);
        SetDomainProperty(host, "IpAddress", "127.0.0.1");
        core_->SetSmtpHostName(host);
        SetStringProperty("DnsResolution", "DnsHostName", "127.0.0.1");
    }
    void AddDomain(const std::string& name, const std::string& address = "virtual") {
        ConsoleError error;
        ASSERT_TRUE(core_->Operations().AddDomainWithDirectory(name, name, error)) << error.Format();
        SetDomainProperty(name, "IpAddress", address);
    }
    static std::vector<std::string> Domains() {
        return EnumerateDomains().value_or(std::vector<std::string>{});
    }
    static std::vector<std::string> Accounts(const std::string& domain) {
        return EnumerateAccounts(domain).value_or(std::vector<std::string>{});
    }
    bool IsDirectory(const std::string& name) const { return std::filesystem::is_directory(root_ + name); }
    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    // The pid of a process that has ended (and was reaped).
    static pid_t DeadPid() {
        pid_t dead = ::fork();
        if (dead == 0) ::_exit(0);
        ::waitpid(dead, nullptr, 0);
        return dead;
    }
    // root@localhost's mailbox with a lock that a crashed server left on it;
    // returns the lock's path.
    std::string DeadServerLock() {
        std::filesystem::create_directories(root_ + "localhost/root");
        WriteFile(root_ + "localhost/root/INBOX", "");
        const std::string lock = root_ + "localhost/root/INBOX.lock";
        WriteFile(lock, "tarvex-mailstore pid=" + std::to_string(DeadPid()) + "\n");
        return lock;
    }

    std::string root_;
    std::string program_;
    std::string run_;
    std::map<std::string, std::vector<std::string>> addresses_;
    ScriptedUi ui_;
    std::unique_ptr<ConsoleCore> core_;
};

}  // namespace tarvex::testing
