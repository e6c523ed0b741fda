// The socket node engine: every socket of the server (listeners, accepted
// and outgoing TCP connections, UDP sockets) is a node with a receive ring,
// a send ring and a data thread that runs the stream layer's callbacks.
// Plain functions over an opaque record; results are 0/1 or negative codes.
// POSIX sockets (IPv4), epoll; bytes from the network are untrusted: lines
// are bounded by the caller's limit, datagrams by their buffer.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Threads and wake-ups
// --------------------
// One engine thread waits in epoll for every connection socket and moves
// bytes between the sockets and the rings; it also runs the node timers
// (idle limit, hang-up grace, connect time limit).  Each node has one data
// thread (small stack, kNetThreadStackBytes) that runs every callback of
// that node except OnNodeCreated; once the node has closed, the thread
// waits (up to kNetIdleDataThreadSeconds, at most kNetIdleDataThreads of
// them) to be the data thread of a later node.  The callbacks come in this
// order:
//   OnNodeCreated   in the thread that calls AddSocket, before it returns;
//   OnNodeConnected outgoing nodes: once, when the connect finished, failed
//                   or ran out of time (error 0 / errno, ETIMEDOUT);
//   OnNodeData      connection nodes: a pass at start (accepted: at once;
//                   outgoing: after OnNodeConnected accepted the connection)
//                   and another whenever, since the last pass, bytes arrived,
//                   the peer closed, send space appeared after a write found
//                   too little room (or the send ring drained), a hang-up
//                   was requested, RedeliverNode or NetWakeAllNodes was
//                   called.  A close ends the passes: OnNodeClosed follows.  Within a pass it is called again
//                   while it returns non-zero, consumed bytes and bytes remain.  No pass is made on a timer:
//                   nothing waits for a period.
//   OnNodeAccepted  listening nodes, for each accepted socket (a burst is
//                   taken at once, until accept says EAGAIN);
//   OnNodeDatagram  datagram nodes, for each datagram with its source;
//   OnNodeClosed    last, once, in the data thread, unless the user object
//                   was detached (DetachNodeUser).
// A callback may block (ReadNodeLine and WriteNode with wait sleep until
// their condition, never for a period); while it does, the node's bytes
// still move.  A read with wait in a connection's data thread sleeps in
// ppoll on the socket itself and reads what arrives; the epoll thread
// leaves that socket's reading to it meanwhile, so a line reaches a waiting
// reader with one wake-up instead of two.  The other wake-ups reach it as
// a signal (SIGRTMIN + 4, blocked in every engine thread but let in by
// that ppoll alone), so a connection holds one descriptor, its socket
// (NetStartup raises the soft descriptor limit to the hard one).
// The engine frees a node after its OnNodeClosed has returned.
// A NetNode* is a handle, never the address of anything: its value names one
// node and is never given to another.  Every operation looks its node up
// first, so one on a node that has gone reads "closed" and drops what it
// writes, however many nodes came since.
//
// Lines (ReadNodeLine, ReadNodeLineInto)
// --------------------------------------
// LF ends a line.  A CR directly before the LF belongs to the line end
// (reported as kNetLineEndCrLf); every other CR is kept in the text, so a
// line is never changed silently ("." CR CR LF reads as ".\r", not ".").
// A line without its LF is never returned; its bytes wait in the ring
// (ReadNodeLine) or in the caller's NetLineBuffer (ReadNodeLineInto, which
// empties the ring as it goes, so a long line never stalls the ring).
//
// Hang-up and close
// -----------------
// RequestHangup(immediate): both directions are shut down at once, the
// bytes left in the send ring are dropped, the node closes (reason 3).
// Not immediate: the send ring drains, then the sending side is shut down
// and the node closes (reason 3); if it has not drained within the wait
// seconds (0: 10 s) the connection is reset (reason 8).  Lines already received can still be
// read meanwhile; after them readers see "closed".  The peer's close or
// reset closes the node (reason 6) once the data thread has made a pass
// that found nothing more to read.  The idle limit closes a node after
// that many seconds without a byte received or sent (reason 5).  Sends use
// MSG_NOSIGNAL: EPIPE, ECONNRESET and ETIMEDOUT end the connection, never a
// signal; EINTR is always retried.

struct NetNode;

// Node states.
inline constexpr int kNetStateListening = 2;
inline constexpr int kNetStateConnecting = 3;
inline constexpr int kNetStateConnected = 4;  // connected or accepted
inline constexpr int kNetStateStopped = 5;    // transfer stopped: writes dropped
inline constexpr int kNetStateClosing = 6;
inline constexpr int kNetStateHangingUp = 7;

// Results of the line reads (>= 0 is a line's length).
inline constexpr int kNetNoLine = -1;
inline constexpr int kNetLineTooLong = -2;
inline constexpr int kNetClosed = -3;
inline constexpr int kNetTimedOut = -9;
inline constexpr int kNetClosedOnRequest = -10;  // a hang-up that closes the socket

// Close reasons.
inline constexpr int kNetCloseShutdown = 0;
inline constexpr int kNetCloseHangupDone = 3;
inline constexpr int kNetCloseIdle = 5;
inline constexpr int kNetCloseRingEmpty = 6;  // the peer closed and nothing is left to read
inline constexpr int kNetCloseForcedHangup = 8;
inline constexpr int kNetCloseConnectFailed = 10;

inline constexpr int kNetDefaultRingSize = 1024;
inline constexpr int kNetMinListenBacklog = 128;
inline constexpr int kNetConnectTimeLimitMs = 30000;
inline constexpr int kNetForcedHangupMs = 10000;
inline constexpr std::size_t kNetThreadStackBytes = 512 * 1024;  // touched pages only are resident
inline constexpr std::size_t kNetIdleDataThreads = 32;
inline constexpr int kNetIdleDataThreadSeconds = 60;
inline constexpr int kNetDatagramBufferSize = 65536;  // a whole UDP datagram, never cut

// The callbacks into the stream layer (net/CInetStream.cpp implements them).
// `context` points at the node's user value 2.
int OnNodeCreated(int serviceId, void* userObject, void** outUserObject);
int OnNodeAccepted(int serviceId, void* listeningUserObject, int socket, const sockaddr_in& peer);
int OnNodeConnected(NetNode* node, int serviceId, void* context, void* userObject, int error,
                    uint32_t connectValue1, uint32_t connectValue2);
int OnNodeData(NetNode* node, int serviceId, void* context, void* userObject);
int OnNodeDatagram(NetNode* node, void* userObject, int serviceId, const void* bytes, int length,
                   const sockaddr_in& source, int addressLength);
void OnNodeClosed(void* userObject, int serviceId, void* context);

// Starts the engine (reference-counted: each NetStartup needs a NetShutdown).
// 1 = ready; 0 with the reason in `errorText`.
int NetStartup(std::string& errorText);
// The last NetShutdown closes every node (each gets OnNodeClosed), waits for
// their data threads (2500 ms each at the most) and stops the engine thread.
void NetShutdown();

// Creates a node for `socket` (initial state 1-4; others fail) and its data
// thread; the node moves no bytes until ListenNode, StartDatagramNode,
// ConnectNode or (accepted sockets) the return of OnNodeAccepted starts it.
// Ring sizes below 1 take kNetDefaultRingSize.  Returns the OnNodeCreated
// result (non-zero) or 0.  The control interval is accepted and not used:
// nothing polls.
int AddSocket(int socket, int initialState, int idleLimitSeconds, uint32_t userValue1, uint32_t userValue2,
              void* userObject, int receiveRingSize, int sendRingSize, int serviceId, int isStream,
              void** outUserObject, int controlIntervalMs);
// Signals the node's close with `closeReason`; the engine frees it after its
// data thread has ended.  1 when the node existed.
int DelNode(NetNode* node, int callerKind, int closeReason, int fromControl);

// listen() with a backlog of at least kNetMinListenBacklog, then starts the
// node's accept loop.  false with the errno in `error`.
bool ListenNode(int socket, int backlog, int* error);
bool StartDatagramNode(int socket, int ignored, int* error);
// Starts a non-blocking connect; its result arrives through OnNodeConnected,
// at the latest after `timeLimitMs` (ETIMEDOUT).  0, or ENOBUFS when the
// node is not found.
int ConnectNode(int socket, const sockaddr_in& remote, uint32_t connectValue1, uint32_t connectValue2,
                int timeLimitMs = kNetConnectTimeLimitMs);

// Reads one line into `buffer` (at most `maxLength` bytes, not terminated;
// see "Lines"): its length, kNetNoLine, kNetLineTooLong (maxLength bytes
// were taken without a line end; the next call continues), kNetClosed,
// kNetClosedOnRequest, or kNetTimedOut (wait set and `timeoutMs` > 0
// elapsed).  With `wait` it sleeps until a line, the close or the time-out.
// `consumed` receives the bytes taken.
int ReadNodeLine(NetNode* node, char* buffer, int maxLength, int wait, int timeoutMs, int* consumed);

// A line being gathered across calls of ReadNodeLineInto.
enum NetLineEnd : uint8_t { kNetLineEndLf, kNetLineEndCrLf };
struct NetLineBuffer {
    std::string text;        // the line so far, at most `limit` bytes
    std::size_t length = 0;  // bytes of the line so far, past the limit too (no terminator)
    bool pendingCr = false;  // the last byte taken was a CR not yet in `text`
    NetLineEnd end = kNetLineEndLf;
    void Clear() {
        text.clear();
        length = 0;
        pendingCr = false;
    }
};
// Takes bytes of `bytes` into `line` up to and including the next LF, by
// the rules of "Lines" (a stream layer's plaintext is read with it): the
// count taken; `complete` when that count ends with the LF (`line.end` set).
std::size_t GatherLine(NetLineBuffer& line, const char* bytes, std::size_t length, std::size_t limit,
                       bool& complete);
// Moves bytes from the receive ring into `line` up to and including the next
// LF.  Returns 1 when the line is complete (`line.end` tells its end;
// `line.length` > `limit` means it was longer than the limit: its first
// `limit` bytes are in `line.text`, the rest was taken and dropped), else
// kNetNoLine (the ring ran empty: what was taken stays in `line`),
// kNetClosed, kNetClosedOnRequest or kNetTimedOut.  Waits as ReadNodeLine.
// A set `stopFlag` ends the wait with kNetNoLine (NetWakeAllNodes wakes it).
int ReadNodeLineInto(NetNode* node, NetLineBuffer& line, std::size_t limit, int wait, int timeoutMs,
                     const std::atomic<bool>* stopFlag = nullptr);
// Takes up to `maxLength` received bytes as they are: their count (> 0),
// kNetNoLine, kNetClosed, kNetClosedOnRequest or kNetTimedOut.
int ReadNodeBytes(NetNode* node, void* buffer, int maxLength, int wait, int timeoutMs,
                  const std::atomic<bool>* stopFlag = nullptr);

// Queues all `length` bytes or none: 1 = queued (or dropped because the node
// is closing or gone, as the stream layer's callers expect), 0 = not queued
// (no room without wait; length < 1; with wait, more than the ring holds).
// When the ring is empty the bytes go out at once in one send() from the
// caller's thread; the rest follows as the socket takes it.  With wait it
// sleeps until there is room or the node closes.
int WriteNode(NetNode* node, const void* bytes, int length, int wait);
// The same for pieces that go out together (a reply and its CR LF), of any
// total length: with wait, more than the ring holds is queued ring by ring.
// 1 queued, 0 not queued (no room without wait, or `stopFlag` became set
// while it waited: NetWakeAllNodes wakes it; a write longer than the ring
// may then have gone in part), -1 dropped because the node is closing or
// gone.  Without `flush` the bytes wait in the ring to go out
// with later ones (a message body written line by line): they go when the
// ring is full, at a flushing write or FlushNode, when a read of the node
// waits, at the end of its data thread's pass, or at a hang-up.
struct NetPiece {
    const void* bytes;
    std::size_t length;
};
int WriteNodePieces(NetNode* node, const NetPiece* pieces, int count, int wait,
                    const std::atomic<bool>* stopFlag, int flush = 1);
void FlushNode(NetNode* node);
// sendto() of one datagram: true when it was sent whole.
bool SendNodeDatagram(NetNode* node, const void* bytes, int length, const sockaddr* destination,
                      int addressLength);

// See "Hang-up and close".  true when the node exists.
bool RequestHangup(NetNode* node, int immediate, int waitSeconds, int closeSocket);
bool HangupSocket(int socket, int closeSocket);
void SetNodeIdleTimeout(NetNode* node, int seconds);
// Dotted IPv4 text of the node's addresses, cut to size - 1 characters.
bool GetNodeLocalAddress(NetNode* node, char* text, int size);
bool GetNodePeerAddress(NetNode* node, char* text, int size);
// Forces another OnNodeData pass (from any thread).
void RedeliverNode(NetNode* node);
// Wakes every data thread (an OnNodeData pass) and every blocked read or
// write of the engine, so that each looks at its stop flag again
// (CInetStream::RequestStop sets the flag first).
void NetWakeAllNodes();
bool IsNodeClosing(NetNode* node);
NetNode* FindNodeBySocket(int socket);
// Options of a new socket: close-on-exec, non-blocking; SO_REUSEADDR on
// managed (listening, datagram) sockets; TCP_NODELAY on stream sockets.
// Sets the managed flag of the socket's node, if there is one.  Always 1.
int SetSocketOptions(int socket, int managed);
bool SetNodeMode(int socket, int mode);
bool IsNodeWritable(NetNode* node, long seconds, long microseconds);
int GetNodeSendSpace(NetNode* node);
// The send ring's size.
int GetNodeSendSpaceLimit(NetNode* node);
bool SetNodeState(int socket, int state);
int GetNodeState(NetNode* node);
int GetNodeCloseReason(NetNode* node);
// Stops callbacks to the node's user object when it is still `userObject`:
// OnNodeClosed is no longer called.  With `hangUp` the connection is closed
// at once (RequestHangup immediate), which also ends a read or write that a
// running callback waits in.  Then waits until a callback that runs in
// another thread has returned (a callback may detach its own node).
void DetachNodeUser(NetNode* node, void* userObject, bool hangUp);
// Live nodes of the engine (for tests and the orderly stop).
int GetNetNodeCount();
