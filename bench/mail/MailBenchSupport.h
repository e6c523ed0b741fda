// Shared pieces of the mail benchmarks: body lines of a given size, a
// scratch root with one mailbox account and the mail modules started, and
// a message received as an SMTP session receives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mail/tests/MailFlowServer.h"

namespace tarvex::test {

// Body lines of `bytes` bytes in all (78 bytes and CR LF each).
inline std::vector<std::string> BodyLines(size_t bytes) {
    std::vector<std::string> lines = {"Subject: benchmark", ""};
    for (size_t total = 0; total < bytes; total += 80) lines.push_back(std::string(78, 'x'));
    return lines;
}

// A root with the mailbox account alice and the modules started, logging
// at the default verbosity as a server does (the test root traces all).
struct DeliverySetup {
    DeliverySetup() {
        ScratchRoot::AddUser(ScratchRoot::kPrimary, "alice");
        for (const char* key : {"ErrorLoggingLevel", "WarningLoggingLevel", "TraceLoggingLevel"})
            TarvexDb_SetIntegerProperty("Main", key, 3);
        server.Start();
    }
    ~DeliverySetup() { server.Stop(); }
    ScratchRoot root;
    MailFlowServer server;
};

// A message to alice streamed and finished (durable, under its final name).
inline std::unique_ptr<MxEvent_HaveNewMessage> Stream(const std::vector<std::string>& lines) {
    auto message = std::make_unique<MxEvent_HaveNewMessage>();
    message->setStreaming();
    message->setUseTempName();
    message->setMailFrom("s@client.net");
    message->addRcptTo("alice@example.org", -1);
    for (const std::string& line : lines) message->addText(line);
    message->finishStreaming();
    return message;
}

}  // namespace tarvex::test
