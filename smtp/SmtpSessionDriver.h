// Runs a server or client session over an SmtpLineStream: reads what has
// arrived, hands it to the session, writes each reply or command in one
// write, streams the message text, applies the time limits and the
// per-line pause, and hangs up when the session is over.  One pass at a
// time, in the connection's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "smtp/SmtpClientSession.h"
#include "smtp/SmtpLineStream.h"
#include "smtp/SmtpServerSession.h"

namespace tarvex {

// Asked before every line and every piece of text: true once the server
// stops, so that a long session notices the stop at once.
using SmtpStopProbe = std::function<bool()>;

class SmtpServerDriver {
  public:
    struct Options {
        uint32_t idleTimeoutMs = 300000;
        uint32_t dataLinePauseMs = 0;
    };

    SmtpServerDriver(SmtpServerSession& session, SmtpLineStream& stream, Options options,
                     SmtpStopProbe stopProbe = {});
    // One pass; false once the session is over and the hang-up requested.
    // `stopping` (or the probe): the server is stopping (421 and hang up).
    bool Pump(bool stopping);

  private:
    bool SendSmtp(const std::string& text);
    // A reply of the session, and what the session is told of its fate.
    bool SendReply(const std::string& text);
    bool End();
    bool StartTls();
    bool Stopping(bool stopping) const { return stopping || (stopProbe_ && stopProbe_()); }

    SmtpServerSession& session_;
    SmtpLineStream& stream_;
    const Options options_;
    const SmtpStopProbe stopProbe_;
    bool over_ = false;
};

// What the connection does between two messages of one client session.
class SmtpClientReuse {
  public:
    enum class Next { Wait, Job, Quit };

    virtual ~SmtpClientReuse() = default;
    // A message was delivered and is about to be reported: true when the
    // connection is to wait for another job instead of quitting.
    virtual bool KeepOpen() = 0;
    // While it waits: the next job (in `job`), the end of the wait, or
    // nothing yet (the next pass asks again).
    virtual Next TakeNext(MxEvent_SendMessage*& job) = 0;
    // The connection will carry no other job (the host spoke or closed
    // between two): it takes none from now on, and one handed to it
    // meanwhile goes to another connection.
    virtual void Abandon() = 0;
    // While a message is in delivery: the job handed to follow it, if any
    // (it stays the connection's; KeepOpen makes it the next job).
    virtual MxEvent_SendMessage* PeekSuccessor() { return nullptr; }
};

class SmtpClientDriver {
  public:
    // Called once per job, when the session has its outcome (or ended
    // without one), after the recipients have been placed in the job's lists.
    using Report = std::function<void(SmtpClientSession&)>;

    SmtpClientDriver(SmtpClientSession& session, SmtpLineStream& stream, uint32_t dataPauseMs, Report report,
                     SmtpStopProbe stopProbe = {}, SmtpClientReuse* reuse = nullptr);
    // One pass; false once the session is over.  `stopping` (or the
    // probe): the server stops, the job is left unanswered.
    bool Pump(bool stopping);
    // The connection ended before the session did.
    void OnClosed();

  private:
    bool SendSmtp(const std::string& text);
    void SendBody();
    void ReportOnce();
    bool End();
    // State 18: what arrived or was handed over while no job ran.
    bool Idle();
    // The final "." just added to `chunk`, to a host that pipelines: the
    // commands of the connection's successor, if it has one, go with it.
    void PipelineSuccessor(std::string& chunk);
    bool Stopping(bool stopping) const { return stopping || (stopProbe_ && stopProbe_()); }

    SmtpClientSession& session_;
    SmtpLineStream& stream_;
    const uint32_t dataPauseMs_;
    Report report_;
    const SmtpStopProbe stopProbe_;
    SmtpClientReuse* const reuse_;
    // The successor whose transaction went behind the final "." already.
    MxEvent_SendMessage* pipelined_ = nullptr;
    bool reported_ = false;
    bool over_ = false;
};

}  // namespace tarvex
