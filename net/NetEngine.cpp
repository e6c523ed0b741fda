// The engine's threads: start-up and shut-down, node creation and deletion,
// the epoll thread (socket reads and sends, node timers) and the data
// threads of connection, listening and datagram nodes.  See net/NetNode.h.
// Peers are untrusted: every read is bounded by its ring or buffer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "net/NetNodeRecord.h"
#include "platform/DescriptorLimit.h"

namespace tarvex::detail {

namespace {

std::mutex gEngineLock;  // guards gEngine and gEngineUsers
std::unique_ptr<NetEngine> gEngine;
int gEngineUsers = 0;
std::atomic<NetEngine*> gEnginePtr{nullptr};
// Node ids count on across engines: a handle kept past its engine's
// shut-down (or cached by RefNode) never names a node of a later engine.
std::atomic<uint64_t> gNextNodeId{1};

// The node that AddSocket made for the socket being accepted, in the
// listening node's thread while its OnNodeAccepted runs.
struct AcceptedNode {
    int socket = -1;
    bool added = false;
    std::weak_ptr<NetNode> node;
};
thread_local AcceptedNode* tAccepting = nullptr;

// One read sets the counter of an eventfd back to zero, however many wakes were written. The
// descriptor is non-blocking, so an already empty counter ends the loop with EAGAIN.
void DrainEventFd(int fd) {
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// A connection's bytes are read by its data thread (WaitOnSocketLocked):
// the epoll thread is not woken by their arrival, only by send space, the
// peer's close and errors.
bool RegisterLocked(NetEngine& engine, NetNode& node) {
    if (node.registered) return true;
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &node;
    if (::epoll_ctl(engine.epoll.Get(), EPOLL_CTL_ADD, node.socket, &event) < 0) return false;
    node.registered = true;
    return true;
}

// Setting started releases the data thread, which has waited in RunNode since AddSocket. The
// caller holds the node's lock and has filled in peer, state and connect result before, as the
// thread may read them as soon as the lock is free. A failed registration still starts the node,
// so that it ends by the normal path.
void BeginConnectionLocked(NetEngine& engine, NetNode& node) {
    node.kind = NetNode::Kind::kConnection;
    node.started = true;
    if (!RegisterLocked(engine, node)) SignalClose(node, kNetCloseShutdown);
    engine.Reschedule(node);
    NotifyNode(node);
}

// Runs a callback with the node's lock released; detached users get none.
template <class Call>
int CallUser(NetNode& node, std::unique_lock<std::mutex>& lock, Call call) {
    // The 0 returned here counts as a refusal for the callers: a finished connect is closed, and
    // an accepted socket is not kept.
    if (node.userDetached || !node.userObject) return 0;
    void* user = node.userObject;
    // The user object is read and inCallback is set under the same lock, so a thread that detaches
    // the user can see that a callback is under way and wait on changed until it is over.
    node.inCallback = true;
    lock.unlock();
    int result = 0;
    bool failed = false;
    try {
        result = call(user);
    } catch (...) {
        failed = true;
    }
    lock.lock();
    node.inCallback = false;
    node.changed.notify_all();
    // An exception must not leave the data thread. It becomes a close with a reset, and the
    // callback counts as having returned 0.
    if (failed) {
        node.abortive = true;
        SignalClose(node, kNetCloseHangupDone);
    }
    return result;
}

// Lets the queued bytes go out before the close, for at most graceMs. A node that is closing or
// draining keeps its first reason and deadline. For example, at time 10000 with graceMs 3000 the
// drain ends when the send ring is empty, or at 13000 in HandleTimerLocked with a reset. Other
// kinds of node have nothing to send out and close at once.
void BeginDrainLocked(NetEngine& engine, NetNode& node, int reason, int graceMs) {
    if (node.closing || node.draining) return;
    if (node.kind != NetNode::Kind::kConnection) {
        SignalClose(node, reason);
        return;
    }
    node.draining = true;
    node.drainReason = reason;
    node.drainDeadline = NetNowMs() + graceMs;
    node.state = kNetStateHangingUp;
    engine.Reschedule(node);
    SendRingLocked(node);
    // A ring that is already empty finishes the drain here, without waiting for a socket event or
    // the deadline.
    FinishDrainIfDone(node);
    NotifyNode(node);
}

void RunConnection(NetEngine& engine, NetNode& node, std::unique_lock<std::mutex>& lock) {
    if (node.outgoing) {
        node.changed.wait(lock, [&] { return node.connectDone || node.closing; });
        if (node.closing) return;
        const int error = node.connectError;
        const int accepted = CallUser(node, lock, [&](void* user) {
            return OnNodeConnected(HandleOf(node), node.serviceId, &node.userValue2, user, error,
                                   node.connectValues[0], node.connectValues[1]);
        });
        if (node.closing) return;
        if (error != 0 || !accepted) {
            SignalClose(node, kNetCloseConnectFailed);
            return;
        }
        node.state = kNetStateConnected;
        node.connected = true;
        node.lastActivity = NetNowMs();
        engine.Reschedule(node);
        SendRingLocked(node);  // what was written while the connect ran
    }
    bool passWanted = true;
    uint64_t seenRx = node.rxSeq, seenSpace = node.spaceSeq, seenWake = node.wakeSeq;
    const auto passDue = [&] {
        return node.closing || passWanted || node.rxSeq != seenRx || node.spaceSeq != seenSpace ||
               node.wakeSeq != seenWake || node.redeliver;
    };
    for (;;) {
        // Waits on the socket itself, which reads what arrives; on the
        // node's condition when it cannot (a full ring).
        while (!passDue())
            if (!WaitOnSocketLocked(node, lock, nullptr)) node.changed.wait(lock);
        if (node.closing) return;
        passWanted = false;
        seenRx = node.rxSeq;
        seenSpace = node.spaceSeq;
        seenWake = node.wakeSeq;
        node.redeliver = false;
        const uint64_t passStart = node.consumed;
        for (;;) {
            const uint64_t before = node.consumed;
            const int more = CallUser(node, lock, [&](void* user) {
                return OnNodeData(HandleOf(node), node.serviceId, &node.userValue2, user);
            });
            if (node.closing || node.userDetached) break;
            if (!more || node.consumed == before || node.rx.Empty()) break;
        }
        if (node.closing) return;
        SendRingLocked(node);  // what the pass wrote without flush
        // The peer is gone: once nothing more can be read, what is queued
        // goes out and the node closes.
        if ((node.eof || node.reset) && !node.draining && (node.rx.Empty() || node.consumed == passStart)) {
            if (node.reset)
                SignalClose(node, kNetCloseRingEmpty);
            else
                BeginDrainLocked(engine, node, kNetCloseRingEmpty, kNetForcedHangupMs);
        }
    }
}

// Takes every waiting connection at once; returns when accept says EAGAIN.
void AcceptBurst(NetEngine& engine, NetNode& node, std::unique_lock<std::mutex>& lock) {
    const int listener = node.socket;
    while (!node.closing) {
        lock.unlock();
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int socket =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        const int error = errno;
        lock.lock();
        if (socket < 0) {
            switch (error) {
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                case EPERM:
                case ENETDOWN:
                case ENOPROTOOPT:
                case EHOSTDOWN:
                case ENONET:
                case EHOSTUNREACH:
                case EOPNOTSUPP:
                case ENETUNREACH:
                    continue;  // this connection failed; the next may not
                case EAGAIN:
                    return;
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM:
                    // Out of descriptors or memory: the connections wait in
                    // the backlog until something was freed.
                    node.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return node.closing; });
                    return;
                default:
                    SignalClose(node, kNetCloseShutdown);
                    return;
            }
        }
        AcceptedNode accepted;
        accepted.socket = socket;
        tAccepting = &accepted;
        const int taken = CallUser(
            node, lock, [&](void* user) { return OnNodeAccepted(node.serviceId, user, socket, peer); });
        tAccepting = nullptr;
        lock.unlock();
        // The socket belongs to the node made for it, even when that node has
        // ended already: its deletion closed the socket, and the number may
        // be another owner's by now.  Only a socket that got no node is
        // closed here.
        if (std::shared_ptr<NetNode> child = accepted.node.lock()) {
            std::lock_guard childLock(child->lock);
            if (taken && !child->closing) {
                child->peer = peer;
                child->peerKnown = true;
                child->connected = true;
                child->state = kNetStateConnected;
                BeginConnectionLocked(engine, *child);
            } else {
                SignalClose(*child, kNetCloseShutdown);
            }
        } else if (!accepted.added) {
            ::close(socket);
        }
        lock.lock();
    }
}

// Sleeps until the node's socket can be read or the node is woken; false
// when the node's loop must end.
bool WaitForSocket(NetNode& node, std::unique_lock<std::mutex>& lock, bool& readable) {
    for (;;) {
        // The socket number is copied under the lock and stays valid during the poll, since the
        // I/O thread closes it only after this data thread has posted the node for deletion.
        pollfd fds[2] = {{node.socket, POLLIN, 0}, {node.wakeFd.Get(), POLLIN, 0}};
        lock.unlock();
        const int ready = ::poll(fds, 2, -1);
        const int error = errno;
        lock.lock();
        // SignalClose also writes the wake descriptor, so the poll returns and closing is seen
        // here. It is tested before the poll result, as the node must end whatever the poll said.
        if (node.closing) return false;
        if (ready < 0 && error == EINTR) continue;
        if (ready < 0 || (fds[0].revents & POLLNVAL)) {
            SignalClose(node, kNetCloseShutdown);
            return false;
        }
        if (fds[1].revents) DrainEventFd(node.wakeFd.Get());
        // Error and hang-up flags count as readable too: the accept or receive call that follows
        // then fetches the actual error.
        readable = fds[0].revents != 0;
        return true;
    }
}

void RunListening(NetEngine& engine, NetNode& node, std::unique_lock<std::mutex>& lock) {
    // The poll is level-triggered, unlike the epoll set. Connections that AcceptBurst left in the
    // backlog when descriptors ran out are therefore reported again on the next round.
    bool readable = false;
    while (WaitForSocket(node, lock, readable))
        if (readable) AcceptBurst(engine, node, lock);
}

void RunDatagram(NetNode& node, std::unique_lock<std::mutex>& lock) {
    char* buffer = node.datagramBuffer.get();
    bool readable = false;
    while (WaitForSocket(node, lock, readable)) {
        while (readable && !node.closing) {
            sockaddr_in source{};
            iovec piece{buffer, static_cast<size_t>(kNetDatagramBufferSize)};
            msghdr message{};
            message.msg_name = &source;
            message.msg_namelen = sizeof source;
            message.msg_iov = &piece;
            message.msg_iovlen = 1;
            lock.unlock();
            const ssize_t length = ::recvmsg(node.socket, &message, MSG_DONTWAIT);
            const int error = errno;
            lock.lock();
            if (length < 0) {
                if (error == EINTR || error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH)
                    continue;
                if (error == EBADF || error == ENOTSOCK) SignalClose(node, kNetCloseShutdown);
                break;
            }
            // A cut datagram is never delivered; an empty one carries nothing.
            if (length == 0 || (message.msg_flags & MSG_TRUNC) || message.msg_namelen != sizeof source)
                continue;
            node.lastActivity = NetNowMs();
            CallUser(node, lock, [&](void* user) {
                return OnNodeDatagram(HandleOf(node), user, node.serviceId, buffer, static_cast<int>(length),
                                      source, static_cast<int>(sizeof source));
            });
        }
    }
}

// Whole life of a node's data thread. It waits until the node is started or closed; a node closed
// before its start skips the loop but still gets OnNodeClosed, so its user always learns of the
// end unless it was detached.
void RunNode(NetEngine& engine, NetNode& node) {
    std::unique_lock lock(node.lock);
    node.runner = pthread_self();
    node.running = true;
    node.changed.wait(lock, [&] { return node.started || node.closing; });
    if (!node.closing) {
        switch (node.kind) {
            case NetNode::Kind::kConnection:
                RunConnection(engine, node, lock);
                break;
            case NetNode::Kind::kListening:
                RunListening(engine, node, lock);
                break;
            case NetNode::Kind::kDatagram:
                RunDatagram(node, lock);
                break;
            case NetNode::Kind::kUnstarted:
                break;
        }
    }
    node.finished = true;
    CallUser(node, lock, [&](void* user) {
        OnNodeClosed(user, node.serviceId, &node.userValue2);
        return 0;
    });
    // OnNodeClosed may have deleted the user object, so the pointer is dropped before anyone else
    // can take the lock and use it.
    node.userObject = nullptr;
    node.running = false;
    lock.unlock();
    // The last touch of the node: the engine may free it at once, and this
    // thread goes back to the pool.
    engine.PostDeletion(&node);
}

// Runs after IoLoop took the node's timer out of the set. Reads only update lastActivity and leave
// the timer where it is, so a timer may fire early: with a limit of 60 s and bytes received at 50
// s, the one set for 60 s finds 10 s of silence and Reschedule moves it to 110 s.
void HandleTimerLocked(NetEngine& engine, NetNode& node, int64_t now) {
    if (node.closing) return;
    if (node.outgoing && !node.connectDone && node.connectDeadline && now >= node.connectDeadline) {
        // Only the result is recorded. The data thread wakes, reports the error through
        // OnNodeConnected and closes the node, just as for a connect that the kernel refused.
        node.connectDone = true;
        node.connectError = ETIMEDOUT;
        NotifyNode(node);
    }
    if (node.draining && now >= node.drainDeadline) {
        node.abortive = true;
        SignalClose(node, kNetCloseForcedHangup);
        return;
    }
    if (node.idleLimitSeconds > 0 && now - node.lastActivity.load() >= node.idleLimitSeconds * 1000LL) {
        SignalClose(node, kNetCloseIdle);
        return;
    }
    engine.Reschedule(node);
}

void HandleIoLocked(NetNode& node, uint32_t events) {
    if (node.closing || node.socket < 0) return;
    if (node.outgoing && !node.connectDone) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(node.socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
        if (error == 0 && !(events & EPOLLOUT)) error = ECONNREFUSED;
        node.connectDone = true;
        node.connectError = error;
        NotifyNode(node);
        if (error) return;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) node.peerShut = true;
    // A reader that waits on the socket itself reads what arrived.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !node.directWaiter) ReadSocketLocked(node);
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        node.writable = true;
        SendRingLocked(node);
    }
}

// Starts a listening or datagram node: its data thread polls the socket and
// an eventfd that wakes it.
bool StartPolledNode(NetNode& node, NetNode::Kind kind, int* error) {
    std::lock_guard guard(node.lock);
    node.wakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!node.wakeFd) {
        if (error) *error = errno;
        return false;
    }
    if (kind == NetNode::Kind::kDatagram) node.datagramBuffer.reset(new char[kNetDatagramBufferSize]);
    if (kind == NetNode::Kind::kListening) node.state = kNetStateListening;
    node.kind = kind;
    node.started = true;
    NotifyNode(node);
    if (error) *error = 0;
    return true;
}

}  // namespace

NetEngine* NetEngine::Get() {
    return gEnginePtr.load(std::memory_order_acquire);
}

std::shared_ptr<NetNode> NetEngine::Ref(NetNode* handle) {
    std::lock_guard guard(lock);
    auto it = nodes.find(IdOf(handle));
    return it == nodes.end() ? nullptr : it->second;
}

std::shared_ptr<NetNode> NetEngine::RefBySocket(int socket) {
    if (socket < 0) return nullptr;
    std::lock_guard guard(lock);
    auto it = bySocket.find(socket);
    if (it == bySocket.end()) return nullptr;
    auto node = nodes.find(it->second);
    return node == nodes.end() ? nullptr : node->second;
}

void NetEngine::WakeIo() {
    const uint64_t one = 1;
    while (::write(wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Moves the node's single timer to its earliest deadline; 0 means none. With an idle deadline of
// 31000 and a drain deadline of 5000 the timer is set for 5000. Callers hold the node's lock and
// the engine's lock is taken inside it, so no code may take a node's lock while it holds the
// engine's.
void NetEngine::Reschedule(NetNode& node) {
    int64_t next = 0;
    const auto consider = [&](int64_t deadline) {
        if (deadline && (!next || deadline < next)) next = deadline;
    };
    if (!node.closing) {
        if (node.idleLimitSeconds > 0) consider(node.lastActivity.load() + node.idleLimitSeconds * 1000LL);
        if (node.draining) consider(node.drainDeadline);
        if (node.outgoing && !node.connectDone) consider(node.connectDeadline);
    }
    bool earliest = false;
    {
        std::lock_guard guard(lock);
        if (next == node.timerKey) return;
        if (node.timerKey) timers.erase({node.timerKey, &node});
        node.timerKey = next;
        if (next) {
            const auto entry = timers.insert({next, &node}).first;
            earliest = entry == timers.begin();
        }
    }
    // The I/O thread sleeps for the timer that was first when it began to wait, so only a new
    // first entry has to wake it. A timer moved to a later time merely causes one wake-up with
    // nothing due.
    if (earliest) WakeIo();
}

// Nodes are queued instead of freed by the caller, because the I/O thread may hold raw pointers to
// them in its event array or its list of due timers. It empties this queue only after it has
// finished with both.
void NetEngine::PostDeletion(NetNode* node) {
    {
        std::lock_guard guard(lock);
        deletions.push_back(node);
    }
    WakeIo();
}

void NetEngine::IoLoop() {
    epoll_event events[256];
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard guard(lock);
            if (!timers.empty()) {
                const int64_t wait = timers.begin()->first - NetNowMs();
                timeoutMs = wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, INT_MAX));
            }
        }
        const int count = ::epoll_wait(epoll.Get(), events, 256, timeoutMs);
        for (int i = 0; i < count; ++i) {
            auto* node = static_cast<NetNode*>(events[i].data.ptr);
            if (!node) {
                DrainEventFd(wake.Get());
                continue;
            }
            std::lock_guard nodeLock(node->lock);
            HandleIoLocked(*node, events[i].events);
        }

        // Due timers; a node is deleted only below, in this thread.
        const int64_t now = NetNowMs();
        std::vector<NetNode*> due;
        {
            std::lock_guard guard(lock);
            while (!timers.empty() && timers.begin()->first <= now) {
                NetNode* node = timers.begin()->second;
                timers.erase(timers.begin());
                node->timerKey = 0;
                due.push_back(node);
            }
        }
        for (NetNode* node : due) {
            std::lock_guard nodeLock(node->lock);
            HandleTimerLocked(*this, *node, now);
        }

        std::vector<NetNode*> finished;
        {
            std::lock_guard guard(lock);
            finished.swap(deletions);
        }
        for (NetNode* node : finished) {
            int socket;
            bool abortive;
            {
                std::lock_guard nodeLock(node->lock);
                if (node->registered) ::epoll_ctl(epoll.Get(), EPOLL_CTL_DEL, node->socket, nullptr);
                node->registered = false;
                socket = std::exchange(node->socket, -1);
                abortive = node->abortive;
            }
            std::shared_ptr<NetNode> keep;
            {
                std::lock_guard guard(lock);
                auto it = nodes.find(node->id);
                if (it != nodes.end()) {
                    keep = std::move(it->second);
                    nodes.erase(it);
                }
                auto bySocketIt = bySocket.find(socket);
                if (bySocketIt != bySocket.end() && bySocketIt->second == node->id)
                    bySocket.erase(bySocketIt);
                if (node->timerKey) timers.erase({node->timerKey, node});
                node->timerKey = 0;
            }
            if (socket >= 0) {
                if (abortive) {
                    const linger reset{1, 0};
                    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                ::close(socket);  // after the maps forgot it: the number may be reused at once
            }
            keep.reset();
            nodesGone.notify_all();
        }
        if (ioStop.load()) return;
    }
}

// Only marks the node and wakes its waiters; the caller holds the lock. The data thread then
// leaves its loop, calls OnNodeClosed and posts the deletion, and the I/O thread closes the
// socket. The first reason stays: a node closed for idleness and then caught by the shutdown still
// reports idleness.
void SignalClose(NetNode& node, int reason) {
    if (!node.closing) {
        node.closing = true;
        node.closeReason = reason;
        node.state = kNetStateClosing;
    }
    NotifyNode(node);
}

int NetWakeSignal() {
    return SIGRTMIN + 4;
}

void InstallWakeSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ::sigaction(NetWakeSignal(), &action, nullptr);
}

void NotifyNode(NetNode& node) {
    node.changed.notify_all();
    if (node.wakeFd) {
        const uint64_t one = 1;
        while (::write(node.wakeFd.Get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    } else if (node.directWaiter) {
        // Pending until its ppoll lets it in, if that has not begun yet.
        ::pthread_kill(node.runner, NetWakeSignal());
    }
}

void ReadSocketLocked(NetNode& node) {
    if (node.socket < 0 || node.eof || node.reset || node.closing || node.kind != NetNode::Kind::kConnection)
        return;
    if (node.state == kNetStateStopped) return;
    bool changed = false;
    node.readBlocked = false;
    node.drained = false;
    for (;;) {
        iovec pieces[2];
        const int count = node.rx.FreePieces(pieces);
        if (count == 0) {
            node.readBlocked = true;  // the reader refills when it takes bytes
            break;
        }
        const std::size_t wanted = pieces[0].iov_len + (count > 1 ? pieces[1].iov_len : 0);
        const ssize_t got = ::readv(node.socket, pieces, count);
        if (got > 0) {
            node.rx.Produce(static_cast<std::size_t>(got));
            changed = true;
            // A short read took what was there; but a FIN or an error that
            // came with these bytes was seen already, so then the read goes
            // on to see it.
            if (static_cast<std::size_t>(got) < wanted && !node.peerShut) {
                node.drained = true;
                break;
            }
            continue;
        }
        if (got == 0) {
            node.eof = true;
            changed = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            node.drained = true;
            break;
        }
        node.reset = true;  // ECONNRESET, ETIMEDOUT, EPIPE ...
        changed = true;
        break;
    }
    if (changed) {
        node.lastActivity = NetNowMs();
        ++node.rxSeq;
        NotifyNode(node);
    }
}

// The write side is shut only when the send ring is empty, so the peer gets everything queued
// before it sees the end. The close then carries the reason given when the drain began.
void FinishDrainIfDone(NetNode& node) {
    if (!node.draining || node.closing || !node.tx.Empty()) return;
    if (node.socket >= 0 && !node.writeShut) ::shutdown(node.socket, SHUT_WR);
    node.writeShut = true;
    SignalClose(node, node.drainReason);
}

}  // namespace tarvex::detail

using namespace tarvex::detail;

int NetStartup(std::string& errorText) {
    std::lock_guard guard(gEngineLock);
    if (gEngineUsers > 0) {
        ++gEngineUsers;
        return 1;
    }
    // A connection holds one descriptor, its socket.
    tarvex::RaiseDescriptorLimit();
    InstallWakeSignal();
    auto engine = std::make_unique<NetEngine>();
    engine->epoll.Reset(::epoll_create1(EPOLL_CLOEXEC));
    engine->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (!engine->epoll || !engine->wake ||
        ::epoll_ctl(engine->epoll.Get(), EPOLL_CTL_ADD, engine->wake.Get(), &event) < 0) {
        errorText = std::string("Unable to start the socket engine: ") + std::strerror(errno);
        return 0;
    }
    NetEngine* raw = engine.get();
    if (!engine->ioThread.Start([raw] { raw->IoLoop(); })) {
        errorText = "Unable to start the socket engine's thread.";
        return 0;
    }
    gEngine = std::move(engine);
    gEnginePtr.store(raw, std::memory_order_release);
    gEngineUsers = 1;
    return 1;
}

void NetShutdown() {
    std::lock_guard guard(gEngineLock);
    if (gEngineUsers == 0 || --gEngineUsers > 0) return;
    NetEngine* engine = gEngine.get();
    std::vector<std::shared_ptr<NetNode>> all;
    {
        std::lock_guard engineLock(engine->lock);
        engine->shuttingDown = true;  // AddSocket refuses from now on
        for (auto& entry : engine->nodes) all.push_back(entry.second);
    }
    for (auto& node : all) {
        std::lock_guard nodeLock(node->lock);
        // Done without the engine's lock, from a copied list of references, because the lock order
        // is node first, then engine.
        SignalClose(*node, kNetCloseShutdown);
    }
    all.clear();
    {
        // Each node gets 2500 ms to end; the wait goes on while they do.
        std::unique_lock engineLock(engine->lock);
        // The time limit starts anew whenever the number of nodes falls. With three nodes left,
        // one ending after 2 s gives the other two a fresh 2500 ms; only a full period without any
        // progress ends the wait.
        std::size_t left = engine->nodes.size();
        while (!engine->nodes.empty()) {
            if (!engine->nodesGone.wait_for(engineLock, std::chrono::milliseconds(2500),
                                            [&] { return engine->nodes.size() < left; }))
                break;
            left = engine->nodes.size();
        }
    }
    engine->ioStop = true;
    engine->WakeIo();
    engine->ioThread.Join();
    gEnginePtr.store(nullptr, std::memory_order_release);
    bool abandoned = false;
    {
        std::lock_guard engineLock(engine->lock);
        abandoned = !engine->nodes.empty();
    }
    // A data thread stuck in a callback still uses its node and the engine:
    // both are left to it rather than freed under it.
    if (abandoned)
        (void)gEngine.release();
    else
        gEngine.reset();
}

int AddSocket(int socket, int initialState, int idleLimitSeconds, uint32_t userValue1, uint32_t userValue2,
              void* userObject, int receiveRingSize, int sendRingSize, int serviceId, int isStream,
              void** outUserObject, int /*controlIntervalMs*/) {
    NetEngine* engine = NetEngine::Get();
    if (!engine || socket < 0 || initialState < 1 || initialState > 4) return 0;
    auto node = std::make_shared<NetNode>();
    node->userValue1 = userValue1;
    node->userValue2 = userValue2;
    node->serviceId = serviceId;
    node->stream = isStream != 0;
    node->userObject = userObject;
    node->socket = socket;
    node->state = initialState;
    node->idleLimitSeconds = idleLimitSeconds;
    node->rx = NetRing(receiveRingSize > 0 ? receiveRingSize : kNetDefaultRingSize);
    node->tx = NetRing(sendRingSize > 0 ? sendRingSize : kNetDefaultRingSize);
    node->lastActivity = NetNowMs();

    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return 0;
    if (node->stream) {
        const int on = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    void* user = userObject;
    const int created = OnNodeCreated(serviceId, userObject, &user);
    if (!created) return 0;
    node->userObject = user;
    NetNode* raw = node.get();
    {
        std::lock_guard guard(engine->lock);
        if (engine->shuttingDown || engine->bySocket.count(socket)) return 0;
        node->id = gNextNodeId.fetch_add(1, std::memory_order_relaxed);
        node->number = engine->nodeCounter++;
        engine->nodes.emplace(node->id, node);
        engine->bySocket[socket] = node->id;
    }
    if (!engine->dataThreads.Run([engine, raw] { RunNode(*engine, *raw); })) {
        std::lock_guard guard(engine->lock);
        engine->bySocket.erase(socket);
        engine->nodes.erase(raw->id);
        return 0;
    }
    if (tAccepting && tAccepting->socket == socket) {
        tAccepting->added = true;
        tAccepting->node = node;
    }
    if (outUserObject) *outUserObject = user;
    return created;
}

// Requests the close and returns without waiting for it. 1 means the node was still known, even if
// it was closing already for another reason; 0 means it is gone or there is no engine.
int DelNode(NetNode* node, int /*callerKind*/, int closeReason, int /*fromControl*/) {
    NetEngine* engine = NetEngine::Get();
    auto ref = engine ? engine->Ref(node) : nullptr;
    if (!ref) return 0;
    std::lock_guard guard(ref->lock);
    SignalClose(*ref, closeReason);
    return 1;
}

// When this fails the node stays in the engine unstarted, with its thread waiting, until DelNode
// or the shutdown ends it.
bool ListenNode(int socket, int backlog, int* error) {
    NetEngine* engine = NetEngine::Get();
    auto node = engine ? engine->RefBySocket(socket) : nullptr;
    if (!node) {
        if (error) *error = ENOTSOCK;
        return false;
    }
    if (::listen(socket, std::max(backlog, kNetMinListenBacklog)) < 0) {
        if (error) *error = errno;
        return false;
    }
    SetSocketOptions(socket, 1);
    return StartPolledNode(*node, NetNode::Kind::kListening, error);
}

bool StartDatagramNode(int socket, int /*ignored*/, int* error) {
    if (error) *error = 0;
    NetEngine* engine = NetEngine::Get();
    auto node = engine ? engine->RefBySocket(socket) : nullptr;
    if (!node) return false;
    SetSocketOptions(socket, 1);
    return StartPolledNode(*node, NetNode::Kind::kDatagram, error);
}

// Returns 0 even when connect fails at once: the error is stored in the node and reaches the user
// through OnNodeConnected, like one that comes later. Only a socket without a node gives an error
// here. The lock is held throughout, so the data thread sees a complete state.
int ConnectNode(int socket, const sockaddr_in& remote, uint32_t connectValue1, uint32_t connectValue2,
                int timeLimitMs) {
    NetEngine* engine = NetEngine::Get();
    auto node = engine ? engine->RefBySocket(socket) : nullptr;
    if (!node) return ENOBUFS;
    std::lock_guard guard(node->lock);
    node->outgoing = true;
    node->state = kNetStateConnecting;
    node->peer = remote;
    node->peerKnown = true;
    node->connectValues[0] = connectValue1;
    node->connectValues[1] = connectValue2;
    const int result = ::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    if (result == 0) {
        node->connectDone = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {  // EINTR: the connect goes on
        // At time 5000 a limit of 2000 gives the deadline 7000; zero or less takes the default.
        // The deadline must be set before BeginConnectionLocked, whose Reschedule turns it into a
        // timer.
        node->connectDeadline = NetNowMs() + (timeLimitMs > 0 ? timeLimitMs : kNetConnectTimeLimitMs);
    } else {
        node->connectDone = true;
        node->connectError = errno;
    }
    if (node->connectError == 0) {
        // The socket joins the epoll set only after connect was called. Linux reports a hang-up
        // for a stream socket that is not yet connecting, and HandleIoLocked would take that for
        // the result.
        BeginConnectionLocked(*engine, *node);
    } else {
        // A connect that failed at once needs neither events nor a timer; the thread is started
        // only to report the error and end the node.
        node->kind = NetNode::Kind::kConnection;
        node->started = true;
        NotifyNode(*node);
    }
    return 0;
}
