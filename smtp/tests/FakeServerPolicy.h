// A server-session policy for tests: the presented name "mx.example.org",
// the local domain "example.org", relay and ban answers set by the test,
// the store's own address checks, and a record of what was posted, counted
// and logged.
#pragma once

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mail/MxEvent_HaveNewMessage.h"
#include "mail/tests/MailTestSupport.h"
#include "smtp/SmtpServerSession.h"
#include "userdb/TarvexDb.h"

namespace tarvex {

// Gathers a server session's surroundings in one object: some answers come straight from public
// fields, while name checks and address extraction run the real TarvexUserDb functions. A test
// sets the fields, drives the session, then reads the counters, statistics, log text and posted
// messages from the same object. No method takes a lock, so a test must not touch the fields while
// a session on another thread can still call in.
class FakePolicy : public SmtpServerPolicy {
  public:
    std::string GetPresentedHostName(const std::string&) override { return "mx.example.org"; }
    bool AskLocalDomain(const std::string& domain) override { return localDomains.count(domain) != 0; }
    std::optional<bool> AskLocalDomainIfKnown(const std::string& domain) override {
        // Checked before the local domains, so a domain in both sets is unknown here while
        // AskLocalDomain still calls it local.
        if (unknownDomains.count(domain)) return std::nullopt;
        return AskLocalDomain(domain);
    }
    bool IsRelayAllowed(const std::string&, const std::string&) override { return relay; }
    bool IsAddressBanned(const std::string&) override {
        ++banChecks;
        return banned;
    }
    std::string ReverseLookup(const std::string&) override {
        ++lookups;
        return reverseName;
    }
    bool VerifyHostName(const std::string& name, std::string& error) override {
        // Zeroed so that error ends up empty, not garbage, if the check writes no message.
        char message[256] = {};
        const bool ok = TarvexUserDb_VerifyValue(TarvexVerify_DomainName, name.c_str(), message,
                                                 sizeof message, nullptr, nullptr) != 0;
        error = message;
        return ok;
    }
    bool ExtractAddress(const std::string& input, std::string& address, std::string& rest,
                        std::string& error) override {
        char out[512] = {}, after[512] = {}, message[512] = {};
        const bool ok = TarvexUserDb_ExtractAddress(input.c_str(), out, sizeof out, after, sizeof after,
                                                    message, sizeof message) != 0;
        // Copied on failure too, so the caller's three strings are overwritten whatever the
        // result.
        address = out;
        rest = after;
        error = message;
        return ok;
    }
    RecipientLookup LookUpLocalRecipient(const std::string& localPart, const std::string& domain) override {
        // Counted before the failure check, so lookups on a broken store count too.
        ++recipientLookups;
        if (storeBroken) return RecipientLookup::kFailed;
        std::string key = localPart + "@" + domain;
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return knownUsers.count(key) ? RecipientLookup::kKnown : RecipientLookup::kUnknown;
    }
    bool SplitAddress(const std::string& address, std::string& localPart, std::string& domain,
                      std::string& error) override {
        const size_t at = address.rfind('@');
        if (address.empty() || at == 0) {
            error = "bad";
            return false;
        }
        localPart = address.substr(0, at);
        domain = at == std::string::npos ? std::string() : address.substr(at + 1);
        return true;
    }
    void PostMessage(std::unique_ptr<MxEvent_HaveNewMessage> message) override {
        posted.push_back(std::move(message));
    }
    bool HasStorageSpace() override { return storageSpace; }
    void AddStatistic(const std::string& key, int value) override { stats[key] += value; }
    bool WillLog(MxLogClass, int level) override { return level <= logLevel; }
    void Log(MxLogClass, int, std::string_view text) override { log += std::string(text) + "\n"; }

    // Compared exactly, without the case folding that LookUpLocalRecipient does.
    std::set<std::string> localDomains{"example.org"};
    // The accounts that LookUpLocalRecipient finds, as local part "@" domain
    // in lower case.
    std::set<std::string> knownUsers{"bob@example.org", "postmaster@example.org", "postmaster@"};
    bool storeBroken = false;
    int recipientLookups = 0;
    std::set<std::string> unknownDomains;  // the store cannot tell
    bool relay = false;
    bool banned = false;
    bool storageSpace = true;
    int banChecks = 0;
    std::string reverseName = "client.example.net";
    int lookups = 0;
    std::vector<std::unique_ptr<MxEvent_HaveNewMessage>> posted;
    std::map<std::string, int> stats;
    std::string log;
    int logLevel = 5;
};

}  // namespace tarvex
