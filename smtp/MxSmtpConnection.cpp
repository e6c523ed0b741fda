// The SMTP connections: listener, server sessions, client sessions.
#include "smtp/MxSmtpConnection.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/MxEventNotifierCore.h"
#include "mail/MxMailEvents.h"
#include "smtp/Module_SmtpReceiver.h"
#include "smtp/Module_SmtpSender.h"

namespace {
constexpr const char* kService = "me";
}

int MxSmtpConnection::NextConnectionNumber() {
    static std::atomic<int> counter{0};
    return counter.fetch_add(1);
}

MxSmtpConnection::MxSmtpConnection(Module_SmtpReceiver& owner, CINetClass* table, int port)
    : CInetStream(table, nullptr, kService, port, false, 0, kControlIntervalMs),
      kind_(kListener),
      connectionNumber_(NextConnectionNumber()),
      owner_(owner),
      listener_(this) {
    owner_.LogTrace(2, "Server connection.");
}

MxSmtpConnection::MxSmtpConnection(ServerTag, MxSmtpConnection& listener, int socket, bool refuse)
    : CInetStream(listener.GetServiceTable(), &listener, kService, socket, false, kControlIntervalMs),
      kind_(kServer),
      connectionNumber_(NextConnectionNumber()),
      owner_(listener.owner_),
      listener_(&listener),
      refuse_(refuse) {
    {
        std::lock_guard hold(listener.listLock_);
        listener.servers_.insert(this);
    }
    owner_.AddStatistic("RemoteConnections", 1);
    owner_.AddStatistic("TotalRemoteConnections", 1);
    Trace(2, "Connection from remote.");
}

MxSmtpConnection::MxSmtpConnection(ClientTag, MxSmtpConnection& listener, const std::string& address,
                                   int port)
    : CInetStream(listener.GetServiceTable(), &listener, kService, address, port, false, kControlIntervalMs),
      kind_(kClient),
      connectionNumber_(NextConnectionNumber()),
      owner_(listener.owner_),
      listener_(&listener) {
    std::lock_guard hold(listener.listLock_);
    listener.clients_.insert(this);
}

MxSmtpConnection::~MxSmtpConnection() {
    if (kind_ == kListener) {
        Close();
        return;
    }
    Remove();
    if (kind_ == kServer) owner_.AddStatistic("RemoteConnections", -1);
    if (kind_ == kClient) owner_.AddStatistic("LocalConnections", -1);
    Trace(2, "Connection terminated.");
}

void MxSmtpConnection::Remove() {
    if (kind_ == kListener || !listener_) return;
    std::lock_guard hold(listener_->listLock_);
    listener_->servers_.erase(this);
    listener_->clients_.erase(this);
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
    return false;
}

void MxSmtpConnection::StopAll() {
    shuttingDown_.store(true);
    RequestStop();
    owner_.LogTrace(2, "Waiting for SMTP remote nodes to terminate.");
    while (GetServerCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    owner_.LogTrace(2, "Waiting for SMTP local nodes to terminate.");
    while (GetClientCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    owner_.LogTrace(2, "All SMTP nodes terminated.");
}

bool MxSmtpConnection::OnAccept(int socket, const sockaddr_in& peer, int reserved) {
    if (IsShuttingDown()) return false;
    const int limit = owner_.GetSettings().maxSessions;
    const bool refuse = limit > 0 && GetServerCount() >= static_cast<size_t>(limit);
    auto* session = new MxSmtpConnection(ServerTag{}, *this, socket, refuse);
    session->SetRingSizes(kRingSize, kRingSize);
    if (!session->StartStream(kControlIntervalMs)) {
        delete session;
        return false;
    }
    return true;
}

bool MxSmtpConnection::OnClose(void* context) {
    // The module owns the listener; the sessions own themselves.
    if (kind_ == kListener) return true;
    return CInetStream::OnClose(context);
}

void MxSmtpConnection::OnDisconnect(void* context) {
    Remove();
    if (kind_ == kClient && clientDriver_) clientDriver_->OnClosed();
    if (kind_ == kClient && !clientDriver_ && job_ && !IsShuttingDown()) {
        // The connection never came up.
        client_ = std::make_unique<tarvex::SmtpClientSession>(*job_, owner_.GetPresentedHostName(""),
                                                              connectionNumber_,
                                                              static_cast<tarvex::SmtpClientLog&>(*this));
        client_->OnClosed();
        client_->PlaceRecipients();
        ReportJob(*client_);
    }
}

bool MxSmtpConnection::OnConnect(int error) {
    return true;
}

bool MxSmtpConnection::OnData(void* context) {
    if (kind_ == kServer) return OnServerData();
    if (kind_ == kClient) return OnClientData();
    return true;
}

bool MxSmtpConnection::OnServerData() {
    if (!server_) {
        KvString peer, local;
        GetPeerAddress(peer);
        GetLocalAddress(local);
        if (refuse_) {
            WriteString(
                tarvex::SmtpReplyText(tarvex::kReplyTooManySessions, owner_.GetPresentedHostName(local)),
                true);
            CInetStream::Hangup(false, 10, true);
            return true;
        }
        server_ = std::make_unique<tarvex::SmtpServerSession>(owner_, owner_.GetSessionSettings(),
                                                              connectionNumber_, peer, local);
        const auto& s = owner_.GetSettings();
        serverDriver_ = std::make_unique<tarvex::SmtpServerDriver>(
            *server_, static_cast<tarvex::SmtpLineStream&>(*this),
            tarvex::SmtpServerDriver::Options{static_cast<uint32_t>(s.idleTimeoutSeconds) * 1000,
                                              static_cast<uint32_t>(s.dataLinePauseMs)});
    }
    const auto stopping = [this] { return IsShuttingDown() || IsStopRequested(); };
    if (serverDriver_->Pump(stopping()) && stopping()) serverDriver_->Pump(true);
    return true;
}

bool MxSmtpConnection::OnClientData() {
    if (!client_) {
        KvString peer, local;
        GetPeerAddress(peer);
        GetLocalAddress(local);
        const auto& s = owner_.GetSettings();
        client_ = std::make_unique<tarvex::SmtpClientSession>(*job_, owner_.GetPresentedHostName(local),
                                                              connectionNumber_,
                                                              static_cast<tarvex::SmtpClientLog&>(*this));
        client_->SetReplyTimeouts(static_cast<uint32_t>(s.replyTimeoutSeconds) * 1000,
                                  static_cast<uint32_t>(s.dataEndTimeoutSeconds) * 1000);
        client_->OnConnected(peer);
        clientDriver_ = std::make_unique<tarvex::SmtpClientDriver>(
            *client_, static_cast<tarvex::SmtpLineStream&>(*this),
            static_cast<uint32_t>(s.senderDataLinePauseMs),
            [this](tarvex::SmtpClientSession& session) { ReportJob(session); });
    }
    const auto stopping = [this] { return IsShuttingDown() || IsStopRequested(); };
    if (clientDriver_->Pump(stopping()) && stopping()) clientDriver_->Pump(true);
    return true;
}

void MxSmtpConnection::ReportJob(tarvex::SmtpClientSession& session) {
    if (!job_) return;
    if (session.IsSent()) owner_.AddStatistic("SentMessages", 1);
    auto* sender = dynamic_cast<Module_SmtpSender*>(job_->senderModule);
    if (!sender) return;
    sender->ReportJobResult(session.IsSent(), std::move(job_), session.IsFatal(), session.IsTemporary(),
                            session.GetTranscript(), session.GetErrorText(),
                            fmt::format("{:04x}: ", connectionNumber_), nodeName_, nodeAddress_);
}

bool MxSmtpConnection::OpenClientSession(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job,
                                         int port, std::string& error) {
    if (IsShuttingDown()) {
        error = "498 Local server shutting down.";
        return false;
    }
    const size_t open = entry.find('(');
    std::string address = entry.substr(0, open);
    std::string name;
    if (open != std::string::npos) name = entry.substr(open + 1, entry.find(')', open) - open - 1);
    auto* session = new MxSmtpConnection(ClientTag{}, *this, address, port);
    session->nodeName_ = name;
    session->nodeAddress_ = address;
    session->job_ = std::move(job);
    session->Trace(2, "Connection to remote node " + name + "[" + address + "] initiated.");
    owner_.AddStatistic("LocalConnections", 1);
    owner_.AddStatistic("TotalLocalConnections", 1);
    session->SetRingSizes(kRingSize, kRingSize);
    if (!session->StartStream(kControlIntervalMs)) {
        KvString text;
        session->TakeLastError(text);
        error = "496 Cannot connect local node to remote server: " + text;
        job = std::move(session->job_);
        delete session;
        return false;
    }
    return true;
}

MxSmtpConnection::Read MxSmtpConnection::ReadLine(std::string& line, tarvex::SmtpLineEnd& end,
                                                  uint32_t timeoutMs) {
    KvString text;
    bool closed = false;
    if (CInetStream::ReadLine(text, closed, -1, -1, static_cast<int>(timeoutMs))) {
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
            return closed ? Read::Closed : Read::NoLine;
    }
}

bool MxSmtpConnection::Write(std::string_view bytes) {
    return WriteString(bytes, false);
}

void MxSmtpConnection::Hangup() {
    CInetStream::Hangup(false, 10, true);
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

void MxSmtpConnection::Trace(int level, std::string_view text) {
    if (WillLog(MxLogClass::Trace, level))
        Log(MxLogClass::Trace, level, fmt::format("{:04x}: {}", connectionNumber_, text));
}
