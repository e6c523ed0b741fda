// The SMTP connections: listener, server sessions, client sessions.
#include "smtp/MxSmtpConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/MxEventNotifierCore.h"
#include "mail/MxMailEvents.h"
#include "smtp/Module_SmtpReceiver.h"
#include "smtp/Module_SmtpSender.h"
#include "tls/TlsStreamLayer.h"

namespace {
constexpr const char* kService = "me";

// The server's log, for the batches of a session's passes; null before the
// core exists.
MxLog* ServerLog() {
    auto* core = MxEventNotifierCore::GetInstance();
    return core ? &core->GetLog() : nullptr;
}
}  // namespace

int MxSmtpConnection::NextConnectionNumber() {
    static std::atomic<int> counter{0};
    return counter.fetch_add(1);
}

MxSmtpConnection::MxSmtpConnection(Module_SmtpReceiver& owner, CINetClass* table, int port, int role)
    : CInetStream(table, nullptr, kService, port, false, 0, kControlIntervalMs),
      kind_(kListener),
      role_(role),
      connectionNumber_(NextConnectionNumber()),
      owner_(owner),
      listener_(this) {
    owner_.LogTrace(2, "Server connection.");
}

MxSmtpConnection::MxSmtpConnection(ServerTag, MxSmtpConnection& listener, int socket)
    : CInetStream(listener.GetServiceTable(), &listener, kService, socket, false, kControlIntervalMs),
      kind_(kServer),
      role_(listener.role_),
      connectionNumber_(NextConnectionNumber()),
      owner_(listener.owner_),
      listener_(&listener) {}

MxSmtpConnection::MxSmtpConnection(ClientTag, MxSmtpConnection& listener, const std::string& address,
                                   int port)
    : CInetStream(listener.GetServiceTable(), &listener, kService, address, port, false, kControlIntervalMs),
      kind_(kClient),
      role_(listener.role_),
      connectionNumber_(NextConnectionNumber()),
      owner_(listener.owner_),
      listener_(&listener) {}

MxSmtpConnection::~MxSmtpConnection() {
    if (kind_ == kListener) {
        Close();
        return;
    }
    // Out of the sender's pool before anything goes.
    if (kind_ == kClient) LeavePool();
    // The protocol first: an unfinished message takes its file along, and
    // a job still attached is deleted unanswered.
    serverDriver_.reset();
    server_.reset();
    clientDriver_.reset();
    client_.reset();
    job_.reset();
    if (admitted_) {
        owner_.AddStatistic(kind_ == kServer ? "RemoteConnections" : "LocalConnections", -1);
        SmtpLogTrace(2, "Connection terminated.");
    }
    // Last: the orderly stop waits for the lists to empty, and the module
    // may be gone right after.
    Remove();
}

size_t MxSmtpConnection::CountServersFrom(const std::string& clientAddress) const {
    return static_cast<size_t>(
        std::count_if(servers_.begin(), servers_.end(), [&](const MxSmtpConnection* other) {
            return !other->refuse_ && other->clientAddress_ == clientAddress;
        }));
}

std::pair<size_t, size_t> MxSmtpConnection::CountServers(const std::string& clientAddress) {
    std::lock_guard hold(listLock_);
    return {servers_.size(), CountServersFrom(clientAddress)};
}

bool MxSmtpConnection::Admit(MxSmtpConnection& session) {
    const bool server = session.kind_ == kServer;
    // The limits hold for the sessions of every port together; the other
    // listeners are counted first, each under its own lock only.
    const auto [elsewhere, sameElsewhere] =
        server ? owner_.CountOtherServers(*this, session.clientAddress_) : std::pair<size_t, size_t>{};
    {
        std::lock_guard hold(listLock_);
        if (shuttingDown_.load()) return false;
        if (server) {
            const auto& s = owner_.GetSettings();
            if (s.maxSessions > 0 && servers_.size() + elsewhere >= static_cast<size_t>(s.maxSessions))
                session.refuse_ = tarvex::kReplyTooManySessions;
            if (!session.refuse_ && s.maxSessionsPerAddress > 0 && !session.trusted_) {
                if (CountServersFrom(session.clientAddress_) + sameElsewhere >=
                    static_cast<size_t>(s.maxSessionsPerAddress))
                    session.refuse_ = tarvex::kReplyAddressLimit;
            }
            servers_.insert(&session);
        } else {
            clients_.insert(&session);
        }
    }
    session.admitted_ = true;
    owner_.AddStatistic(server ? "RemoteConnections" : "LocalConnections", 1);
    owner_.AddStatistic(server ? "TotalRemoteConnections" : "TotalLocalConnections", 1);
    if (server) session.SmtpLogTrace(2, "Connection from remote.");
    return true;
}

void MxSmtpConnection::Remove() {
    if (kind_ == kListener || !listener_) return;
    // Notified with the lock held: once it is released the stop may find
    // the lists empty and free the listener, so nothing of it may be
    // touched after.
    std::lock_guard hold(listener_->listLock_);
    listener_->servers_.erase(this);
    listener_->clients_.erase(this);
    listener_->listChanged_.notify_all();
}

bool MxSmtpConnection::IsShuttingDown() const {
    return listener_->shuttingDown_.load();
}

size_t MxSmtpConnection::GetServerCount() {
    std::lock_guard hold(listLock_);
    return servers_.size();
}

size_t MxSmtpConnection::GetClientCount() {
    std::lock_guard hold(listLock_);
    return clients_.size();
}

bool MxSmtpConnection::StartListening(std::string& error) {
    SetRingSizes(kRingSize, kRingSize);
    if (StartStream(kControlIntervalMs)) return true;
    KvString text;
    TakeLastError(text);
    error = text;
    if (GetLastErrorCode() > 0 && GetLastErrorCode() < 10000)
        error += fmt::format(" ({})", std::strerror(GetLastErrorCode()));
    return false;
}

void MxSmtpConnection::StopAll() {
    {
        // From here on Admit lets no session in: the lists hold every
        // session that may still touch this listener.
        std::lock_guard hold(listLock_);
        shuttingDown_.store(true);
    }
    listChanged_.notify_all();  // a session pausing before a reply
    // No more connections; returns once an OnAccept that runs has returned.
    Close();
    // Wakes every session blocked in a read or a write; each answers 421
    // (server) or leaves its job unanswered (client) and hangs up.
    RequestStop();
    owner_.LogTrace(2, "Waiting for SMTP remote nodes to terminate.");
    std::unique_lock hold(listLock_);
    listChanged_.wait(hold, [this] { return servers_.empty(); });
    hold.unlock();
    owner_.LogTrace(2, "Waiting for SMTP local nodes to terminate.");
    hold.lock();
    // A connect still under way waits for nothing but its time limit.
    for (MxSmtpConnection* client : clients_)
        if (!client->connected_.load()) client->CInetStream::Hangup(true, 0, true);
    listChanged_.wait(hold, [this] { return clients_.empty(); });
    hold.unlock();
    owner_.LogTrace(2, "All SMTP nodes terminated.");
}

bool MxSmtpConnection::OnAccept(int socket, const sockaddr_in& peer, int reserved) {
    // An exception here would end the listening node; it ends this
    // connection only.
    try {
        auto session = std::unique_ptr<MxSmtpConnection>(new MxSmtpConnection(ServerTag{}, *this, socket));
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        session->clientAddress_ = address;
        session->trusted_ =
            owner_.GetSettings().maxSessionsPerAddress > 0 && owner_.IsLocalAddress(session->clientAddress_);
        // During the stop the connection is closed unanswered.
        if (!Admit(*session)) return false;
        if (!session->StartStream(kControlIntervalMs)) return false;
        session.release();  // it deletes itself when its node closes
        return true;
    } catch (...) {
        owner_.LogError(0, "Unable to create a session for a new connection.");
        return false;
    }
}

bool MxSmtpConnection::OnClose(void* context) {
    // The module owns the listener; the sessions own themselves.
    if (kind_ == kListener) return true;
    // The session's last lines (its end, "Connection terminated.") in one write.
    MxLog::Batch batch(ServerLog());
    return CInetStream::OnClose(context);
}

void MxSmtpConnection::OnDisconnect(void* context) {
    if (kind_ == kClient) LeavePool();
    // During the stop a job that is not finished is not answered.
    if (kind_ != kClient || !job_ || IsShuttingDown()) return;
    if (clientDriver_) {
        clientDriver_->OnClosed();
        return;
    }
    // The connection never came up (refused, unreachable, out of time).
    client_ =
        std::make_unique<tarvex::SmtpClientSession>(*job_, owner_.GetPresentedHostName(""), connectionNumber_,
                                                    static_cast<tarvex::SmtpClientLog&>(*this));
    client_->OnClosed();
    client_->PlaceRecipients();
    ReportJob(*client_);
}

bool MxSmtpConnection::OnData(void* context) {
    // What a pass logs goes out in one write: before the pass waits for the
    // peer (ReadSmtpLine), and at its end.
    MxLog::Batch batch(kind_ == kListener ? nullptr : ServerLog());
    if (kind_ == kServer) OnServerData();
    if (kind_ == kClient) OnClientData();
    return true;
}

void MxSmtpConnection::OnServerData() {
    if (refuse_) {
        // Over a session limit: one reply, then the connection closes.
        if (refused_) return;
        refused_ = true;
        KvString local;
        GetLocalAddress(local);
        Log(MxLogClass::Warning, 1,
            refuse_ == tarvex::kReplyTooManySessions
                ? fmt::format("{:04x}: Too many sessions, connection refused.", connectionNumber_)
                : fmt::format("{:04x}: Too many sessions from {}, connection refused.", connectionNumber_,
                              clientAddress_));
        const std::string reply = tarvex::SmtpReplyText(refuse_, owner_.GetPresentedHostName(local), {},
                                                        owner_.GetSettings().esmtpExtensions);
        if (WriteString(reply, true)) SmtpLogTrace(5, "Out: " + reply);
        CInetStream::Hangup(false, 10, true);
        return;
    }
    if (!server_) {
        KvString peer, local;
        GetPeerAddress(peer);
        GetLocalAddress(local);
        const auto& s = owner_.GetSettings();
        SetIdleTimeout(s.idleTimeoutSeconds + kIdleMarginSeconds);
        const auto port = static_cast<Module_SmtpReceiver::Port>(role_);
        server_ = std::make_unique<tarvex::SmtpServerSession>(owner_, owner_.GetSessionSettings(port),
                                                              connectionNumber_, peer, local);
        serverDriver_ = std::make_unique<tarvex::SmtpServerDriver>(
            *server_, static_cast<tarvex::SmtpLineStream&>(*this),
            tarvex::SmtpServerDriver::Options{static_cast<uint32_t>(s.idleTimeoutSeconds) * 1000,
                                              static_cast<uint32_t>(s.dataLinePauseMs)},
            [this] { return Stopping(); });
        if (port == Module_SmtpReceiver::Port::kSmtps && !StartImplicitTls()) return;
    }
    // Runs the session until it ends or has to wait for the peer.
    serverDriver_->Pump(false);
}

void MxSmtpConnection::OnClientData() {
    connected_.store(true);
    if (!clientDriver_) {
        if (!job_ || Stopping()) {
            CInetStream::Hangup(false, 10, true);
            return;
        }
        KvString peer, local;
        GetPeerAddress(peer);
        GetLocalAddress(local);
        const auto& s = owner_.GetSettings();
        SetIdleTimeout(std::max(s.replyTimeoutSeconds, s.dataEndTimeoutSeconds) + kIdleMarginSeconds);
        client_ = std::make_unique<tarvex::SmtpClientSession>(*job_, owner_.GetPresentedHostName(local),
                                                              connectionNumber_,
                                                              static_cast<tarvex::SmtpClientLog&>(*this));
        client_->SetReplyTimeouts(static_cast<uint32_t>(s.replyTimeoutSeconds) * 1000,
                                  static_cast<uint32_t>(s.dataEndTimeoutSeconds) * 1000);
        client_->SetMailParameters(s.esmtpExtensions);
        client_->OnConnected(peer);
        if (auto* sender = dynamic_cast<Module_SmtpSender*>(job_->senderModule)) {
            security_ = sender->SecurityFor(*job_, nodeAddress_, nodeName_);
            client_->SetSecurity(security_);
        }
        if (security_.implicitTls) {
            // Port 465 (RFC 8314): TLS before the greeting.
            std::string description, error;
            if (StartTls(description, error))
                client_->OnTlsStarted(description, IsTlsVerified());
            else
                client_->OnTlsFailed(error);
        }
        clientDriver_ = std::make_unique<tarvex::SmtpClientDriver>(
            *client_, static_cast<tarvex::SmtpLineStream&>(*this),
            static_cast<uint32_t>(s.senderDataLinePauseMs),
            [this](tarvex::SmtpClientSession& session) { ReportJob(session); }, [this] { return Stopping(); },
            static_cast<tarvex::SmtpClientReuse*>(this));
    }
    clientDriver_->Pump(false);
}

void MxSmtpConnection::ReportJob(tarvex::SmtpClientSession& session) {
    if (!job_) return;
    {
        std::lock_guard hold(reuseLock_);
        acceptsSuccessor_ = false;
    }
    auto* sender = dynamic_cast<Module_SmtpSender*>(job_->senderModule);
    if (sender && session.LostBeforeReply() && !Stopping()) {
        // The host gave up the connection while it waited: the job was not
        // begun, and goes to a new connection to the same host.
        SmtpLogTrace(2, "Connection closed by remote before the next message; it goes to a new connection.");
        sender->DispatchFresh(std::move(job_), entry_);
        return;
    }
    if (sender && session.WantsPlainRetry() && !Stopping()) {
        SmtpLogTrace(2,
                     "The TLS handshake failed; the message goes to " + nodeAddress_ + " again without TLS.");
        sender->RetryWithoutTls(std::move(job_), entry_, nodeAddress_);
        return;
    }
    if (session.IsSent()) owner_.AddStatistic("SentMessages", 1);
    if (!sender) return;
    sender->ReportJobResult(session.IsSent(), std::move(job_), session.IsFatal(), session.IsTemporary(),
                            session.GetTranscript(), session.GetErrorText(),
                            fmt::format("{:04x}: ", connectionNumber_), nodeName_, nodeAddress_);
}

bool MxSmtpConnection::OpenClientSession(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job,
                                         int port, std::string& error) {
    const size_t open = entry.find('(');
    const std::string address = entry.substr(0, open);
    std::string name;
    if (open != std::string::npos) name = entry.substr(open + 1, entry.find(')', open) - open - 1);
    auto* session = new MxSmtpConnection(ClientTag{}, *this, address, port);
    if (!Admit(*session)) {
        delete session;
        error = "498 Local server shutting down.";
        return false;
    }
    session->entry_ = entry;
    session->nodeName_ = name;
    session->nodeAddress_ = address;
    session->job_ = std::move(job);
    if (auto* sender = dynamic_cast<Module_SmtpSender*>(session->job_->senderModule);
        sender && !session->job_->isCommand) {
        // From now on the next message for the entry may be handed to it.
        session->pool_ = sender;
        session->acceptsSuccessor_ = true;
        sender->GetPool().AddBusy(entry, *session);
    }
    session->SmtpLogTrace(2, "Connection to remote node " + name + "[" + address + "] initiated.");
    session->SetRingSizes(kRingSize, kRingSize);
    // From here on the session may run, and end, in its own thread.
    if (!session->StartStream(kControlIntervalMs)) {
        KvString text;
        session->TakeLastError(text);
        error = "496 Cannot connect local node to remote server: " + text;
        job = std::move(session->job_);
        delete session;
        return false;
    }
    // A stop that began meanwhile may have passed this session by before it
    // had a node: its connect must not hold the stop for its time limit.
    std::lock_guard hold(listLock_);
    if (shuttingDown_.load() && clients_.count(session) && !session->connected_.load())
        session->CInetStream::Hangup(true, 0, true);
    return true;
}

bool MxSmtpConnection::TakeJob(std::unique_ptr<MxEvent_SendMessage>& job) {
    {
        std::lock_guard hold(reuseLock_);
        if (!waiting_ || handedJob_) return false;
        waiting_ = false;
        handedJob_ = std::move(job);
    }
    Redeliver();
    return true;
}

void MxSmtpConnection::Release() {
    {
        std::lock_guard hold(reuseLock_);
        if (!waiting_) return;
        waiting_ = false;
        quit_ = true;
    }
    Redeliver();
}

bool MxSmtpConnection::TakeSuccessor(std::unique_ptr<MxEvent_SendMessage>& job, int messagesPerConnection) {
    {
        std::lock_guard hold(reuseLock_);
        if (!acceptsSuccessor_ || successor_ || waiting_ || carried_ >= messagesPerConnection) return false;
        successor_ = std::move(job);
    }
    // The connection's thread is to see it before the final "." goes.
    Redeliver();
    return true;
}

MxEvent_SendMessage* MxSmtpConnection::PeekSuccessor() {
    std::lock_guard hold(reuseLock_);
    return successor_.get();
}

bool MxSmtpConnection::KeepOpen() {
    auto* sender = job_ ? dynamic_cast<Module_SmtpSender*>(job_->senderModule) : nullptr;
    if (!sender || Stopping()) return false;
    {
        std::lock_guard hold(reuseLock_);
        acceptsSuccessor_ = false;
        pool_ = sender;
        // The successor is the next job, without a wait in the pool.
        if (successor_) {
            handedJob_ = std::move(successor_);
            return true;
        }
        waiting_ = true;
        quit_ = false;
    }
    if (sender->OfferConnection(entry_, *this, carried_)) return true;
    std::lock_guard hold(reuseLock_);
    waiting_ = false;
    return false;
}

tarvex::SmtpClientReuse::Next MxSmtpConnection::TakeNext(MxEvent_SendMessage*& job) {
    {
        std::lock_guard hold(reuseLock_);
        if (!handedJob_) return quit_ ? Next::Quit : Next::Wait;
        job_ = std::move(handedJob_);
        ++carried_;
        acceptsSuccessor_ = true;
    }
    // A job that waited for a connection to the entry follows this one.
    if (std::unique_ptr<MxEvent_SendMessage> parked = pool_ ? pool_->GetPool().TakeParked(entry_) : nullptr) {
        tarvex::SmtpSessionPool& pool = pool_->GetPool();
        if (!TakeSuccessor(parked, pool.GetLimits().messagesPerConnection) && !pool.Place(entry_, parked))
            pool_->DispatchFresh(std::move(parked), entry_);
    }
    job = job_.get();
    SmtpLogTrace(2,
                 "Connection to remote node " + nodeName_ + "[" + nodeAddress_ + "] takes the next message.");
    return Next::Job;
}

void MxSmtpConnection::Abandon() {
    LeavePool();
}

void MxSmtpConnection::LeavePool() {
    std::unique_ptr<MxEvent_SendMessage> handed, successor;
    Module_SmtpSender* pool = nullptr;
    {
        std::lock_guard hold(reuseLock_);
        waiting_ = false;
        acceptsSuccessor_ = false;
        handed = std::move(handedJob_);
        successor = std::move(successor_);
        pool = pool_;
    }
    if (!pool) return;
    pool->WithdrawConnection(*this, entry_);
    if (IsShuttingDown()) return;
    if (handed) pool->DispatchFresh(std::move(handed), entry_);
    if (successor) pool->DispatchFresh(std::move(successor), entry_);
}

MxSmtpConnection::Read MxSmtpConnection::ReadLine(std::string& line, tarvex::SmtpLineEnd& end,
                                                  uint32_t timeoutMs) {
    return ReadSmtpLine(line, end, -1, timeoutMs);
}

MxSmtpConnection::Read MxSmtpConnection::PollLine(std::string& line, tarvex::SmtpLineEnd& end) {
    return ReadSmtpLine(line, end, 0, 0);
}

MxSmtpConnection::Read MxSmtpConnection::ReadSmtpLine(std::string& line, tarvex::SmtpLineEnd& end, int waitMs,
                                                      uint32_t timeoutMs) {
    KvString text;
    bool closed = false;
    bool got = CInetStream::ReadLine(text, closed, -1, 0, 0);
    if (!got && waitMs != 0 && GetLastReadStatus() == ReadStatus::kNoLine) {
        // Nothing more has come: all goes out before it waits for the peer.
        FlushBeforeWait();
        got = CInetStream::ReadLine(text, closed, -1, waitMs, static_cast<int>(timeoutMs));
    }
    if (got) {
        const LineInfo& info = GetLastLineInfo();
        end = info.tooLong                  ? tarvex::SmtpLineEnd::TooLong
              : info.end == kNetLineEndCrLf ? tarvex::SmtpLineEnd::CrLf
                                            : tarvex::SmtpLineEnd::Lf;
        line = std::move(text);
        return Read::Line;
    }
    switch (GetLastReadStatus()) {
        case ReadStatus::kClosed:
            return Read::Closed;
        case ReadStatus::kTimedOut:
            return Read::Timeout;
        default:
            // The stop: the drivers' probe sees it.
            return closed ? Read::Closed : Read::NoLine;
    }
}

void MxSmtpConnection::FlushBeforeWait() {
    Flush();
    MxLog::Batch::Flush();
}

bool MxSmtpConnection::WriteSmtpData(std::string_view bytes) {
    // A server's replies wait in the send ring while it reads on (RFC 2920
    // section 3: the replies to a group of pipelined commands go out
    // together); they go when it waits for the client, pauses, starts TLS,
    // ends its pass or hangs up.
    return WriteString(bytes, false, kind_ != kServer);
}

void MxSmtpConnection::Hangup() {
    CInetStream::Hangup(false, 10, true);
}

void MxSmtpConnection::DiscardReceived() {
    CInetStream::DiscardReceived();
}

bool MxSmtpConnection::StartTls(std::string& description, std::string& error) {
    // The handshake waits for the peer, which waits for the reply.
    FlushBeforeWait();
    std::unique_ptr<tarvex::TlsStreamLayer> layer;
    const auto& s = owner_.GetSettings();
    if (kind_ == kServer) layer = tarvex::TlsStreamLayer::ForServer(owner_.GetTlsContext());
    if (kind_ == kClient)
        layer = tarvex::TlsStreamLayer::ForClient(
            security_.context, security_.serverName,
            security_.policy == tarvex::SmtpClientSecurity::Policy::kVerify);
    if (!layer) {
        error = "no TLS session could be made";
        return false;
    }
    // A stalled handshake costs what an idle session (a reply's wait) does.
    const int limitSeconds = kind_ == kServer ? s.idleTimeoutSeconds : s.replyTimeoutSeconds;
    if (!StartLayer(std::move(layer), limitSeconds * 1000, error)) return false;
    description = GetLayer()->Describe();
    return true;
}

bool MxSmtpConnection::StartImplicitTls() {
    std::string description, error;
    if (StartTls(description, error)) {
        server_->OnTlsStarted(std::move(description));
        return true;
    }
    server_->OnTlsFailed(error);
    server_->SetClosed();
    CInetStream::Hangup(true, 0, true);
    return false;
}

bool MxSmtpConnection::IsTlsVerified() const {
    return GetLayer() && GetLayer()->IsPeerVerified();
}

void MxSmtpConnection::Pause(uint32_t ms) {
    FlushBeforeWait();
    // This session's own thread waits; the stop ends the wait.
    std::unique_lock hold(listener_->listLock_);
    listener_->listChanged_.wait_for(hold, std::chrono::milliseconds(ms),
                                     [this] { return listener_->shuttingDown_.load(); });
}

bool MxSmtpConnection::WillLog(MxLogClass logClass, int level) {
    auto* core = MxEventNotifierCore::GetInstance();
    return core &&
           core->GetLog().WillWrite(logClass, level, kind_ == kClient ? "SmtpSender" : owner_.GetName());
}

void MxSmtpConnection::Log(MxLogClass logClass, int level, std::string_view text) {
    if (auto* core = MxEventNotifierCore::GetInstance())
        core->LogSafely(logClass, level, kind_ == kClient ? "SmtpSender" : owner_.GetName(), text);
}

void MxSmtpConnection::SmtpLogTrace(int level, std::string_view text) {
    if (WillLog(MxLogClass::Trace, level))
        Log(MxLogClass::Trace, level, fmt::format("{:04x}: {}", connectionNumber_, text));
}
