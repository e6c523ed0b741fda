// What an SMTP session needs of its connection: whole lines with how they
// ended, whole writes, and the hang-up.  The SMTP connection provides it
// over the network stream; tests provide it in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "smtp/SmtpServerSession.h"

namespace tarvex {

class SmtpLineStream {
  public:
    enum class Read { Line, NoLine, Closed, Timeout };

    virtual ~SmtpLineStream() = default;
    // The next line without its end.  Line: `line` and `end` are set (end
    // TooLong: the line was longer than the stream's limit and has been
    // discarded).  NoLine: nothing complete yet, come back at the next
    // pass.  Timeout: nothing for `timeoutMs`.  Closed: the peer is gone.
    virtual Read ReadLine(std::string& line, SmtpLineEnd& end, uint32_t timeoutMs) = 0;
    // The same without waiting: a line already received, or NoLine.
    virtual Read PollLine(std::string& line, SmtpLineEnd& end) = 0;
    // Queues the bytes whole, in one piece; false when the connection is
    // closing and they were dropped.
    virtual bool WriteSmtpData(std::string_view bytes) = 0;
    // Closes once what was written has gone out.
    virtual void Hangup() = 0;

    // TLS (RFC 3207).  DiscardReceived drops whatever arrived and was not
    // read; StartTls runs the handshake, false with the reason (the stream
    // is of no further use then).  Pause waits before a reply (a failed
    // login), ended early by the server's stop.  A stream without TLS
    // keeps these defaults.
    virtual void DiscardReceived() {}
    virtual bool StartTls(std::string& description, std::string& error) {
        error = "TLS is not available";
        return false;
    }
    virtual void Pause(uint32_t ms) {}
    // After StartTls: the peer's certificate was checked and found valid.
    virtual bool IsTlsVerified() const { return false; }
};

}  // namespace tarvex
