// What every session of a load run sends, built once before the run: the
// commands with their CR LF and the whole message with its dot-stuffed body
// and final "." (RFC 5321 sections 4.1.1 and 4.5.2), so sending a message
// copies nothing.  Addresses come from the command line and are checked for
// characters that would end or split a command.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::bench {

struct LoadPlan {
    sockaddr_in server{};
    sockaddr_in source{};  // sin_family 0: the kernel's choice
    std::string ehloCommand;
    std::string mailCommand;
    std::vector<std::string> rcptCommands;
    std::string message;     // header, body and the final ".\r\n"
    int messagesPerSession;  // 0: as many as there are
    bool pipelining;         // when the server offers it (RFC 2920)
    bool idle;               // sessions stop after EHLO and wait for NOOP and QUIT
    bool starttls = false;   // every session begins TLS (RFC 3207) after its first EHLO, no certificate check
    std::chrono::milliseconds replyTimeout{60000};
    // Each message begins with a header line naming its sequence number
    // (MessageIdLine), so a test can tell which ones arrived.
    bool tagMessages = false;
    std::string idPrefix;
    // A session that broke waits this long before it connects again, so
    // sessions do not spin against a server that is down.
    std::chrono::milliseconds reconnectDelay{0};
};

// The message of `size` bytes in all (header and body, without the final
// "."), lines of at most 78 characters, none beginning with "." or "From ".
std::string BuildMessage(size_t size, const std::string& from, const std::string& to);

// The header line that tags message number `number` of a run:
// "X-Loadgen-Id: " + prefix + number + CR LF.
std::string MessageIdLine(const std::string& prefix, int64_t number);

// "" when `address` can stand between "<" and ">" of a command, else why not.
std::string CheckAddress(const std::string& address);

// The recipients of one message: `count` addresses taken in turn from
// `patterns`, "{n}" in a pattern replaced by the recipient's number (1...).
std::vector<std::string> Recipients(const std::vector<std::string>& patterns, int count);

}  // namespace tarvex::bench
