// libFuzzer target for the message file readers: the envelope parser on the
// input itself, then the input as a queue file loaded by the message event
// (envelope, header fields, the own-trace count) as the queues load files
// left from an earlier run.  Besides crashes it checks: the envelope's
// offsets point at the lines they name; a loaded message has a sender and
// its pending recipients in file order; the header fields put together
// again are the header block; and marking a recipient done in the file
// takes exactly that recipient out of the next load.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/MxExceptions.h"
#include "mail/MessageFiles.h"
#include "mail/MessageHeaders.h"
#include "mail/MxEvent_HaveNewMessage.h"
#include "platform/UniqueFd.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

using tarvex::fuzz::Require;

using namespace tarvex;
using Strings = std::vector<std::string>;

Strings CheckEnvelope(std::string_view text) {
    MessageEnvelope envelope;
    const bool ok = ParseEnvelope(text, envelope);
    if (envelope.bodyOffset != 0) {
        Require(envelope.bodyOffset >= 4 && envelope.bodyOffset <= text.size());
        Require(text.substr(envelope.bodyOffset - 4, 4) == "\r\n\r\n");
    }
    if (envelope.hasSender) Require(text.substr(0, 6 + envelope.sender.size()) == "From: " + envelope.sender);
    Strings pending;
    for (const auto& rcpt : envelope.rcpts) {
        Require(rcpt.offset + 4 + rcpt.address.size() <= text.size());
        Require(text.substr(rcpt.offset, 4) == (rcpt.done ? "to: " : "To: "));
        Require(text.substr(rcpt.offset + 4, rcpt.address.size()) == rcpt.address);
        Require(rcpt.address.find("\r\n") == std::string::npos);
        if (!rcpt.done) pending.push_back(rcpt.address);
    }
    if (!ok) pending.clear();
    return pending;
}

// The loaded message, or null when the file is refused.
std::unique_ptr<MxEvent_HaveNewMessage> Load(const std::string& path) {
    auto message = std::make_unique<MxEvent_HaveNewMessage>();
    try {
        if (message->loadFromFile(path)) return message;
    } catch (const MxExceptions&) {
        std::abort();  // the file is there and readable: nothing may fail
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Strings pending = CheckEnvelope(text.substr(0, MxEvent_Message::kEnvelopeLimit));

    static const std::string path = fuzz::ScratchDirectory() + "/newmsg_1.msg";
    {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        Require(static_cast<bool>(fd) && ::write(fd.Get(), data, size) == static_cast<ssize_t>(size));
    }
    std::unique_ptr<MxEvent_HaveNewMessage> message = Load(path);
    if (!message) return 0;
    Require(!message->getMailFrom().empty() && message->getRcptList() == pending);
    Require(message->getBodyOffset() <= size);

    // The header fields, as the loop check and the reports see them.
    const std::string_view body =
        text.substr(message->getBodyOffset()).substr(0, MxEvent_Message::kEnvelopeLimit);
    const std::string_view block = body.substr(0, HeaderBlockLength(body));
    Strings fields;
    Require(message->getHeaderList(fields));
    if (!block.ends_with("\r\n")) Require(message->getHeaderText() == block);
    message->checkReceivedLimit("mx.example.org", 10);

    // Done recipients stay in the file as "to: " lines.
    const std::string first = pending.front();
    message->markRcptDone(first, true);
    message.reset();
    std::unique_ptr<MxEvent_HaveNewMessage> again = Load(path);
    const Strings rest(pending.begin() + 1, pending.end());
    if (rest.empty()) {
        Require(!again);  // no recipient left: not a message any more
    } else {
        Require(again && again->getRcptList() == rest);
    }
    return 0;
}
