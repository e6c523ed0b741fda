// One destination of one outgoing message: the recipient addresses to deliver
// there, the host they resolved to and what that host did with each of them.
// Created by the DNS resolution module, owned by whichever list holds it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

struct MxResolveNodeItem {
    using StringList = std::vector<std::string>;

    std::string sender;        // envelope sender, set just before sending ("<>": null reverse-path)
    std::string bodyType;      // the message's declared body type ("8BITMIME"...), set with the sender
    StringList rcpts;          // recipients to deliver at this destination
    std::string host;          // domain looked up, or "smarthost"
    std::string address;       // dotted address (maybe "(...)" after it); "0.0.0.0"/empty: failed; "timeout"
    bool retryMark = false;    // the host is already waiting for a retry
    StringList doneRcpts;      // accepted by the host
    StringList failedRcpts;    // refused by the host
    StringList failedReasons;  // parallel to failedRcpts: the refusal reply
    // Refused for now (a 4xx to RCPT, or the whole transaction deferred):
    // still pending, to be tried again when the destination's retry is due.
    StringList deferredRcpts;
    StringList deferredReasons;  // parallel to deferredRcpts: the reply
    // The host answered and deferred this message only (a 4xx to MAIL,
    // RCPT, DATA or the final "."): the host is not waited for as a whole,
    // and other mail for it goes on.
    bool transactionDeferred = false;
};

// A list that owns its node items.
using MxResolveNodeList = std::deque<std::unique_ptr<MxResolveNodeItem>>;
