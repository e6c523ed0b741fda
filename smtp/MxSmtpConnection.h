// The SMTP connections of the server on the network streams: the listening
// object (kind 0), which accepts server sessions and opens client sessions
// and keeps both lists; server sessions (kind 1) on accepted connections;
// client sessions (kind 2) that carry send jobs to one remote host, one
// after the other when the sender hands it the next before its short wait is
// over.  Each session runs its protocol (SmtpServerSession,
// SmtpClientSession) through a driver in its node's data thread.
// Everything read is remote input; the protocol classes check it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/CInetStream.h"
#include "smtp/SmtpClientSession.h"
#include "smtp/SmtpLineStream.h"
#include "smtp/SmtpServerSession.h"
#include "smtp/SmtpSessionDriver.h"
#include "smtp/SmtpSessionPool.h"

class Module_SmtpReceiver;
class Module_SmtpSender;
class MxEvent_SendMessage;

class MxSmtpConnection : public CInetStream,
                         private tarvex::SmtpLineStream,
                         private tarvex::SmtpClientLog,
                         private tarvex::SmtpReusableConnection,
                         private tarvex::SmtpClientReuse {
  public:
    enum Kind { kListener = 0, kServer = 1, kClient = 2 };
    static constexpr int kRingSize = 32768;
    static constexpr int kControlIntervalMs = 50;
    // Beyond the sessions' own time limits, the engine closes a connection
    // on which no byte moved for this long more: a peer that stops reading
    // cannot hold a session in a write for ever.
    static constexpr int kIdleMarginSeconds = 30;

    // The listening object on `port` of the service "me" (-2: any free
    // port); its sessions serve the port's role (Module_SmtpReceiver::Port).
    MxSmtpConnection(Module_SmtpReceiver& owner, CINetClass* table, int port, int role = 0);
    ~MxSmtpConnection() override;

    // Listener: opens the port; false with the reason.
    bool StartListening(std::string& error);
    // Listener: no new sessions; every session leaves through its stop
    // state; returns when both lists are empty.
    void StopAll();
    // Listener: a client session for one destination entry.  True: the
    // session owns the job.  False: `error` says why, the job is the caller's.
    bool OpenClientSession(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job, int port,
                           std::string& error);
    bool IsShuttingDown() const;
    size_t GetServerCount();
    // Listener: its server sessions in all, and those from `clientAddress`
    // that are not refused.
    std::pair<size_t, size_t> CountServers(const std::string& clientAddress);
    size_t GetClientCount();
    int GetBoundPort() const { return CInetStream::GetBoundPort(); }

  protected:
    bool OnAccept(int socket, const sockaddr_in& peer, int reserved) override;
    bool OnClose(void* context) override;
    void OnDisconnect(void* context) override;
    bool OnData(void* context) override;

  private:
    struct ServerTag {};
    struct ClientTag {};
    MxSmtpConnection(ServerTag, MxSmtpConnection& listener, int socket);
    MxSmtpConnection(ClientTag, MxSmtpConnection& listener, const std::string& address, int port);

    // Listener: enters a new session in its list unless the stop has begun
    // (decided under the list lock, so the stop waits for every session it
    // let in) and counts it; false: the caller deletes the session.
    bool Admit(MxSmtpConnection& session);
    void Remove();
    void OnServerData();
    void OnClientData();
    void ReportJob(tarvex::SmtpClientSession& session);
    bool Stopping() const { return IsShuttingDown() || IsStopRequested(); }

    // SmtpLineStream over the stream.
    Read ReadLine(std::string& line, tarvex::SmtpLineEnd& end, uint32_t timeoutMs) override;
    Read PollLine(std::string& line, tarvex::SmtpLineEnd& end) override;
    Read ReadSmtpLine(std::string& line, tarvex::SmtpLineEnd& end, int waitMs, uint32_t timeoutMs);
    // Before a wait for the peer: the replies held in the send ring go out,
    // then the lines this pass logged (MxLog::Batch).
    void FlushBeforeWait();
    // A client session between two jobs: SmtpReusableConnection (the
    // sender's thread, its pool locked) and SmtpClientReuse (this thread).
    bool TakeJob(std::unique_ptr<MxEvent_SendMessage>& job) override;
    void Release() override;
    bool TakeSuccessor(std::unique_ptr<MxEvent_SendMessage>& job, int messagesPerConnection) override;
    MxEvent_SendMessage* PeekSuccessor() override;
    bool KeepOpen() override;
    Next TakeNext(MxEvent_SendMessage*& job) override;
    void Abandon() override;
    // Out of the sender's pool; a job handed over meanwhile goes to a new
    // connection (or, while the server stops, unanswered).
    void LeavePool();
    bool WriteSmtpData(std::string_view bytes) override;
    void Hangup() override;
    void DiscardReceived() override;
    bool StartTls(std::string& description, std::string& error) override;
    void Pause(uint32_t ms) override;
    bool IsTlsVerified() const override;
    // Server session on the implicit TLS port: the handshake before the
    // greeting; false when it failed (logged, the connection is closing).
    bool StartImplicitTls();
    // SmtpClientLog: the sender's module name.
    bool WillLog(MxLogClass logClass, int level) override;
    void Log(MxLogClass logClass, int level, std::string_view text) override;
    // A line of this connection's own, with its number in front.
    void SmtpLogTrace(int level, std::string_view text);

    static int NextConnectionNumber();
    // Listener, under `listLock_`: its server sessions from `clientAddress`
    // that are not refused.
    size_t CountServersFrom(const std::string& clientAddress) const;

    const Kind kind_;
    const int role_;  // Module_SmtpReceiver::Port of the listener
    const int connectionNumber_;
    Module_SmtpReceiver& owner_;
    MxSmtpConnection* listener_;
    // Listener: the sessions and the shut-down flag.
    std::mutex listLock_;
    std::condition_variable listChanged_;
    std::set<MxSmtpConnection*> servers_;
    std::set<MxSmtpConnection*> clients_;
    std::atomic<bool> shuttingDown_{false};
    bool admitted_ = false;  // in the listener's list and counted
    // Server session: the client's address, and `refuse_`: the 421 reply id
    // it gets once, over "MaxSessions" or "MaxSessionsPerAddress" (0: none).
    std::string clientAddress_;
    bool trusted_ = false;
    int refuse_ = 0;
    bool refused_ = false;
    std::unique_ptr<tarvex::SmtpServerSession> server_;
    std::unique_ptr<tarvex::SmtpServerDriver> serverDriver_;
    // Client session; `connected_`: its first data pass has begun.
    std::atomic<bool> connected_{false};
    std::string nodeName_;
    std::string nodeAddress_;
    std::string entry_;  // the destination entry it was opened for
    std::unique_ptr<MxEvent_SendMessage> job_;
    std::unique_ptr<tarvex::SmtpClientSession> client_;
    tarvex::SmtpClientSecurity security_;
    std::unique_ptr<tarvex::SmtpClientDriver> clientDriver_;
    // Between two jobs, guarded by reuseLock_: waiting in the pool of
    // `pool_`, a job handed over, the wait ended.
    std::mutex reuseLock_;
    Module_SmtpSender* pool_ = nullptr;
    bool waiting_ = false;
    bool quit_ = false;
    std::unique_ptr<MxEvent_SendMessage> handedJob_;
    // The next job, taken while the current message's outcome is not known
    // (`acceptsSuccessor_`); it becomes the handed job once that message is
    // delivered, and goes to a new connection if it is not.
    bool acceptsSuccessor_ = false;
    std::unique_ptr<MxEvent_SendMessage> successor_;
    int carried_ = 1;  // jobs this connection has taken
};
