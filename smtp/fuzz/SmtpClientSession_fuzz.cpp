// libFuzzer target for the SMTP client session (RFC 5321), fed random reply
// sequences through the connections' driver: byte 0 picks the job, byte 1
// which write fails, byte 2 the length of the message text that follows; the
// rest is the remote host (FuzzLineStream.h).  Checks the sender module's
// contract (one answer unless the server stopped first; each recipient in one
// of the done, failed and deferred lists, with a reason), that each command is
// one line, and that the text on the wire cannot end the data before the ".".
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail/MxMailEvents.h"
#include "platform/UniqueFd.h"
#include "smtp/SmtpClientSession.h"
#include "smtp/SmtpSessionDriver.h"
#include "smtp/fuzz/FuzzLineStream.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using tarvex::fuzz::Require;

using namespace tarvex;
using Strings = std::vector<std::string>;

class NullLog : public SmtpClientLog {
  public:
    explicit NullLog(bool on) : on_(on) {}
    bool WillLog(MxLogClass, int) override { return on_; }
    void Log(MxLogClass, int, std::string_view text) override { Require(!text.empty()); }

  private:
    const bool on_;
};

void CheckPlacement(const MxEvent_SendMessage& job, const Strings& all, const SmtpClientSession& session) {
    const MxResolveNodeItem& node = *job.node;
    if (job.isCommand) {
        Require(job.replies.size() <= static_cast<size_t>(job.commandCount));
        return;
    }
    Require(node.rcpts.empty());
    Require(node.failedReasons.size() == node.failedRcpts.size());
    Require(node.deferredReasons.size() == node.deferredRcpts.size());
    Strings placed = node.doneRcpts;
    placed.insert(placed.end(), node.failedRcpts.begin(), node.failedRcpts.end());
    placed.insert(placed.end(), node.deferredRcpts.begin(), node.deferredRcpts.end());
    Strings expected = all;
    std::sort(placed.begin(), placed.end());
    std::sort(expected.begin(), expected.end());
    Require(placed == expected);
    // Delivered only by a 250 to the final ".".
    Require(node.doneRcpts.empty() || session.IsSent());
    if (!session.IsSent()) Require(!session.GetErrorText().empty());
    for (const auto& reason : node.failedReasons) Require(!reason.empty());
    for (const auto& reason : node.deferredReasons) Require(!reason.empty());
}

// The DATA section as written: the text must not hold CR LF "." CR LF,
// and every line of it ends with CR LF.
void CheckBody(const std::string& wire) {
    Require(("\r\n" + wire).find("\r\n.\r\n") == std::string::npos);
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == '\r') Require(i + 1 < wire.size() && wire[i + 1] == '\n');
        if (wire[i] == '\n') Require(i > 0 && wire[i - 1] == '\r');
    }
    Require(wire.empty() || wire.ends_with("\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    const size_t bodySize = std::min<size_t>(data[2], size - 3);
    const std::string_view body(reinterpret_cast<const char*>(data + 3), bodySize);
    const std::string_view replies(reinterpret_cast<const char*>(data + 3 + bodySize), size - 3 - bodySize);

    MxResolveNodeItem node;
    static const char* const kSenders[] = {"ann@example.org", "ann", "", "root@example.org"};
    node.sender = kSenders[(flags >> 2) & 3];
    static const Strings kRcpts = {"r1@remote.example", "r2@remote.example", "r3@remote.example"};
    const Strings all(kRcpts.begin(), kRcpts.begin() + (flags & 3));
    node.rcpts = all;
    MxEvent_SendMessage job;
    job.node = &node;
    job.isCommand = flags & 16;
    if (job.isCommand) {
        job.commands = flags & 32 ? Strings{"ETRN example.org", "ETRN other.example"} : Strings{"XTRN x"};
        job.commandCount = static_cast<int>(job.commands.size());
    }
    UniqueFd file(::memfd_create("body", MFD_CLOEXEC));
    Require(static_cast<bool>(file));
    Require(::write(file.Get(), body.data(), body.size()) == static_cast<ssize_t>(body.size()));
    ::lseek(file.Get(), 0, SEEK_SET);
    job.messageFile = file.Get();

    NullLog log(flags & 128);
    SmtpClientSession session(job, "me.example.org", 1, log);
    session.OnConnected("192.0.2.1");
    fuzz::FuzzLineStream stream(replies, 1000, data[1] % 16);
    int reports = 0;
    SmtpClientDriver driver(session, stream, 0, [&](SmtpClientSession& s) {
        ++reports;
        CheckPlacement(job, all, s);
    });
    const bool stopAtEnd = flags & 64;
    while (driver.Pump(false)) {
        if (stream.AtEnd()) {
            if (stopAtEnd) driver.Pump(true);
            break;
        }
    }
    driver.OnClosed();
    // A job the stopping server interrupted is not answered; one that had
    // its answer before the stop keeps it.
    Require(reports <= 1 && (reports == 1 || session.IsShutDown()));

    // The commands, each one line, and the message text between the 354
    // and the final ".".
    bool inBody = false;
    std::string wire;
    for (const std::string& write : stream.writes) {
        if (inBody) {
            if (write == ".\r\n") {
                CheckBody(wire);
                inBody = false;
            } else {
                wire += write;
            }
            continue;
        }
        Require(write.ends_with("\r\n") && write.find_first_of("\r\n") == write.size() - 2);
        inBody = write == "DATA\r\n";
    }
    return 0;
}
