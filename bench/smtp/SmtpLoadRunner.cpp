// The load generator's sessions and epoll loops; see SmtpLoadRunner.h.
// A session is a state machine over one non-blocking socket: every reply
// goes through OnReply, the one place that moves it on.  Commands go out in
// one send each (with PIPELINING, MAIL, RCPT and DATA in one send), the
// message from the plan's pre-built buffer.
#include "bench/smtp/SmtpLoadRunner.h"

#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/smtp/SmtpReplyReader.h"
#include "platform/UniqueFd.h"

namespace tarvex::bench {
namespace {

using Clock = std::chrono::steady_clock;

// A negative span becomes 0 and one above UINT32_MAX microseconds, about 71 minutes, is held at
// that limit instead of wrapping round.
uint32_t MicrosBetween(Clock::time_point start, Clock::time_point end) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(micros, 0, UINT32_MAX));
}

std::string ErrnoText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Stage of an idle run, set by the controlling thread and picked up by the loops. A message run
// stays at kRun throughout.
enum class Phase { kRun, kNoop, kQuit };

// What the loops of one run share.
struct SharedState {
    SharedState(const LoadPlan& p, const LoadRunOptions& o) : plan(p), options(o) {}

    // The number (1...) of the next message to send, or 0 when all are taken.
    int64_t ClaimMessage() {
        // With 3 messages the calls return 1, 2, 3 and then 0, whichever threads make them. A
        // number is not handed out again when its message fails.
        int64_t number = nextMessage.fetch_add(1) + 1;
        return number <= options.messages ? number : 0;
    }
    // Only a hint: another session may take the last message right after. The session started on
    // it then claims 0 and sends QUIT.
    bool WorkLeft() const { return nextMessage.load() < options.messages; }
    // With maxErrors 0 the first error already stops new sessions. Sessions that are running go
    // on.
    bool MayStartSession() const { return errors.load() <= options.maxErrors; }
    // Takes the counter as a member pointer, so each change to an idle counter is made under the
    // mutex and wakes the waiting RunIdle.
    void Count(int SharedState::*counter) {
        std::lock_guard lock(mutex);
        ++(this->*counter);
        changed.notify_all();
    }

    const LoadPlan& plan;
    const LoadRunOptions& options;
    // The client context of plan.starttls: no certificate check, TLS 1.2 or 1.3.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls{nullptr, SSL_CTX_free};
    std::atomic<int64_t> nextMessage{0};
    std::atomic<int64_t> errors{0};
    std::atomic<Phase> phase{Phase::kRun};
    std::mutex mutex;
    std::condition_variable changed;
    // Idle runs, under `mutex`.
    // idleLost: ready, then closed before its NOOP.
    int idleReady = 0, idleFailed = 0, idleLost = 0, noopAnswered = 0, noopFailed = 0;
};

class LoadLoop;

class LoadSession {
  public:
    explicit LoadSession(LoadLoop& loop);
    void Start();
    void OnEvent(uint32_t events);
    void CheckTimeout(Clock::time_point now);
    // Idle runs: the phase changed.
    void EnterPhase(Phase phase);
    bool Done() const { return step_ == Step::kDone; }
    // Connecting, or waiting for the greeting.
    bool Opening() const { return step_ == Step::kConnect || step_ == Step::kGreeting; }

  private:
    enum class Step {
        kConnect,
        kGreeting,
        kEhlo,
        kStartTls,
        kHandshake,
        kMail,
        kRcpt,
        kData,
        kBody,
        kAbortBody,
        kRset,
        kQuit,
        kIdle,
        kNoop,
        kRestart,
        kDone
    };
    static const char* StepName(Step step);

    void OnReply(const SmtpReply& reply);
    void NextMessage();
    void AbandonTransaction();
    void EndTransaction(bool accepted);
    void Send(std::string_view text);
    void SendBody();
    void Flush();
    void Receive();
    void SetWritable(bool writable);
    void NoteError(const std::string& text);
    // The session broke: counted as an error, then it ends or starts again.
    void Fail(const std::string& reason);
    // The server answered QUIT.
    void EndSession();
    void Finish();
    void Close();
    void Handshake();
    // recv and send through TLS once it runs: > 0 bytes, 0 the peer closed,
    // -1 with errno (EAGAIN: come back at the next event).
    ssize_t ReceiveSome(char* buffer, size_t size);
    ssize_t SendSome(const char* bytes, size_t size);

    LoadLoop& loop_;
    const LoadPlan& plan_;
    UniqueFd fd_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    Step step_ = Step::kDone;
    bool writable_ = false;
    std::string out_;
    size_t outSent_ = 0;
    bool sendingBody_ = false;
    size_t bodySent_ = 0;
    SmtpReplyReader reader_;
    bool serverPipelining_ = false;
    bool pipelined_ = false;
    bool inTransaction_ = false;
    bool mailOk_ = false;
    size_t rcptIndex_ = 0;
    int rcptAccepted_ = 0;
    int messagesThisSession_ = 0;
    int64_t messageNumber_ = 0;
    bool idleReady_ = false;
    bool noopPending_ = false;
    bool broken_ = false;  // the session ended by Fail
    Clock::time_point sessionStart_, transactionStart_, noopStart_, handshakeStart_, deadline_;
};

// One epoll loop with the sessions it owns, run by one thread. Its stats need no lock because they
// are merged only after that thread has been joined. Other threads reach it through Wake and the
// shared state.
class LoadLoop {
  public:
    LoadLoop(SharedState& shared, int sessions);
    void Run();
    // Called from the controlling thread to end the loop's epoll_wait; the new phase must be
    // stored in the shared state before.
    void Wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_.Get(), &one, sizeof one);
    }

    void Watch(LoadSession* session, int fd, bool add, bool writable) {
        epoll_event event{};
        event.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
        event.data.ptr = session;
        ::epoll_ctl(epoll_.Get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
    }
    // Only queues the restart, so a session is never started again from within its own event
    // handling.
    void ScheduleRestart(LoadSession* session, Clock::duration delay) {
        restarts_.push_back({Clock::now() + delay, session});
    }

    SharedState& shared;
    LoadStats stats;

  private:
    UniqueFd epoll_;
    UniqueFd wake_;
    std::vector<std::unique_ptr<LoadSession>> sessions_;
    struct Restart {
        Clock::time_point due;
        LoadSession* session;
    };
    // The pointers stay valid because sessions_ is filled in the constructor and never shrinks.
    std::vector<Restart> restarts_;
    // The phase last passed on to the sessions.
    Phase phase_ = Phase::kRun;
};

const char* LoadSession::StepName(Step step) {
    static constexpr const char* kNames[] = {"connect",
                                             "greeting",
                                             "EHLO",
                                             "STARTTLS",
                                             "the TLS handshake",
                                             "MAIL",
                                             "RCPT",
                                             "DATA",
                                             "the final \".\"",
                                             "the final \".\"",
                                             "RSET",
                                             "QUIT",
                                             "idle",
                                             "NOOP",
                                             "restart",
                                             "done"};
    return kNames[static_cast<int>(step)];
}

LoadSession::LoadSession(LoadLoop& loop) : loop_(loop), plan_(loop.shared.plan) {}

// Clears what the previous connection left behind, so replies or unsent bytes of the old one
// cannot leak into the new one. Failures here go through Fail like later ones and may schedule
// another start.
void LoadSession::Start() {
    reader_.Clear();
    out_.clear();
    outSent_ = 0;
    sendingBody_ = false;
    inTransaction_ = false;
    messagesThisSession_ = 0;
    writable_ = false;
    sessionStart_ = Clock::now();
    deadline_ = sessionStart_ + plan_.replyTimeout;
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return Fail(ErrnoText("socket", errno));
    // Without Nagle's delay a small command leaves at once, so the measured times do not include
    // waiting for acknowledgements.
    int one = 1;
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (plan_.source.sin_family == AF_INET &&
        ::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&plan_.source), sizeof plan_.source) != 0)
        return Fail(ErrnoText("bind to the source address", errno));
    // A non-blocking connect normally reports EINPROGRESS; the socket then turns writable when the
    // outcome is known.
    int rc = ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&plan_.server), sizeof plan_.server);
    if (rc != 0 && errno != EINPROGRESS) return Fail(ErrnoText("connect", errno));
    step_ = rc == 0 ? Step::kGreeting : Step::kConnect;
    writable_ = step_ == Step::kConnect;
    loop_.Watch(this, fd_.Get(), true, writable_);
}

// After a failed send the descriptor is already closed, so Flush may call this without checking.
void LoadSession::SetWritable(bool writable) {
    if (writable == writable_ || !fd_) return;
    writable_ = writable;
    loop_.Watch(this, fd_.Get(), false, writable);
}

void LoadSession::OnEvent(uint32_t events) {
    if (!fd_) return;
    if (step_ == Step::kConnect) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return Fail(ErrnoText("connect", error));
        if (!(events & (EPOLLOUT | EPOLLIN))) return Fail("connect: the connection was closed");
        step_ = Step::kGreeting;
        deadline_ = Clock::now() + plan_.replyTimeout;
        SetWritable(false);
        if (!(events & EPOLLIN)) return;
    }
    if (step_ == Step::kHandshake) return Handshake();
    if (events & EPOLLOUT) {
        Flush();
        if (!fd_) return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Receive();
}

void LoadSession::Handshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_.get());
    if (result == 1) {
        loop_.stats.handshakeMicros.push_back(MicrosBetween(handshakeStart_, Clock::now()));
        // RFC 3207 section 4.2: EHLO again, its reply as if new.
        step_ = Step::kEhlo;
        SetWritable(false);
        return Send(plan_.ehloCommand);
    }
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ) return SetWritable(false);
    if (error == SSL_ERROR_WANT_WRITE) return SetWritable(true);
    char text[256] = "closed";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    Fail(std::string("TLS handshake: ") + text);
}

ssize_t LoadSession::ReceiveSome(char* buffer, size_t size) {
    if (!ssl_) return ::recv(fd_.Get(), buffer, size, 0);
    size_t got = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), buffer, size, &got) == 1) return static_cast<ssize_t>(got);
    const int error = SSL_get_error(ssl_.get(), 0);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;
    errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : EPROTO;
    return -1;
}

ssize_t LoadSession::SendSome(const char* bytes, size_t size) {
    if (!ssl_) return ::send(fd_.Get(), bytes, size, MSG_NOSIGNAL);
    size_t wrote = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), bytes, size, &wrote) == 1) return static_cast<ssize_t>(wrote);
    const int error = SSL_get_error(ssl_.get(), 0);
    errno = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? EAGAIN : EPIPE;
    return -1;
}

void LoadSession::Receive() {
    char buffer[16384];
    bool closed = false;
    for (;;) {
        ssize_t got = ReceiveSome(buffer, sizeof buffer);
        if (got > 0) {
            reader_.Append(std::string_view(buffer, static_cast<size_t>(got)));
            if (static_cast<size_t>(got) < sizeof buffer) break;
            continue;
        }
        if (got == 0) {
            closed = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return Fail(ErrnoText("receive", errno));
    }
    SmtpReply reply;
    for (;;) {
        SmtpReplyReader::Result result = reader_.Next(reply);
        if (result == SmtpReplyReader::Result::kError) return Fail("protocol error: " + reader_.Error());
        if (result == SmtpReplyReader::Result::kNeedMore) break;
        OnReply(reply);
        if (!fd_) return;
    }
    if (closed) {
        if (step_ == Step::kQuit) return EndSession();
        Fail(std::string("connection closed by the server while waiting for the reply to ") +
             StepName(step_));
    }
}

void LoadSession::OnReply(const SmtpReply& reply) {
    const int kind = reply.code / 100;
    if (reply.code == 421 && step_ != Step::kQuit)
        return Fail(std::string("at ") + StepName(step_) + ": " + reply.Summary());
    switch (step_) {
        case Step::kGreeting:
            if (kind != 2) return Fail("greeting: " + reply.Summary());
            step_ = Step::kEhlo;
            return Send(plan_.ehloCommand);
        case Step::kEhlo:
            if (kind != 2) return Fail("EHLO: " + reply.Summary());
            if (plan_.starttls && !ssl_) {
                if (!reply.HasKeyword("STARTTLS")) return Fail("EHLO: no STARTTLS offered");
                step_ = Step::kStartTls;
                handshakeStart_ = Clock::now();
                return Send("STARTTLS\r\n");
            }
            serverPipelining_ = reply.HasKeyword("PIPELINING");
            if (plan_.idle) {
                step_ = Step::kIdle;
                idleReady_ = true;
                loop_.shared.Count(&SharedState::idleReady);
                // Late for the NOOP round: take part at once.
                return EnterPhase(loop_.shared.phase.load());
            }
            return NextMessage();
        case Step::kStartTls:
            if (reply.code != 220) return Fail("STARTTLS: " + reply.Summary());
            ssl_.reset(SSL_new(loop_.shared.tls.get()));
            if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.Get()) != 1) return Fail("TLS: no session");
            SSL_set_connect_state(ssl_.get());
            SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            reader_.Clear();
            step_ = Step::kHandshake;
            return Handshake();
        case Step::kMail:
            mailOk_ = kind == 2;
            if (!mailOk_) NoteError("MAIL: " + reply.Summary());
            step_ = Step::kRcpt;
            if (pipelined_) return;
            if (!mailOk_) return AbandonTransaction();
            return Send(plan_.rcptCommands[0]);
        case Step::kRcpt:
            if (kind == 2) {
                ++rcptAccepted_;
            } else {
                ++loop_.stats.rcptRefused;
                NoteError("RCPT: " + reply.Summary());
            }
            if (++rcptIndex_ < plan_.rcptCommands.size()) {
                if (!pipelined_) Send(plan_.rcptCommands[rcptIndex_]);
                return;
            }
            step_ = Step::kData;
            if (pipelined_) return;
            if (rcptAccepted_ == 0) return AbandonTransaction();
            return Send("DATA\r\n");
        case Step::kData:
            if (reply.code != 354) {
                NoteError("DATA: " + reply.Summary());
                return AbandonTransaction();
            }
            if (!mailOk_ || rcptAccepted_ == 0) {
                // A pipelining server that invites data for a transaction
                // without recipients: send none.
                step_ = Step::kAbortBody;
                return Send(".\r\n");
            }
            step_ = Step::kBody;
            if (plan_.tagMessages) out_ += MessageIdLine(plan_.idPrefix, messageNumber_);
            return SendBody();
        case Step::kBody:
            if (reply.code != 250) NoteError("after the final \".\": " + reply.Summary());
            EndTransaction(reply.code == 250);
            return NextMessage();
        case Step::kAbortBody:
            EndTransaction(false);
            return NextMessage();
        case Step::kRset:
            return NextMessage();
        case Step::kQuit:
            return EndSession();
        case Step::kNoop:
            if (kind != 2) return Fail("NOOP: " + reply.Summary());
            loop_.stats.noopMicros.push_back(MicrosBetween(noopStart_, Clock::now()));
            noopPending_ = false;
            step_ = Step::kIdle;
            loop_.shared.Count(&SharedState::noopAnswered);
            return;
        default:
            return Fail(std::string("unexpected reply while ") + StepName(step_) + ": " + reply.Summary());
    }
}

// Ends the session with QUIT when its share is used up or no message is left, and otherwise opens
// the next transaction. A messagesPerSession of 0 sets no limit.
void LoadSession::NextMessage() {
    bool sessionFull = plan_.messagesPerSession > 0 && messagesThisSession_ >= plan_.messagesPerSession;
    // The session's own limit is tested first: a full session must not claim a number, because
    // that message would then never be sent.
    if (sessionFull || (messageNumber_ = loop_.shared.ClaimMessage()) == 0) {
        step_ = Step::kQuit;
        return Send("QUIT\r\n");
    }
    inTransaction_ = true;
    transactionStart_ = Clock::now();
    mailOk_ = true;
    rcptIndex_ = 0;
    rcptAccepted_ = 0;
    pipelined_ = plan_.pipelining && serverPipelining_;
    step_ = Step::kMail;
    if (!pipelined_) return Send(plan_.mailCommand);
    // MAIL, all RCPTs and DATA go out together; OnReply then matches the replies to them by their
    // order.
    std::string batch = plan_.mailCommand;
    for (const std::string& rcpt : plan_.rcptCommands) batch += rcpt;
    batch += "DATA\r\n";
    Send(batch);
}

// Failed transactions also count towards messagesPerSession, but only accepted ones give a
// duration.
void LoadSession::EndTransaction(bool accepted) {
    if (accepted) {
        ++loop_.stats.accepted;
        if (plan_.tagMessages) loop_.stats.acceptedNumbers.push_back(messageNumber_);
        loop_.stats.transactionMicros.push_back(MicrosBetween(transactionStart_, Clock::now()));
    } else {
        ++loop_.stats.failed;
    }
    inTransaction_ = false;
    ++messagesThisSession_;
}

// The message is counted before RSET is sent, so a failure while sending does not count it twice.
// The next message waits for the answer to RSET.
void LoadSession::AbandonTransaction() {
    EndTransaction(false);
    step_ = Step::kRset;
    Send("RSET\r\n");
}

// Text is added behind bytes that are still unsent, which keeps the commands in order. The time
// limit for the reply starts now and so includes the sending.
void LoadSession::Send(std::string_view text) {
    out_.append(text);
    deadline_ = Clock::now() + plan_.replyTimeout;
    Flush();
}

void LoadSession::SendBody() {
    sendingBody_ = true;
    bodySent_ = 0;
    deadline_ = Clock::now() + plan_.replyTimeout;
    Flush();
}

void LoadSession::Flush() {
    auto sendSome = [this](const std::string& data, size_t& sent) {
        while (sent < data.size()) {
            ssize_t wrote = SendSome(data.data() + sent, data.size() - sent);
            if (wrote > 0) {
                sent += static_cast<size_t>(wrote);
                continue;
            }
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            Fail(ErrnoText("send", errno));
            return false;
        }
        return true;
    };
    if (outSent_ < out_.size()) {
        if (!sendSome(out_, outSent_)) return SetWritable(true);
        out_.clear();
        outSent_ = 0;
    }
    if (sendingBody_) {
        if (!sendSome(plan_.message, bodySent_)) return SetWritable(true);
        sendingBody_ = false;
    }
    SetWritable(false);
}

void LoadSession::CheckTimeout(Clock::time_point now) {
    // An idle session awaits no reply and may stay open for any length of time.
    if (!fd_ || step_ == Step::kIdle || now < deadline_) return;
    Fail(std::string("no reply to ") + StepName(step_) + " within " +
         std::to_string(plan_.replyTimeout.count() / 1000.0) + " s");
}

// Called for all sessions when the phase changes, and by a session that becomes idle late. In kRun
// it does nothing.
void LoadSession::EnterPhase(Phase phase) {
    if (!fd_) return;
    if (phase == Phase::kNoop && step_ == Step::kIdle) {
        noopStart_ = Clock::now();
        noopPending_ = true;
        step_ = Step::kNoop;
        Send("NOOP\r\n");
    } else if (phase == Phase::kQuit) {
        if (step_ == Step::kIdle || step_ == Step::kNoop) {
            step_ = Step::kQuit;
            Send("QUIT\r\n");
        } else if (step_ != Step::kQuit) {
            // A session that is still being set up is failed, so that it becomes done and the loop
            // can end.
            Fail(std::string("still at ") + StepName(step_) + " when the idle run ended");
        }
    }
}

// Keeps the first text only and does not add to the error count. Refused commands are noted here
// without breaking the session.
void LoadSession::NoteError(const std::string& text) {
    if (loop_.stats.firstError.empty()) loop_.stats.firstError = text;
}

void LoadSession::Fail(const std::string& reason) {
    // The shared count goes up before Finish is called, because Finish asks MayStartSession
    // whether to go on.
    ++loop_.stats.errors;
    ++loop_.shared.errors;
    NoteError(reason);
    if (inTransaction_) EndTransaction(false);
    broken_ = true;
    // The two flags tell how far the session got: never ready, waiting for its NOOP answer, or
    // ready with no NOOP pending. RunIdle's waits rely on these counters to account for sessions
    // that will not answer.
    if (plan_.idle) {
        if (!idleReady_)
            loop_.shared.Count(&SharedState::idleFailed);
        else if (noopPending_)
            loop_.shared.Count(&SharedState::noopFailed);
        else
            loop_.shared.Count(&SharedState::idleLost);
        idleReady_ = noopPending_ = false;
    }
    Finish();
}

void LoadSession::EndSession() {
    ++loop_.stats.sessions;
    loop_.stats.sessionMicros.push_back(MicrosBetween(sessionStart_, Clock::now()));
    Finish();
}

void LoadSession::Finish() {
    Close();
    if (!plan_.idle && loop_.shared.WorkLeft() && loop_.shared.MayStartSession()) {
        // A session waiting for its restart is not done, which keeps the loop running until it is
        // due.
        step_ = Step::kRestart;
        // Only a broken session waits for the reconnect delay; one that ended with QUIT starts
        // again without delay.
        loop_.ScheduleRestart(this, broken_ ? plan_.reconnectDelay : Clock::duration::zero());
        broken_ = false;
    } else {
        step_ = Step::kDone;
    }
}

void LoadSession::Close() {
    ssl_.reset();
    fd_.Reset();  // closing the socket also takes it out of the epoll set
    writable_ = false;
}

LoadLoop::LoadLoop(SharedState& s, int sessions)
    : shared(s), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN;
    // The null pointer marks the wake descriptor; socket events carry their session.
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event);
    for (int i = 0; i < sessions; ++i) sessions_.push_back(std::make_unique<LoadSession>(*this));
}

void LoadLoop::Run() {
    // At most kOpening sessions of a loop are opening at a time (the loops
    // together stay within a listen backlog of 128): thousands of
    // connects at once would overflow the server's accept queue, whose
    // dropped handshakes the server only retries for about a minute.
    constexpr size_t kOpening = 32;
    size_t started = 0;
    auto startMore = [&] {
        size_t opening = 0;
        for (size_t i = 0; i < started; ++i) opening += sessions_[i]->Opening();
        for (; started < sessions_.size() && opening < kOpening; ++started, ++opening)
            sessions_[started]->Start();
    };
    startMore();
    Clock::time_point lastCheck = Clock::now();
    epoll_event events[256];
    for (;;) {
        int timeoutMs = started < sessions_.size() ? 5 : 100;
        if (started < sessions_.size()) startMore();
        while (!restarts_.empty()) {
            Clock::time_point now = Clock::now();
            std::vector<Restart> waiting;
            std::vector<LoadSession*> due;
            for (const Restart& restart : restarts_) {
                if (restart.due <= now) {
                    due.push_back(restart.session);
                } else {
                    waiting.push_back(restart);
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(restart.due - now).count();
                    timeoutMs = std::min<int>(timeoutMs, static_cast<int>(left));
                }
            }
            restarts_.swap(waiting);
            // A session that fails at once schedules itself again: take it next round.
            for (LoadSession* session : due) session->Start();
            if (due.empty()) break;
        }
        if (started == sessions_.size() &&
            std::all_of(sessions_.begin(), sessions_.end(), [](auto& s) { return s->Done(); }))
            break;
        int ready = ::epoll_wait(epoll_.Get(), events, 256, timeoutMs);
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.ptr == nullptr) {
                uint64_t count;
                [[maybe_unused]] ssize_t ignored = ::read(wake_.Get(), &count, sizeof count);
                Phase phase = shared.phase.load();
                if (phase != phase_) {
                    phase_ = phase;
                    for (auto& session : sessions_) session->EnterPhase(phase);
                }
                continue;
            }
            static_cast<LoadSession*>(events[i].data.ptr)->OnEvent(events[i].events);
        }
        Clock::time_point now = Clock::now();
        if (now - lastCheck >= std::chrono::milliseconds(100)) {
            lastCheck = now;
            for (auto& session : sessions_) session->CheckTimeout(now);
        }
    }
}

// Starts the loops' threads, runs `control` on this thread, joins them.
template <typename Control>
LoadRunResult RunLoops(const LoadPlan& plan, const LoadRunOptions& options, Control control) {
    SharedState shared(plan, options);
    if (plan.starttls) {
        shared.tls.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(shared.tls.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(shared.tls.get(), SSL_VERIFY_NONE, nullptr);
    }
    int threads = std::clamp(options.threads, 1, std::max(1, options.connections));
    std::vector<std::unique_ptr<LoadLoop>> loops;
    for (int i = 0; i < threads; ++i)
        loops.push_back(std::make_unique<LoadLoop>(
            shared, options.connections / threads + (i < options.connections % threads ? 1 : 0)));
    LoadRunResult result;
    Clock::time_point start = Clock::now();
    {
        std::vector<std::jthread> running;
        for (auto& loop : loops) running.emplace_back([&loop] { loop->Run(); });
        control(shared, loops, result);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& loop : loops) result.stats.Merge(std::move(loop->stats));
    return result;
}

}  // namespace

void LoadStats::Merge(LoadStats&& other) {
    accepted += other.accepted;
    failed += other.failed;
    rcptRefused += other.rcptRefused;
    sessions += other.sessions;
    errors += other.errors;
    if (firstError.empty()) firstError = std::move(other.firstError);
    auto append = [](std::vector<uint32_t>& to, std::vector<uint32_t>& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    append(transactionMicros, other.transactionMicros);
    append(sessionMicros, other.sessionMicros);
    append(noopMicros, other.noopMicros);
    append(handshakeMicros, other.handshakeMicros);
    acceptedNumbers.insert(acceptedNumbers.end(), other.acceptedNumbers.begin(), other.acceptedNumbers.end());
}

// Needs no control: the sessions stop by themselves when the messages are used up or there are too
// many errors.
LoadRunResult SmtpLoadRunner::Run() {
    return RunLoops(plan_, options_, [](SharedState&, auto&, LoadRunResult&) {});
}

// Waits until the sessions are ready or have failed, holds them open, sends one round of NOOPs,
// calls whileOpen with the connections still there and then has them quit. When setupLimit passes
// first, it goes on with those that are ready.
LoadRunResult SmtpLoadRunner::RunIdle(std::chrono::milliseconds setupLimit, std::chrono::milliseconds hold,
                                      const std::function<void()>& whileOpen) {
    const int connections = options_.connections;
    // The extra second leaves the loops, which check time limits about every 100 ms, time to count
    // a missing answer as noopFailed before the wait gives up.
    const auto replyLimit = plan_.replyTimeout + std::chrono::seconds(1);
    return RunLoops(plan_, options_, [&](SharedState& shared, auto& loops, LoadRunResult& result) {
        auto enter = [&](Phase phase) {
            // Stored before the wake, so a loop that wakes up reads the new phase.
            shared.phase = phase;
            for (auto& loop : loops) loop->Wake();
        };
        std::unique_lock lock(shared.mutex);
        shared.changed.wait_for(lock, setupLimit,
                                [&] { return shared.idleReady + shared.idleFailed >= connections; });
        // Unlocked during the hold, or the loops would block in Count when a session becomes ready
        // or is lost.
        lock.unlock();
        std::this_thread::sleep_for(hold);
        lock.lock();
        result.idleHeld = shared.idleReady - shared.idleLost;
        // The mutex is held, so answers are counted only once wait_for releases it. A session that
        // becomes ready during the wait raises idleReady and sends its own NOOP.
        enter(Phase::kNoop);
        shared.changed.wait_for(lock, replyLimit, [&] {
            return shared.noopAnswered + shared.noopFailed + shared.idleLost >= shared.idleReady;
        });
        result.noopAnswered = shared.noopAnswered;
        lock.unlock();
        // Runs without the lock, so the loops can still count sessions that are lost meanwhile.
        whileOpen();
        enter(Phase::kQuit);
    });
}

}  // namespace tarvex::bench
