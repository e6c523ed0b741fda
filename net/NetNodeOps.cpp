// The node operations the stream layer calls: line and byte reads from the
// receive ring, writes into the send ring (sent at once when it was empty),
// datagrams, hang-up, addresses and the small setters.  See net/NetNode.h.
// Received bytes are untrusted: every copy is bounded by the caller's limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "net/NetNodeRecord.h"

namespace tarvex::detail {

namespace {

// Every operation looks its node up first: a node that has gone answers as
// closed (reads) or dropped (writes), and stays alive while it is used.
// A thread keeps the node it asked for last (a session's thread asks for
// its own node for every line): while that node lives it is found without
// the engine's lock.  One that lives on after the engine let go of it is
// closing, so it answers as one that has gone would.
std::shared_ptr<NetNode> RefNode(NetNode* node) {
    NetEngine* engine = NetEngine::Get();
    if (!engine || !node) return nullptr;
    thread_local uint64_t lastId = 0;
    thread_local std::weak_ptr<NetNode> last;
    if (lastId == IdOf(node))
        if (std::shared_ptr<NetNode> found = last.lock()) return found;
    std::shared_ptr<NetNode> found = engine->Ref(node);
    lastId = found ? IdOf(node) : 0;
    last = found;
    return found;
}

bool WritesDropped(const NetNode& node) {
    return node.closing || node.fatalSendError || node.socket < 0 || node.state == kNetStateStopped;
}

bool InputEnded(const NetNode& node) {
    return node.closing || node.draining || node.eof || node.reset;
}

void FailSendLocked(NetNode& node) {
    node.fatalSendError = true;
    node.tx.Clear();
    if (node.socket >= 0) ::shutdown(node.socket, SHUT_RDWR);
    SignalClose(node, kNetCloseHangupDone);
}

// After bytes were taken from a ring that had filled: the epoll edge for the
// waiting bytes was used up, so the reader fetches them.
void RefillIfBlocked(NetNode& node) {
    if (node.readBlocked && !node.rx.Full()) ReadSocketLocked(node);
}

// The same for readers that empty the ring before they wait: they refill
// once half the ring is free, so that a fast sender costs one large read
// per half ring rather than one small read per line.
void RefillWhenHalfFree(NetNode& node) {
    if (node.readBlocked && node.rx.Free() >= node.rx.Size() / 2) ReadSocketLocked(node);
}

int ScanLineInto(NetNode& node, NetLineBuffer& line, std::size_t limit) {
    for (;;) {
        while (!node.rx.Empty()) {
            iovec pieces[2];
            node.rx.UsedPieces(pieces);
            bool complete = false;
            const std::size_t taken = GatherLine(line, static_cast<const char*>(pieces[0].iov_base),
                                                 pieces[0].iov_len, limit, complete);
            node.rx.Consume(taken);
            node.consumed += taken;
            if (complete) {
                RefillWhenHalfFree(node);
                return 1;
            }
        }
        if (!node.readBlocked) return kNetNoLine;
        RefillWhenHalfFree(node);
        if (node.rx.Empty()) return kNetNoLine;
    }
}

// The line form of the interface: the partial line stays in the ring.
int ScanLineBuffer(NetNode& node, char* buffer, int maxLength, int* consumed) {
    if (maxLength < 0 || node.rx.Empty()) return kNetNoLine;
    const std::size_t max = static_cast<std::size_t>(maxLength);
    const std::size_t used = node.rx.Used();
    std::size_t lf = used;
    for (std::size_t i = 0; i < used; ++i) {
        if (node.rx.At(i) == '\n') {
            lf = i;
            break;
        }
    }
    std::size_t copy;
    std::size_t take;
    int result;
    if (lf < used) {
        const std::size_t content = (lf > 0 && node.rx.At(lf - 1) == '\r') ? lf - 1 : lf;
        if (content < max) {
            copy = content;
            take = lf + 1;
            result = static_cast<int>(content);
        } else {
            copy = take = max;
            result = kNetLineTooLong;
        }
    } else if (used > max || (used == max && max > 0 && node.rx.At(max - 1) != '\r')) {
        copy = take = max;
        result = kNetLineTooLong;
    } else {
        return kNetNoLine;
    }
    for (std::size_t i = 0; i < copy; ++i) buffer[i] = node.rx.At(i);
    node.rx.Consume(take);
    node.consumed += take;
    if (consumed) *consumed = static_cast<int>(take);
    RefillIfBlocked(node);
    return result;
}

int ScanBytes(NetNode& node, void* buffer, int maxLength) {
    if (node.rx.Empty()) RefillIfBlocked(node);
    if (node.rx.Empty() || maxLength <= 0) return kNetNoLine;
    iovec pieces[2];
    const int count = node.rx.UsedPieces(pieces);
    std::size_t copied = 0;
    char* to = static_cast<char*>(buffer);
    for (int i = 0; i < count && copied < static_cast<std::size_t>(maxLength); ++i) {
        const std::size_t part = std::min(pieces[i].iov_len, static_cast<std::size_t>(maxLength) - copied);
        std::memcpy(to + copied, pieces[i].iov_base, part);
        copied += part;
    }
    node.rx.Consume(copied);
    node.consumed += copied;
    RefillWhenHalfFree(node);
    return static_cast<int>(copied);
}

}  // namespace

// The data thread of a connection is the only reader of its socket: it
// waits for input in ppoll on the socket itself, so that what arrives
// wakes it at once, not through the epoll thread and a second wake-up
// (the epoll thread is not told of arrivals at all); what else wakes a
// reader (NotifyNode) sends it the wake signal, which only this ppoll lets
// in.  The socket stays open while the data thread runs.
bool WaitOnSocketLocked(NetNode& node, std::unique_lock<std::mutex>& lock,
                        const std::chrono::steady_clock::time_point* deadline) {
    // Once the input has ended the socket stays readable: nothing to wait for there.
    if (node.kind != NetNode::Kind::kConnection || !node.connected || node.socket < 0 || node.readBlocked ||
        node.rx.Free() == 0 || node.state == kNetStateStopped || node.eof || node.reset || node.closing ||
        !node.IsDataThread())
        return false;
    // The data thread's mask (it blocks the wake signal) without it.
    thread_local sigset_t waitMask;
    thread_local bool maskKnown = false;
    if (!maskKnown) {
        ::pthread_sigmask(SIG_BLOCK, nullptr, &waitMask);
        sigdelset(&waitMask, NetWakeSignal());
        maskKnown = true;
    }
    // What came before the wait, unless the last read found the socket
    // empty: then ppoll sees what came since.
    if (!node.drained) {
        const uint64_t seen = node.rxSeq;
        ReadSocketLocked(node);
        if (node.rxSeq != seen) return true;
    }
    timespec limit{};
    if (deadline) {
        const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                   *deadline - std::chrono::steady_clock::now());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        limit.tv_sec = static_cast<time_t>(seconds.count());
        limit.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - seconds).count());
    }
    pollfd fd{node.socket, POLLIN | POLLRDHUP, 0};
    node.directWaiter = true;
    lock.unlock();
    const int ready = ::ppoll(&fd, 1, deadline ? &limit : nullptr, &waitMask);
    lock.lock();
    node.directWaiter = false;
    // As the epoll thread does: a FIN or an error means reading until 0 or
    // the error, however short the read before it.
    if (ready > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR))) node.peerShut = true;
    // Whatever woke it: bytes may have come meanwhile.
    ReadSocketLocked(node);
    return true;
}

namespace {

// The common wait of the reads: `take` returns a result or kNetNoLine.
template <class Take>
int ReadWithWait(NetNode* handle, int wait, int timeoutMs, const std::atomic<bool>* stopFlag, Take take) {
    NetEngine* engine = NetEngine::Get();
    const auto ref = RefNode(handle);
    NetNode* node = ref.get();
    if (!node || !engine) return kNetClosed;
    std::unique_lock lock(node->lock);
    // The clock is read once the read has to wait.
    std::chrono::steady_clock::time_point deadline{};
    bool deadlineSet = false;
    // Another thread than the data thread reads what has arrived first;
    // while it waits, the data thread's own wait reads for it.
    if (!node->IsDataThread() && !node->directWaiter) ReadSocketLocked(*node);
    for (;;) {
        if (engine->shuttingDown.load()) return kNetClosed;
        if (node->hangupCloseSocket) return kNetClosedOnRequest;
        const int result = take(*node);
        if (result != kNetNoLine) return result;
        if (InputEnded(*node)) return kNetClosed;
        if (!wait || (stopFlag && stopFlag->load())) return kNetNoLine;
        SendRingLocked(*node);  // what was written without flush goes before the wait
        if (!deadlineSet) {
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            deadlineSet = true;
        }
        const uint64_t seen = node->rxSeq;
        const auto woken = [&] {
            return node->rxSeq != seen || InputEnded(*node) || node->hangupCloseSocket ||
                   (stopFlag && stopFlag->load()) || engine->shuttingDown.load();
        };
        if (WaitOnSocketLocked(*node, lock, timeoutMs > 0 ? &deadline : nullptr)) {
            if (woken()) continue;
            if (timeoutMs > 0 && std::chrono::steady_clock::now() >= deadline) return kNetTimedOut;
            continue;
        }
        if (timeoutMs > 0) {
            if (!node->changed.wait_until(lock, deadline, woken)) return kNetTimedOut;
        } else {
            node->changed.wait(lock, woken);
        }
    }
}

// The bytes [skip, skip + count) of the pieces as iovecs.
int Slice(const NetPiece* pieces, int pieceCount, std::size_t skip, std::size_t count, iovec* out, int max) {
    int n = 0;
    for (int i = 0; i < pieceCount && count > 0 && n < max; ++i) {
        std::size_t length = pieces[i].length;
        const char* bytes = static_cast<const char*>(pieces[i].bytes);
        if (skip >= length) {
            skip -= length;
            continue;
        }
        bytes += skip;
        length -= skip;
        skip = 0;
        const std::size_t part = std::min(length, count);
        out[n++] = {const_cast<char*>(bytes), part};
        count -= part;
    }
    return n;
}

// Hands on `count` bytes from `skip` on: straight to the socket when nothing
// waits before them (and `flush`), the rest into the send ring.
void QueueLocked(NetNode& node, const NetPiece* pieces, int pieceCount, std::size_t skip, std::size_t count,
                 bool flush) {
    constexpr int kMaxPieces = 16;
    std::size_t sent = 0;
    if (flush && node.tx.Empty() && node.connected && node.writable) {
        while (sent < count) {
            iovec io[kMaxPieces];
            msghdr message{};
            message.msg_iov = io;
            message.msg_iovlen = Slice(pieces, pieceCount, skip + sent, count - sent, io, kMaxPieces);
            const ssize_t result = ::sendmsg(node.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (result > 0) {
                sent += static_cast<std::size_t>(result);
                node.lastActivity = NetNowMs();
                continue;
            }
            if (result < 0 && errno == EINTR) continue;
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                node.writable = false;  // the epoll thread sends the rest when the socket takes it
                break;
            }
            FailSendLocked(node);
            return;
        }
    }
    iovec io[kMaxPieces];
    const int n = Slice(pieces, pieceCount, skip + sent, count - sent, io, kMaxPieces);
    for (int i = 0; i < n; ++i) node.tx.Append(io[i].iov_base, io[i].iov_len);
    if (flush) SendRingLocked(node);
}

void HangupLocked(NetEngine& engine, NetNode& node, bool immediate, int waitSeconds) {
    if (node.closing) return;
    if (immediate || node.kind != NetNode::Kind::kConnection) {
        node.tx.Clear();
        // A listener stops listening here, so that its port can be bound
        // again at once, before the node's end closes the socket.
        if (node.socket >= 0 && node.kind != NetNode::Kind::kDatagram) ::shutdown(node.socket, SHUT_RDWR);
        SignalClose(node, kNetCloseHangupDone);
        return;
    }
    if (node.draining) return;
    node.draining = true;
    node.drainReason = kNetCloseHangupDone;
    node.drainDeadline = NetNowMs() + (waitSeconds > 0 ? waitSeconds * 1000LL : kNetForcedHangupMs);
    node.state = kNetStateHangingUp;
    engine.Reschedule(node);
    SendRingLocked(node);
    FinishDrainIfDone(node);
    NotifyNode(node);
}

bool FormatAddress(const sockaddr_in& address, char* text, int size) {
    if (!text || size <= 0) return false;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    std::snprintf(text, static_cast<std::size_t>(size), "%s", dotted);
    return true;
}

}  // namespace

void SendRingLocked(NetNode& node) {
    if (!node.connected || node.socket < 0 || node.fatalSendError || node.closing) return;
    bool progress = false;
    while (!node.tx.Empty() && node.writable) {
        iovec pieces[2];
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = node.tx.UsedPieces(pieces);
        const ssize_t result = ::sendmsg(node.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
            node.tx.Consume(static_cast<std::size_t>(result));
            progress = true;
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            node.writable = false;
            break;
        }
        FailSendLocked(node);
        return;
    }
    if (!progress) return;
    node.lastActivity = NetNowMs();
    if (node.wantSendSpace || node.tx.Empty()) {
        node.wantSendSpace = false;
        ++node.spaceSeq;
        NotifyNode(node);
    }
    FinishDrainIfDone(node);
}

}  // namespace tarvex::detail

using namespace tarvex::detail;

int ReadNodeLine(NetNode* node, char* buffer, int maxLength, int wait, int timeoutMs, int* consumed) {
    return ReadWithWait(node, wait, timeoutMs, nullptr,
                        [&](NetNode& n) { return ScanLineBuffer(n, buffer, maxLength, consumed); });
}

std::size_t GatherLine(NetLineBuffer& line, const char* bytes, std::size_t length, std::size_t limit,
                       bool& complete) {
    const auto emit = [&](const char* from, std::size_t n) {
        line.length += n;
        const std::size_t room = limit > line.text.size() ? limit - line.text.size() : 0;
        line.text.append(from, std::min(n, room));
    };
    const char* lf = static_cast<const char*>(std::memchr(bytes, '\n', length));
    const std::size_t count = lf ? static_cast<std::size_t>(lf - bytes) : length;
    if (count > 0) {
        if (line.pendingCr) {  // the CR was not followed by LF: it is text
            emit("\r", 1);
            line.pendingCr = false;
        }
        if (bytes[count - 1] == '\r') {
            emit(bytes, count - 1);
            line.pendingCr = true;
        } else {
            emit(bytes, count);
        }
    }
    complete = lf != nullptr;
    if (complete) {
        line.end = line.pendingCr ? kNetLineEndCrLf : kNetLineEndLf;
        line.pendingCr = false;
    }
    return count + (complete ? 1 : 0);
}

int ReadNodeLineInto(NetNode* node, NetLineBuffer& line, std::size_t limit, int wait, int timeoutMs,
                     const std::atomic<bool>* stopFlag) {
    return ReadWithWait(node, wait, timeoutMs, stopFlag,
                        [&](NetNode& n) { return ScanLineInto(n, line, limit); });
}

int ReadNodeBytes(NetNode* node, void* buffer, int maxLength, int wait, int timeoutMs,
                  const std::atomic<bool>* stopFlag) {
    return ReadWithWait(node, wait, timeoutMs, stopFlag,
                        [&](NetNode& n) { return ScanBytes(n, buffer, maxLength); });
}

int WriteNodePieces(NetNode* handle, const NetPiece* pieces, int count, int wait,
                    const std::atomic<bool>* stopFlag, int flush) {
    const auto ref = RefNode(handle);
    NetNode* node = ref.get();
    if (!node) return -1;
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].length;
    if (total == 0) return 0;
    std::unique_lock lock(node->lock);
    const std::size_t ringSize = node->tx.Size();
    if (!wait && total > ringSize) return 0;
    std::size_t done = 0;
    for (;;) {
        if (WritesDropped(*node)) return -1;
        const std::size_t left = total - done;
        const std::size_t free = node->tx.Free();
        if (free >= left) {
            QueueLocked(*node, pieces, count, done, left, flush != 0);
            return node->fatalSendError ? -1 : 1;
        }
        SendRingLocked(*node);  // bytes held back go now: the ring must drain
        if (!wait) {
            node->wantSendSpace = true;
            return 0;
        }
        if (total > ringSize && node->tx.Free() > 0) {  // longer than the ring: it goes ring by ring
            const std::size_t part = std::min(left, node->tx.Free());
            QueueLocked(*node, pieces, count, done, part, true);
            done += part;
            continue;
        }
        if (stopFlag && stopFlag->load()) return 0;
        const std::size_t needed = total > ringSize ? std::max<std::size_t>(1, ringSize / 4) : left;
        node->changed.wait(lock, [&] {
            if (WritesDropped(*node) || node->tx.Free() >= needed || (stopFlag && stopFlag->load()))
                return true;
            // Armed again for every wait: a wake-up may have brought too little room.
            node->wantSendSpace = true;
            return false;
        });
    }
}

int WriteNode(NetNode* node, const void* bytes, int length, int wait) {
    if (length < 1) return 0;
    if (wait && static_cast<std::size_t>(length) > static_cast<std::size_t>(GetNodeSendSpaceLimit(node)))
        return 0;
    const NetPiece piece{bytes, static_cast<std::size_t>(length)};
    return WriteNodePieces(node, &piece, 1, wait, nullptr, 1) == 0 ? 0 : 1;
}

bool SendNodeDatagram(NetNode* handle, const void* bytes, int length, const sockaddr* destination,
                      int addressLength) {
    const auto ref = RefNode(handle);
    NetNode* node = ref.get();
    if (!node || length < 0 || !destination) return false;
    std::lock_guard guard(node->lock);
    if (node->closing || node->socket < 0) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t sent;
        do {
            sent = ::sendto(node->socket, bytes, static_cast<std::size_t>(length),
                            MSG_NOSIGNAL | MSG_DONTWAIT, destination, static_cast<socklen_t>(addressLength));
        } while (sent < 0 && errno == EINTR);
        if (sent == length) return true;
        if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        pollfd fd{node->socket, POLLOUT, 0};  // the socket's buffer is full: give it a moment
        ::poll(&fd, 1, 1000);
    }
    return false;
}

bool RequestHangup(NetNode* node, int immediate, int waitSeconds, int closeSocket) {
    auto ref = RefNode(node);
    if (!ref) return false;
    std::lock_guard guard(ref->lock);
    if (closeSocket) ref->hangupCloseSocket = true;
    HangupLocked(*NetEngine::Get(), *ref, immediate != 0, waitSeconds);
    ref->redeliver = true;  // the session sees the hang-up in a pass of its own
    NotifyNode(*ref);
    return true;
}

bool HangupSocket(int socket, int closeSocket) {
    NetNode* node = FindNodeBySocket(socket);
    return node && RequestHangup(node, 1, 0, closeSocket);
}

void SetNodeIdleTimeout(NetNode* node, int seconds) {
    auto ref = RefNode(node);
    if (!ref) return;
    std::lock_guard guard(ref->lock);
    ref->idleLimitSeconds = std::max(seconds, 0);
    NetEngine::Get()->Reschedule(*ref);
}

bool GetNodeLocalAddress(NetNode* handle, char* text, int size) {
    const auto ref = RefNode(handle);
    NetNode* node = ref.get();
    if (!node) return false;
    std::lock_guard guard(node->lock);
    if (!node->localKnown && node->socket >= 0) {
        socklen_t length = sizeof node->local;
        node->localKnown =
            ::getsockname(node->socket, reinterpret_cast<sockaddr*>(&node->local), &length) == 0 &&
            length == sizeof node->local;
    }
    return node->localKnown && FormatAddress(node->local, text, size);
}

bool GetNodePeerAddress(NetNode* handle, char* text, int size) {
    const auto ref = RefNode(handle);
    NetNode* node = ref.get();
    if (!node) return false;
    std::lock_guard guard(node->lock);
    if (!node->peerKnown && node->socket >= 0) {
        socklen_t length = sizeof node->peer;
        node->peerKnown =
            ::getpeername(node->socket, reinterpret_cast<sockaddr*>(&node->peer), &length) == 0 &&
            length == sizeof node->peer;
    }
    return node->peerKnown && FormatAddress(node->peer, text, size);
}

void FlushNode(NetNode* handle) {
    const auto ref = RefNode(handle);
    if (!ref) return;
    std::lock_guard guard(ref->lock);
    SendRingLocked(*ref);
}

void RedeliverNode(NetNode* node) {
    auto ref = RefNode(node);
    if (!ref) return;
    std::lock_guard guard(ref->lock);
    ref->redeliver = true;
    NotifyNode(*ref);
}

void NetWakeAllNodes() {
    NetEngine* engine = NetEngine::Get();
    if (!engine) return;
    std::vector<std::shared_ptr<NetNode>> all;
    {
        std::lock_guard guard(engine->lock);
        all.reserve(engine->nodes.size());
        for (auto& entry : engine->nodes) all.push_back(entry.second);
    }
    for (auto& node : all) {
        // Under the lock, so that a waiter that has not seen a stop flag yet
        // is already waiting when it is woken.
        std::lock_guard guard(node->lock);
        ++node->wakeSeq;
        NotifyNode(*node);
    }
}

bool IsNodeClosing(NetNode* handle) {
    const auto ref = RefNode(handle);
    NetNode* node = ref.get();
    if (!node) return false;
    std::lock_guard guard(node->lock);
    return node->closing && !node->managed;
}

NetNode* FindNodeBySocket(int socket) {
    NetEngine* engine = NetEngine::Get();
    if (!engine || socket < 0) return nullptr;
    std::lock_guard guard(engine->lock);
    auto it = engine->bySocket.find(socket);
    return it == engine->bySocket.end() ? nullptr : HandleOf(it->second);
}

int SetSocketOptions(int socket, int managed) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags >= 0) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(socket, F_SETFD, FD_CLOEXEC);
    int type = 0;
    socklen_t length = sizeof type;
    ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length);
    const int on = 1;
    if (type == SOCK_STREAM) {
        // A listener can be opened again at once after a restart.
        if (managed) ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    NetEngine* engine = NetEngine::Get();
    if (auto node = engine ? engine->RefBySocket(socket) : nullptr) {
        std::lock_guard guard(node->lock);
        node->managed = managed != 0;
    }
    return 1;
}

bool SetNodeMode(int socket, int mode) {
    NetEngine* engine = NetEngine::Get();
    auto node = engine ? engine->RefBySocket(socket) : nullptr;
    if (!node) return false;
    std::lock_guard guard(node->lock);
    if (!node->managed) return false;
    node->mode = mode;
    return true;
}

bool IsNodeWritable(NetNode* handle, long seconds, long microseconds) {
    const auto ref = RefNode(handle);
    NetNode* node = ref.get();
    if (!node) return false;
    int socket;
    {
        std::lock_guard guard(node->lock);
        if (node->closing || node->socket < 0) return false;
        if (node->writable && node->connected) return true;
        socket = node->socket;
    }
    pollfd fd{socket, POLLOUT, 0};
    const long ms = seconds * 1000 + microseconds / 1000;
    return ::poll(&fd, 1, static_cast<int>(ms)) == 1 && (fd.revents & POLLOUT);
}

int GetNodeSendSpaceLimit(NetNode* handle) {
    const auto ref = RefNode(handle);
    return ref ? static_cast<int>(ref->tx.Size()) : 0;
}

int GetNodeSendSpace(NetNode* handle) {
    const auto ref = RefNode(handle);
    NetNode* node = ref.get();
    if (!node) return 0;
    std::lock_guard guard(node->lock);
    return static_cast<int>(node->tx.Free());
}

bool SetNodeState(int socket, int state) {
    NetEngine* engine = NetEngine::Get();
    auto node = engine ? engine->RefBySocket(socket) : nullptr;
    if (!node) return false;
    std::lock_guard guard(node->lock);
    // A connect in progress keeps its state until its result is known.
    if (!(node->outgoing && !node->connected && state == kNetStateConnected)) node->state = state;
    NotifyNode(*node);
    return true;
}

int GetNodeState(NetNode* node) {
    auto ref = RefNode(node);
    if (!ref) return 0;
    std::lock_guard guard(ref->lock);
    return ref->state;
}

int GetNodeCloseReason(NetNode* node) {
    auto ref = RefNode(node);
    if (!ref) return -1;
    std::lock_guard guard(ref->lock);
    return ref->closing ? ref->closeReason : -1;
}

void DetachNodeUser(NetNode* node, void* userObject, bool hangUp) {
    auto ref = RefNode(node);
    if (!ref) return;
    std::unique_lock lock(ref->lock);
    if (ref->userObject != userObject || ref->userDetached) return;
    ref->userDetached = true;
    // The hang-up comes first: it ends a read or a write that the running
    // callback waits in, so that the wait below ends too.
    if (hangUp) {
        ref->hangupCloseSocket = true;
        HangupLocked(*NetEngine::Get(), *ref, true, 0);
    }
    if (!ref->IsDataThread()) ref->changed.wait(lock, [&] { return !ref->inCallback; });
}

int GetNetNodeCount() {
    NetEngine* engine = NetEngine::Get();
    if (!engine) return 0;
    std::lock_guard guard(engine->lock);
    return static_cast<int>(engine->nodes.size());
}
