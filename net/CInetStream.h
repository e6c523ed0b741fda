// The base class of every protocol connection object (SMTP sessions and
// listener, the DNS client): opens or adopts one engine node, receives the
// engine's callbacks as virtual operations and offers line reading, writing,
// datagrams and hang-up.  Lines are bounded (kMaxLineLength) and never cut
// silently; datagram sources are passed on for the caller to check.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/CINetClass.h"
#include "net/NetNode.h"
#include "net/StreamLayer.h"
#include "util/KvEvent.h"
#include "util/KvString.h"

// Modes.  Server mode: a listening (stream) or bound (datagram) socket.
// Accepted mode: one connection taken by a listening stream.  Outgoing mode:
// a connection this side opens, or a datagram socket bound to a port the
// kernel picks (remote host "any"; a random port on Linux).
//
// Which thread calls what (see net/NetNode.h for the engine's side):
// - OnAccept runs in the listening node's thread; the base creates an
//   accepted CInetStream; an override creates its own session object (a
//   CInetStream in accepted mode, started at once) and returns true, or
//   returns false to have the socket closed.
// - OnConnect, OnFirstData, OnData, OnDatagram and OnClose run in the
//   node's data thread, in that order, never two at once.  OnData runs when
//   the connection starts and whenever something happened (bytes or a line
//   arrived, the peer closed, send space appeared after a write found too
//   little room, a hang-up was requested, Redeliver, RequestStop on any
//   stream); never on a timer.  A session may also block in ReadLine inside
//   OnData: it returns at once on a line, the close or a hang-up, the stop
//   or its time limit.
// - OnClose is the last call.  While the stream still owns its node it calls
//   OnDisconnect and then deletes the object (accepted streams live on the
//   heap).  Close() detaches the object first: after it no callback reaches
//   the object, and the owner deletes it.  So an object that other code owns
//   (a listener, a client kept by a module) overrides OnClose not to delete
//   itself, or is Closed before its node can end; a derived class whose
//   callbacks use its own members calls Close() first in its destructor.
//   A parent outlives its children (they read its stop flag).
// Stop: RequestStop() sets this stream's stop flag and wakes every blocked
// ReadLine and WriteString of the engine at once; children (accepted and
// outgoing streams whose parent this is) see it through IsStopRequested().
class CInetStream {
  public:
    enum Mode { kServerMode = 0, kAcceptedMode = 1, kOutgoingMode = 2 };

    // Why the last ReadLine or ReadBytes returned.
    enum class ReadStatus {
        kLine,      // a line (bytes) was returned
        kNoLine,    // nothing complete and the call was not to wait (waitMs 0)
        kClosed,    // the connection is closed (or hanging up) and nothing is left
        kTimedOut,  // the total limit elapsed
        kStopped,   // the parent's stop was requested
    };

    // The line last returned by ReadLine.
    struct LineInfo {
        NetLineEnd end = kNetLineEndCrLf;  // CR LF, or a bare LF
        bool tooLong = false;              // longer than the line limit (see ReadLine)
        std::size_t length = 0;            // its whole length without the line end
    };

    // Lines up to this many bytes (without the line end) are returned whole.
    static constexpr std::size_t kMaxLineLength = 65536;
    static constexpr int kDefaultRingSize = kNetDefaultRingSize;
    static constexpr int kListenBacklog = 1024;

    // Server mode.  requestedPort -1: the service's default port; -2: any
    // free port (GetBoundPort() tells which).
    CInetStream(CINetClass* table, CInetStream* parent, const KvString& commonName, int requestedPort,
                bool startNow, int modeValue, int controlIntervalMs);
    // Accepted mode, for a socket taken by the listening stream `parent`.
    CInetStream(CINetClass* table, CInetStream* parent, const KvString& commonName, int socket, bool startNow,
                int controlIntervalMs);
    // Outgoing mode: to `remoteHost` (a dotted address or a host name looked
    // up here) on `port` (-1: the service's default); a datagram service
    // with remote host "any" binds a kernel-chosen local port.
    CInetStream(CINetClass* table, CInetStream* parent, const KvString& commonName,
                const KvString& remoteHost, int port, bool startNow, int controlIntervalMs);
    // Close() if the node is still owned; sets the destroyed event if any.
    virtual ~CInetStream();
    CInetStream(const CInetStream&) = delete;
    CInetStream& operator=(const CInetStream&) = delete;

    // Opens the stream by its mode.  A second call fails with
    // "StartStream::Node already started.".
    bool StartStream(int controlIntervalMs);

    // Reads one line.  It waits (no polling: `pollMs` and `waitMs` are kept
    // for callers, only waitMs 0 means "do not wait") until
    //  - a line is complete: true, `text` is the line without its line end;
    //    GetLastLineInfo() says whether CR LF or a bare LF ended it.  A CR
    //    that is not directly before the LF stays in the text.  A line
    //    longer than the line limit is taken up to its end and returned as
    //    true with tooLong set, its first kMaxLineLength bytes in `text` and
    //    its whole length in `length`: never cut silently, never split;
    //  - the connection is closed, or hanging up and no complete line is
    //    left: false, closed = true (a partial last line is dropped);
    //  - the parent's stop was requested: false, closed = false (kStopped);
    //  - `totalLimitMs` (> 0) elapsed: false, closed = false (kTimedOut).
    // Pipelined lines come one a call.  Lines are gathered in the stream, so
    // a line longer than the receive ring never stalls it.
    bool ReadLine(KvString& text, bool& closed, int pollMs = -1, int waitMs = -1, int totalLimitMs = 0);
    // Takes up to `maxLength` received bytes as they are (a TCP DNS answer):
    // their count, or 0 with GetLastReadStatus() saying why.  Bytes of a
    // line begun with ReadLine are not returned here.
    int ReadBytes(void* buffer, int maxLength, int waitMs = -1, int totalLimitMs = 0);
    ReadStatus GetLastReadStatus() const { return readStatus_; }
    const LineInfo& GetLastLineInfo() const { return lineInfo_; }
    // Line limit of this stream (at least 1).
    void SetLineLimit(std::size_t bytes) { lineLimit_ = bytes ? bytes : 1; }

    // Queues `text` (and CR LF after it, in the same write) whole: it goes
    // out at once in one send() when the send ring was empty.  Waits for
    // room as long as needed (any length; longer than the ring goes ring by
    // ring).  false when it was not queued: no node, the node is closing
    // or gone (check IsClosing()), or the parent's stop was requested while
    // it waited for room (a text longer than the ring may then have gone in
    // part).  An empty text without CR LF counts as written.
    // With `flush` false the bytes wait in the ring for more (the lines of
    // a body): they go out when the ring fills, at the next flushing write
    // or Flush(), when a read waits, when OnData returns, or at Hangup.
    bool WriteString(std::string_view text, bool appendCrLf = false, bool flush = true);
    void Flush();
    // One datagram to `destination`; true when it was sent whole.
    bool SendDatagram(const void* bytes, int length, const sockaddr_in& destination);

    // A layer over the connection's bytes (TLS).  StartLayer runs its
    // handshake within `timeLimitMs` (a peer that stalls in it costs what an
    // idle one does); false with the reason in `error`, and the connection is
    // of no further use.  From then on ReadLine, WriteString, Flush and
    // Hangup go through the layer (ReadBytes is not for layered streams).
    // DiscardReceived drops what has arrived and was not read yet, the line
    // begun included: a protocol calls it where bytes sent before the
    // layer begins must never be read (RFC 3207 section 5).  Data thread only.
    bool StartLayer(std::unique_ptr<StreamLayer> layer, int timeLimitMs, std::string& error);
    void DiscardReceived();
    const StreamLayer* GetLayer() const { return layer_.get(); }

    void SetIdleTimeout(int seconds);
    // See net/NetNode.h, "Hang-up and close".
    bool Hangup(bool immediate, int waitSeconds, bool closeSocket);
    void Redeliver();
    bool IsClosing();
    int GetSendSpace();

    // Dotted addresses of the node; kept after its close (OnDisconnect may
    // still ask).
    bool GetLocalAddress(KvString& text);
    bool GetPeerAddress(KvString& text);

    // Ring sizes of the node created next (1024 each by default; an
    // accepted stream starts with its parent's sizes).
    void SetRingSizes(int receive, int send);
    // Time limit of the next connect (outgoing mode), default 30 s.
    void SetConnectTimeLimit(int ms) { connectTimeLimitMs_ = ms; }

    void RequestStop();
    bool IsStopRequested() const;

    // Hands over the last error text and clears it; true when there was one.
    bool TakeLastError(KvString& text);
    int GetLastErrorCode() const { return lastErrorCode_; }
    // Detaches the object from its node (no callback reaches it afterwards)
    // and closes the connection at once.  From another thread it ends a
    // ReadLine or WriteString that a running callback of the node waits in,
    // and returns once that callback (OnClose too, when the node is ending
    // meanwhile) has returned: do not hold a lock that the callback may need.
    void Close();

    // Why the node closed (kNetClose...), -1 while it is open.
    int GetCloseReason() const { return closeReason_.load(); }
    int GetMode() const { return mode_; }
    int GetServiceId() const { return serviceId_; }
    int GetBoundPort() const { return boundPort_; }
    int GetSocket() const { return socket_; }
    CInetStream* GetParent() const { return parent_; }
    CINetClass* GetServiceTable() const { return table_; }
    bool IsStarted() const { return startedResult_; }
    NetNode* GetNode() const { return node_.load(std::memory_order_acquire); }
    // Set by the destructor when it has run.
    void SetDestroyedEvent(KvEvent* event) { destroyedEvent_ = event; }

    // The engine's view of a host name: four dotted numbers below 256 and
    // nothing else.  Anything else is looked up as a name.
    static bool ParseDottedHost(std::string_view host, in_addr& address);

  protected:
    // Virtual operations (called by the engine callbacks; see above).
    virtual bool OnDatagram(const void* bytes, int length, const sockaddr_in& source);
    virtual bool OnAccept(int socket, const sockaddr_in& peer, int reserved);
    virtual bool OnClose(void* context);
    virtual void OnDisconnect(void* context);
    virtual bool OnFirstData();
    virtual bool OnData(void* context);
    // error: 0 connected, else the errno (ECONNREFUSED, ETIMEDOUT ...);
    // false refuses the connection.
    virtual bool OnConnect(int error);

    void SetLastError(const KvString& text, int code = 0);

  private:
    friend int OnNodeCreated(int, void*, void**);
    friend int OnNodeAccepted(int, void*, int, const sockaddr_in&);
    friend int OnNodeConnected(NetNode*, int, void*, void*, int, uint32_t, uint32_t);
    friend int OnNodeData(NetNode*, int, void*, void*);
    friend int OnNodeDatagram(NetNode*, void*, int, const void*, int, const sockaddr_in&, int);
    friend void OnNodeClosed(void*, int, void*);

    void InitFromTable(CINetClass* table, const KvString& commonName);
    bool OpenServer(int controlIntervalMs);
    bool OpenConnection(int controlIntervalMs);
    bool AttachSocket(int controlIntervalMs);
    int CreateSocket(bool withHost, int port, sockaddr_in& address);
    bool LookUpService(int& port, const char* noPort, const char* noType, const char* noName);
    bool BindAndKeepPort(int socket, const sockaddr_in& address);
    // One read of the engine: (wait, time-out ms, stop flag) -> its result.
    using ReadStep = std::function<int(int, int, const std::atomic<bool>*)>;
    // Repeats `read` until it returns something to hand on; sets readStatus_.
    int WaitRead(const ReadStep& read, int waitMs, int totalLimitMs);
    void EnterCallback(NetNode* node, void* context);
    // The layer's read step: a line of its plaintext, or the reason there is none.
    int ReadLayerLine(NetNode* node, int wait, int timeoutMs, const std::atomic<bool>* stop);
    bool TakePlainLine();
    // Plaintext held back goes through the layer, and what the layer has to
    // send goes out; false when the node or the layer has failed.
    bool FlushLayer();
    bool SendLayerOutput();
    // The node just opened or adopted; letting go of it detaches this
    // object and closes the connection.
    void AdoptNode(NetNode* node);
    void LetGoOfNode();

    bool startedData_ = false;
    CINetClass* table_ = nullptr;
    CInetStream* parent_ = nullptr;
    // The node this stream opened or adopted, until Close(): unlike node_
    // it outlives the node's close.
    std::atomic<NetNode*> openedNode_{nullptr};
    std::atomic<bool> ownsNode_{true};
    int mode_ = kServerMode;
    KvString commonName_;
    KvString remoteHost_;
    int port_ = -1;
    int serviceId_ = -1;
    int socket_ = -1;
    sockaddr_in remoteAddress_{};
    NetNode* currentNode_ = nullptr;
    std::atomic<NetNode*> node_{nullptr};
    void* currentContext_ = nullptr;
    bool inCallback_ = false;
    bool startedResult_ = false;
    int modeValue_ = 0;
    KvString lastError_;
    int lastErrorCode_ = 0;
    int requestedPort_ = -1;
    int socketType_ = kInetSocketStream;
    int boundPort_ = -1;
    KvString serviceName_;
    int receiveRingSize_ = kDefaultRingSize;
    int sendRingSize_ = kDefaultRingSize;
    KvEvent* destroyedEvent_ = nullptr;
    std::atomic<int> closeReason_{-1};
    KvString localText_;
    KvString peerText_;
    std::atomic<bool> stopRequested_{false};
    int connectTimeLimitMs_ = kNetConnectTimeLimitMs;
    std::size_t lineLimit_ = kMaxLineLength;
    NetLineBuffer line_;
    LineInfo lineInfo_;
    std::unique_ptr<StreamLayer> layer_;
    std::string plainIn_;  // plaintext of the layer not yet read, from plainInStart_
    std::size_t plainInStart_ = 0;
    std::string plainOut_;  // plaintext written without a flush
    std::string layerOut_;
    ReadStatus readStatus_ = ReadStatus::kNoLine;
};
