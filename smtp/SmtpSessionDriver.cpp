// The passes of the server and client sessions over their line streams.
#include "smtp/SmtpSessionDriver.h"

#include <chrono>
#include <thread>
#include <utility>

namespace tarvex {

namespace {

// Why a write fails: the stream drops what it cannot queue once the
// connection is closing.
constexpr std::string_view kConnectionClosed = "the connection is closed.";

void Pause(uint32_t ms) {
    if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

SmtpServerDriver::SmtpServerDriver(SmtpServerSession& session, SmtpLineStream& stream, Options options,
                                   SmtpStopProbe stopProbe)
    : session_(session), stream_(stream), options_(options), stopProbe_(std::move(stopProbe)) {}

bool SmtpServerDriver::SendSmtp(const std::string& text) {
    return stream_.WriteSmtpData(text + "\r\n");
}

bool SmtpServerDriver::End() {
    session_.SetClosed();
    stream_.Hangup();
    over_ = true;
    return false;
}

bool SmtpServerDriver::StartTls() {
    std::string description, error;
    if (!stream_.StartTls(description, error)) {
        session_.OnTlsFailed(error);
        return false;
    }
    session_.OnTlsStarted(std::move(description));
    return true;
}

bool SmtpServerDriver::SendReply(const std::string& text) {
    if (SendSmtp(text)) {
        session_.AfterReply();
        return true;
    }
    session_.OnSendFailed(kConnectionClosed);
    return false;
}

bool SmtpServerDriver::Pump(bool stopping) {
    if (over_) return false;
    if (session_.GetState() == SmtpServerSession::kGreeting && !Stopping(stopping)) {
        if (!SendReply(session_.Greeting())) return End();
    }
    std::string line;
    SmtpLineEnd end = SmtpLineEnd::CrLf;
    for (;;) {
        if (Stopping(stopping)) {
            SendSmtp(session_.ShutDown());
            return End();
        }
        switch (stream_.ReadLine(line, end, options_.idleTimeoutMs)) {
            case SmtpLineStream::Read::NoLine:
                return true;
            case SmtpLineStream::Read::Closed:
                return End();
            case SmtpLineStream::Read::Timeout:
                SendReply(session_.TimedOut());
                return End();
            case SmtpLineStream::Read::Line:
                break;
        }
        const bool inData = session_.InData();
        if (auto reply = session_.OnLine(line, end)) {
            const bool startTls = session_.TakeTlsRequest();
            // RFC 3207 section 5: what the client sent after STARTTLS in the
            // clear is never read as a command.
            if (startTls) stream_.DiscardReceived();
            if (const uint32_t delay = session_.TakeReplyDelay()) stream_.Pause(delay);
            if (!SendReply(*reply)) return End();
            if (startTls && !StartTls()) return End();
        }
        if (session_.GetState() == SmtpServerSession::kHangUp) return End();
        if (inData) Pause(options_.dataLinePauseMs);
    }
}

SmtpClientDriver::SmtpClientDriver(SmtpClientSession& session, SmtpLineStream& stream, uint32_t dataPauseMs,
                                   Report report, SmtpStopProbe stopProbe, SmtpClientReuse* reuse)
    : session_(session),
      stream_(stream),
      dataPauseMs_(dataPauseMs),
      report_(std::move(report)),
      stopProbe_(std::move(stopProbe)),
      reuse_(reuse) {}

bool SmtpClientDriver::SendSmtp(const std::string& text) {
    return stream_.WriteSmtpData(text + "\r\n");
}

void SmtpClientDriver::ReportOnce() {
    // A job that the stopping server interrupted is not answered.
    if (reported_ || session_.IsShutDown()) return;
    reported_ = true;
    session_.PlaceRecipients();
    if (report_) report_(session_);
}

bool SmtpClientDriver::End() {
    ReportOnce();
    stream_.Hangup();
    over_ = true;
    return false;
}

void SmtpClientDriver::OnClosed() {
    if (over_) return;
    session_.OnClosed();
    ReportOnce();
    over_ = true;
}

void SmtpClientDriver::SendBody() {
    std::string chunk;
    for (;;) {
        if (Stopping(false)) return;
        chunk.clear();
        const bool more = session_.NextBodyChunk(chunk);
        // The final "." goes in the write of the last piece of text.
        if (!more && session_.GetState() == SmtpClientSession::kBody) {
            chunk += session_.EndOfData() + "\r\n";
            PipelineSuccessor(chunk);
        }
        if (!chunk.empty() && !stream_.WriteSmtpData(chunk)) {
            pipelined_ = nullptr;
            session_.OnClosed();
            return;
        }
        if (!more) return;
        Pause(dataPauseMs_);
    }
}

bool SmtpClientDriver::Idle() {
    std::string line;
    SmtpLineEnd end = SmtpLineEnd::CrLf;
    // Nothing is awaited: whatever the host says now belongs to no
    // transaction (often a 421 before it closes), so the connection is
    // given up rather than risk taking it for the next job's reply.  With
    // the next transaction pipelined, what comes is its replies.
    switch (pipelined_ ? SmtpLineStream::Read::NoLine : stream_.PollLine(line, end)) {
        case SmtpLineStream::Read::Line:
            session_.OnLineBetweenJobs(end == SmtpLineEnd::TooLong ? std::string() : line);
            [[fallthrough]];
        case SmtpLineStream::Read::Closed:
            reuse_->Abandon();
            End();
            return false;
        default:
            break;
    }
    MxEvent_SendMessage* job = nullptr;
    switch (reuse_->TakeNext(job)) {
        case SmtpClientReuse::Next::Wait:
            return false;
        case SmtpClientReuse::Next::Quit:
            if (!SendSmtp(session_.Quit())) End();
            return !over_;
        case SmtpClientReuse::Next::Job: {
            reported_ = false;
            const std::string commands = session_.BeginNext(*job);
            // Pipelined behind the last final ".", they went already.
            if (std::exchange(pipelined_, nullptr) != job && !SendSmtp(commands))
                session_.OnSendFailed(kConnectionClosed);
            return true;
        }
    }
    return false;
}

void SmtpClientDriver::PipelineSuccessor(std::string& chunk) {
    if (!reuse_ || pipelined_ || !session_.MayPipelineNext()) return;
    // RFC 2920 section 3.1: MAIL may follow the final "." at once.  Only in
    // the same write: commands that came apart from the "." would have the
    // host's replies to them wait behind its unacknowledged reply to it.
    if (MxEvent_SendMessage* next = reuse_->PeekSuccessor()) {
        chunk += session_.NextTransactionText(*next) + "\r\n";
        pipelined_ = next;
        session_.NotePipelinedNext();
    }
}

bool SmtpClientDriver::Pump(bool stopping) {
    if (over_) return false;
    std::string line;
    SmtpLineEnd end = SmtpLineEnd::CrLf;
    for (;;) {
        if (Stopping(stopping)) {
            // A connection between two jobs leaves as a client should
            // (RFC 5321 section 4.1.1.10); the hang-up sends what is queued.
            if (session_.GetState() == SmtpClientSession::kIdle) SendSmtp(session_.Quit());
            session_.ShutDown();
            return End();
        }
        switch (session_.GetState()) {
            case SmtpClientSession::kBody:
                SendBody();
                continue;
            case SmtpClientSession::kFinished: {
                // The connection offers itself for the next job before this
                // one is answered, so that the answer's successor finds it.
                const bool keep = reuse_ && session_.CanCarryAnother() && reuse_->KeepOpen();
                // The outcome is known: answer the job before the QUIT.
                ReportOnce();
                if (keep) {
                    session_.EnterIdle();
                    continue;
                }
                // A pipelined successor is not begun: it goes to another
                // connection, and this one hangs up, as a QUIT after its
                // DATA would be read as text.
                if (std::exchange(pipelined_, nullptr)) return End();
                if (!SendSmtp(session_.Quit())) return End();
                continue;
            }
            case SmtpClientSession::kIdle:
                if (!Idle()) return !over_;
                continue;
            case SmtpClientSession::kHangUp:
            case SmtpClientSession::kClosed:
                return End();
            default:
                break;
        }
        switch (stream_.ReadLine(line, end, session_.GetReplyTimeoutMs())) {
            case SmtpLineStream::Read::NoLine:
                return true;
            case SmtpLineStream::Read::Closed:
                session_.OnClosed();
                return End();
            case SmtpLineStream::Read::Timeout:
                session_.OnTimeout();
                continue;
            case SmtpLineStream::Read::Line:
                break;
        }
        // A reply line beyond the stream's limit cannot be read.
        if (end == SmtpLineEnd::TooLong) line.clear();
        auto command = session_.OnReplyLine(line);
        if (session_.TakeTlsRequest()) {
            // Nothing the host sent before the handshake is read after it.
            stream_.DiscardReceived();
            std::string description, error;
            if (stream_.StartTls(description, error))
                command = session_.OnTlsStarted(description, stream_.IsTlsVerified());
            else
                session_.OnTlsFailed(error);
        }
        if (command) {
            if (!SendSmtp(*command)) session_.OnSendFailed(kConnectionClosed);
        }
    }
}

}  // namespace tarvex
