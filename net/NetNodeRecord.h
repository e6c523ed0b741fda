// The engine's internals shared by its two source files: the node record,
// the engine-wide state (node maps, timers, the epoll thread, the data
// threads).  Not for use outside net/.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/NetNode.h"
#include "net/NetRing.h"
#include "net/NetThreads.h"
#include "platform/UniqueFd.h"

namespace tarvex::detail {

inline int64_t NetNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace tarvex::detail

struct NetNode {
    enum class Kind { kUnstarted, kConnection, kListening, kDatagram };

    // Set at creation, then read-only.
    uint64_t id = 0;  // never given to another node: the value of its handle
    uint16_t number = 0;
    uint32_t userValue1 = 0;
    uint32_t userValue2 = 0;
    int serviceId = 0;
    bool stream = true;

    std::mutex lock;  // guards everything below
    std::condition_variable changed;

    void* userObject = nullptr;
    bool userDetached = false;
    bool inCallback = false;
    int socket = -1;
    Kind kind = Kind::kUnstarted;
    int state = 0;
    bool managed = false;
    int mode = 0;
    bool started = false;
    bool outgoing = false;
    bool registered = false;  // in the engine's epoll set
    bool connected = false;   // bytes may be sent
    bool connectDone = false;
    int connectError = 0;
    int64_t connectDeadline = 0;
    uint32_t connectValues[2] = {0, 0};

    sockaddr_in peer{};
    bool peerKnown = false;
    sockaddr_in local{};
    bool localKnown = false;

    tarvex::detail::NetRing rx;
    tarvex::detail::NetRing tx;
    uint64_t rxSeq = 0;     // bumped when bytes arrive or the peer closes
    uint64_t consumed = 0;  // bytes taken out of rx so far
    uint64_t spaceSeq = 0;  // bumped when send space appeared for a waiter
    uint64_t wakeSeq = 0;   // bumped by NetWakeAllNodes
    bool redeliver = false;
    bool eof = false;
    bool reset = false;
    bool peerShut = false;     // epoll reported the peer's FIN or an error: read until 0 or the error
    bool readBlocked = false;  // rx was full: the next read must come from the reader
    bool drained = false;      // the last read took all the socket had
    bool writable = true;
    bool wantSendSpace = false;
    bool fatalSendError = false;

    bool draining = false;  // the send ring drains before the close
    int drainReason = kNetCloseHangupDone;
    int64_t drainDeadline = 0;
    bool hangupCloseSocket = false;
    bool writeShut = false;

    int idleLimitSeconds = 0;
    std::atomic<int64_t> lastActivity{0};
    int64_t timerKey = 0;  // deadline of this node's entry in the engine's timer set

    bool closing = false;
    int closeReason = kNetCloseShutdown;
    bool abortive = false;
    bool finished = false;  // the data thread is done
    bool running = false;   // a data thread runs the node: `runner`
    pthread_t runner{};

    tarvex::UniqueFd wakeFd;  // eventfd of listening and datagram nodes
    // A connection's reader that waits on its socket itself (directWaiter:
    // the data thread, in ppoll) is woken by NetWakeSignal() sent to `runner`,
    // and the epoll thread leaves the reading to it meanwhile.
    bool directWaiter = false;
    std::unique_ptr<char[]> datagramBuffer;

    bool IsDataThread() const { return running && pthread_equal(runner, pthread_self()); }
};

namespace tarvex::detail {

// What the engine's callers hold is a handle, not the record's address: a
// freed record's memory goes to the next node, but a handle is never given
// to another node, so one kept too long finds nothing.  It is never
// dereferenced.
inline NetNode* HandleOf(uint64_t id) {
    return reinterpret_cast<NetNode*>(static_cast<uintptr_t>(id));
}
inline NetNode* HandleOf(const NetNode& node) {
    return HandleOf(node.id);
}
inline uint64_t IdOf(NetNode* handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// The process-wide engine.
class NetEngine {
  public:
    static NetEngine* Get();  // null when not started

    std::mutex lock;  // guards the maps, the timers and the deletion queue
    std::unordered_map<uint64_t, std::shared_ptr<NetNode>> nodes;  // by id
    std::unordered_map<int, uint64_t> bySocket;
    std::set<std::pair<int64_t, NetNode*>> timers;
    std::vector<NetNode*> deletions;
    std::condition_variable nodesGone;
    uint16_t nodeCounter = 10;
    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> ioStop{false};
    UniqueFd epoll;
    UniqueFd wake;  // eventfd that ends the epoll wait
    NetThread ioThread;
    NetThreadPool dataThreads{kNetIdleDataThreads, std::chrono::seconds(kNetIdleDataThreadSeconds)};

    // The node of a handle; none when it has gone.
    std::shared_ptr<NetNode> Ref(NetNode* handle);
    std::shared_ptr<NetNode> RefBySocket(int socket);
    void WakeIo();
    // Places the node's next deadline in the timer set (node lock held).
    void Reschedule(NetNode& node);
    void PostDeletion(NetNode* node);
    void IoLoop();
};

// The signal that ends a data thread's ppoll on its socket (NotifyNode).
// Every engine thread keeps it blocked; only that ppoll lets it in, so it
// interrupts nothing else.  Its handler does nothing.
int NetWakeSignal();
// Installs the handler (NetStartup).
void InstallWakeSignal();

// Node-level helpers, all with the node's lock held.
void SignalClose(NetNode& node, int reason);
void ReadSocketLocked(NetNode& node);
void SendRingLocked(NetNode& node);
void FinishDrainIfDone(NetNode& node);
void NotifyNode(NetNode& node);
// The data thread of a connection waits for input on the socket itself
// (ppoll) and reads what arrives, until that or a NotifyNode.  False at
// once when it cannot (not the data thread, not connected, a full ring,
// the input has ended):
// the caller waits on the node's condition.  Returns with the lock held.
bool WaitOnSocketLocked(NetNode& node, std::unique_lock<std::mutex>& lock,
                        const std::chrono::steady_clock::time_point* deadline);

}  // namespace tarvex::detail
