// The stream layer: the engine callbacks as virtual operations, the three
// ways of opening a node, and line reading with bounded, never-cut lines.
// See net/CInetStream.h.  Host names come from the configuration or DNS
// answers; they are parsed strictly or given to the system resolver.
#include "net/CInetStream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "util/KvIpv4.h"

namespace {

// errno values and the resolver codes of util/KvIpv4.h.
std::string ErrorText(int code) {
    // Splits the two code ranges held in one int: 111, for example, goes to strerror, while 10000
    // and above go to the resolver's texts.
    if (code >= 10000) return ResolverErrorText(code, false);
    return std::strerror(code);
}

// Uses the steady clock so that a change of the system time neither shortens nor stretches the
// deadlines in WaitRead.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- engine callbacks ----

int OnNodeCreated(int /*serviceId*/, void* userObject, void** outUserObject) {
    if (outUserObject) *outUserObject = userObject;
    return 1;
}

// The user object here is the listening stream, whose OnAccept makes a separate stream for the
// socket. A 0 goes back when no stream could be started; the socket itself is not closed on this
// path.
int OnNodeAccepted(int /*serviceId*/, void* listeningUserObject, int socket, const sockaddr_in& peer) {
    auto* stream = static_cast<CInetStream*>(listeningUserObject);
    return stream->OnAccept(socket, peer, 0) ? 1 : 0;
}

// The stream is its node's user object, given as "this" to AddSocket. After OnConnect returns
// false the stream is not touched again, so inCallback_ then stays set.
int OnNodeConnected(NetNode* node, int /*serviceId*/, void* context, void* userObject, int error,
                    uint32_t /*connectValue1*/, uint32_t /*connectValue2*/) {
    auto* stream = static_cast<CInetStream*>(userObject);
    stream->EnterCallback(node, context);
    const bool result = stream->OnConnect(error);
    if (result) stream->inCallback_ = false;
    return result ? 1 : 0;
}

int OnNodeData(NetNode* node, int /*serviceId*/, void* context, void* userObject) {
    auto* stream = static_cast<CInetStream*>(userObject);
    stream->EnterCallback(node, context);
    if (!stream->startedData_) {
        stream->startedData_ = true;
        if (!stream->OnFirstData()) return 0;
    }
    const bool result = stream->OnData(context);
    if (result) {
        // As the node sends what waits in its ring when a pass ends.
        if (stream->layer_) stream->FlushLayer();
        stream->inCallback_ = false;
    }
    return result ? 1 : 0;
}

int OnNodeDatagram(NetNode* node, void* userObject, int /*serviceId*/, const void* bytes, int length,
                   const sockaddr_in& source, int /*addressLength*/) {
    auto* stream = static_cast<CInetStream*>(userObject);
    // A datagram has no context, so currentContext_ is null while OnDatagram runs.
    stream->EnterCallback(node, nullptr);
    const bool result = stream->OnDatagram(bytes, length, source);
    if (result) stream->inCallback_ = false;
    return result ? 1 : 0;
}

// The order matters: both addresses and the close reason are read from the node, so they must be
// fetched before node_ is cleared. OnClose comes last because nothing of the stream may be used
// after it.
void OnNodeClosed(void* userObject, int /*serviceId*/, void* context) {
    auto* stream = static_cast<CInetStream*>(userObject);
    KvString ignored;
    stream->GetLocalAddress(ignored);  // kept for OnDisconnect
    stream->GetPeerAddress(ignored);
    stream->closeReason_ = GetNodeCloseReason(stream->GetNode());
    // Node operations from OnDisconnect on find no node (IsClosing() is
    // true); the opened node's handle stays for Close(), which waits for
    // this callback.
    stream->node_.store(nullptr, std::memory_order_release);
    stream->OnClose(context);  // may delete the stream
}

// ---- construction ----

void CInetStream::InitFromTable(CINetClass* table, const KvString& commonName) {
    // A null table means the process-wide one. If there is none either, the service id is -1 and
    // the type falls back to stream; opening a server or a connection later looks the service up
    // again and reports what is missing.
    table_ = table ? table : CINetClass::GetInstance();
    commonName_ = commonName;
    serviceId_ = table_ ? table_->GetServiceId(commonName) : -1;
    const int type = table_ ? table_->GetSocketType(commonName) : -1;
    socketType_ = type == kInetSocketDatagram ? kInetSocketDatagram : kInetSocketStream;
}

CInetStream::CInetStream(CINetClass* table, CInetStream* parent, const KvString& commonName,
                         int requestedPort, bool startNow, int modeValue, int controlIntervalMs)
    : parent_(parent), mode_(kServerMode), modeValue_(modeValue), requestedPort_(requestedPort) {
    InitFromTable(table, commonName);
    // A constructor cannot return the result, so startedResult_ and the last error tell whether
    // the start worked.
    if (startNow) StartStream(controlIntervalMs);
}

CInetStream::CInetStream(CINetClass* table, CInetStream* parent, const KvString& commonName, int socket,
                         bool startNow, int controlIntervalMs)
    : parent_(parent), mode_(kAcceptedMode), socket_(socket) {
    InitFromTable(table, commonName);
    // An accepted stream takes its type and ring sizes from the parent rather than the table. They
    // must be set before StartStream, since AttachSocket passes them to AddSocket.
    if (parent_) {
        socketType_ = parent_->socketType_;
        receiveRingSize_ = parent_->receiveRingSize_;
        sendRingSize_ = parent_->sendRingSize_;
    }
    // StartStream sets the result before the node starts: an accepted
    // stream may end, and delete itself, before the start returns.
    if (startNow) StartStream(controlIntervalMs);
}

CInetStream::CInetStream(CINetClass* table, CInetStream* parent, const KvString& commonName,
                         const KvString& remoteHost, int port, bool startNow, int controlIntervalMs)
    : parent_(parent), mode_(kOutgoingMode), remoteHost_(remoteHost), port_(port) {
    InitFromTable(table, commonName);
    if (startNow) OpenConnection(controlIntervalMs);  // sets startedResult_ itself
}

CInetStream::~CInetStream() {
    // When OnClose deletes the stream it has already cleared ownsNode_, so Close() is skipped and
    // the stream does not wait for the very callback it is being deleted in. The event is set
    // after the node has been let go.
    if (ownsNode_.load()) Close();
    if (destroyedEvent_) destroyedEvent_->Set();
}

// Opens the node in the way the constructor chose. A second start is refused while startedResult_
// is true; a failed start resets it, so the call can be repeated.
bool CInetStream::StartStream(int controlIntervalMs) {
    if (startedResult_) {
        SetLastError("StartStream::Node already started.");
        return false;
    }
    // A started node may end, and a stream that deletes itself when its
    // node closes be gone, before the start returns: the result is set
    // first, and nothing of the stream is touched after a start that worked.
    startedResult_ = true;
    bool started = false;
    switch (mode_) {
        case kServerMode:
            started = OpenServer(controlIntervalMs);
            break;
        case kAcceptedMode:
            started = AttachSocket(controlIntervalMs);
            break;
        default:
            // Sets startedResult_ itself: once its connect has begun the
            // stream may end, and delete itself, in its own thread.
            startedResult_ = false;
            return OpenConnection(controlIntervalMs);
    }
    if (!started) startedResult_ = false;
    return started;
}

void CInetStream::SetLastError(const KvString& text, int code) {
    lastError_ = text;
    lastErrorCode_ = code;
}

bool CInetStream::ParseDottedHost(std::string_view host, in_addr& address) {
    uint32_t value = 0;
    std::size_t position = 0;
    for (int item = 0; item < 4; ++item) {
        if (item > 0) {
            if (position >= host.size() || host[position] != '.') return false;
            ++position;
        }
        const std::size_t start = position;
        unsigned number = 0;
        // Stops after four digits, so number is at most 9999 and cannot overflow, while a fourth
        // digit still shows up: "1234" is read whole and rejected as above 255.
        while (position < host.size() && host[position] >= '0' && host[position] <= '9' &&
               position - start < 4)
            number = number * 10 + static_cast<unsigned>(host[position++] - '0');
        if (position == start || number > 255) return false;
        value = value << 8 | number;
    }
    if (position != host.size()) return false;
    address.s_addr = htonl(value);
    return true;
}

// Makes a non-blocking IPv4 socket and fills in the address to bind or connect to. On failure it
// returns -1 with the reason in lastErrorCode_ and leaves no socket open; the callers write the
// error text. serviceName_ and socketType_ must already be set, which LookUpService does.
int CInetStream::CreateSocket(bool withHost, int port, sockaddr_in& address) {
    const bool datagram = socketType_ == kInetSocketDatagram;
    const int socket =
        ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        lastErrorCode_ = errno;
        return -1;
    }
    SetSocketOptions(socket, mode_ == kServerMode || datagram);
    address = {};
    address.sin_family = AF_INET;
    if (port == -1) {
        const servent* entry = ::getservbyname(serviceName_.c_str(), datagram ? "udp" : "tcp");
        port = entry ? ntohs(static_cast<uint16_t>(entry->s_port)) : table_->GetDefaultPort(commonName_);
    }
    // A negative port such as -2 becomes 0, which lets the system choose a free port at bind.
    address.sin_port = htons(static_cast<uint16_t>(port == -2 || port < 0 ? 0 : port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // The address stays INADDR_ANY for servers, for datagram sockets, and for an empty host or
    // "any". A dotted address is used directly; other names go to the resolver, which may block
    // the calling thread.
    if (withHost && !remoteHost_.empty() && remoteHost_ != "any" && !datagram) {
        if (!ParseDottedHost(remoteHost_, address.sin_addr)) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            // No service is passed because only the address is wanted; the port was set above. The
            // hints limit the answers to IPv4, which makes the sockaddr_in cast below valid, and
            // the first answer is used.
            const int result = ::getaddrinfo(remoteHost_.c_str(), nullptr, &hints, &found);
            if (result != 0 || !found) {
                lastErrorCode_ = ResolverErrorFromEai(result);
                ::close(socket);
                return -1;
            }
            address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
            ::freeaddrinfo(found);
        }
    }
    return socket;
}

// Fills in port when it is -1 and refreshes socketType_ and serviceName_ from the table. Callers
// pass their own error texts, so the same failure reads differently for a server and a connection.
bool CInetStream::LookUpService(int& port, const char* noPort, const char* noType, const char* noName) {
    if (port == -1) port = table_ ? table_->GetDefaultPort(commonName_) : -1;
    if (port == -1) {
        SetLastError(noPort);
        return false;
    }
    const int type = table_->GetSocketType(commonName_);
    if (type == -1) {
        SetLastError(noType);
        return false;
    }
    // Replaces the value from InitFromTable, where an unknown service had been taken for a stream;
    // here the type is known to be in the table.
    socketType_ = type;
    serviceName_ = table_->GetServiceName(commonName_);
    if (serviceName_.empty()) {
        SetLastError(noName);
        return false;
    }
    return true;
}

// Binds the socket and stores the port really in use in boundPort_. On failure it closes the
// socket itself, so callers just return and must not close it again.
bool CInetStream::BindAndKeepPort(int socket, const sockaddr_in& address) {
    int error = 0;
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        error = errno;
        SetLastError(fmt::format("Unable to bind to port: {}", error), error);
    } else {
        sockaddr_in bound{};
        // Asking the system is needed because a request for port 0 gets its real number only at
        // bind: asked for 0, boundPort_ may become 40001, for instance.
        socklen_t length = sizeof bound;
        if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) < 0 ||
            length != sizeof bound) {
            // A wrong length sets no errno. The code must not be 0, because error is also what
            // decides below whether the socket is closed and false returned.
            error = errno ? errno : EINVAL;
            SetLastError(fmt::format("Error getting port from winsock: {}", error), error);
        } else {
            boundPort_ = ntohs(bound.sin_port);
        }
    }
    if (error) ::close(socket);
    return error == 0;
}

// Goes from lookup through socket, bind and node to listening or receiving datagrams. Until
// AddSocket has worked this method must close the socket on failure; afterwards the node owns it,
// and failures go through fail() instead.
bool CInetStream::OpenServer(int controlIntervalMs) {
    int port = -1;
    if (!LookUpService(port, "Unable to find port to request.", "Unable to find service type for request.",
                       "Unable to find service name for request."))
        return false;
    const int type = socketType_;
    // The requested port replaces the table's default only after the lookup, so the service needs
    // a default port in the table even when another is requested.
    if (requestedPort_ != -1) port = requestedPort_;

    sockaddr_in address;
    const int socket = CreateSocket(false, port, address);
    if (socket < 0) {
        SetLastError(fmt::format("Unable to create socket for service: {}", lastErrorCode_), lastErrorCode_);
        return false;
    }
    if (!BindAndKeepPort(socket, address)) return false;

    // "this" becomes the node's user object, which the engine callbacks cast back to CInetStream.
    if (!AddSocket(socket, 2, 0, 0, 0, this, receiveRingSize_, sendRingSize_, serviceId_,
                   type == kInetSocketStream, nullptr, controlIntervalMs)) {
        ::close(socket);
        SetLastError("Unable to add to chain.");
        return false;
    }
    NetNode* node = FindNodeBySocket(socket);
    AdoptNode(node);
    const auto fail = [&](const KvString& text, int code) {
        LetGoOfNode();  // the node's end closes the socket
        SetLastError(text, code);
        return false;
    };
    SetSocketOptions(socket, 1);
    if (!SetNodeMode(socket, modeValue_)) return fail("Unable to set mode of socket.", 0);
    socket_ = socket;
    currentNode_ = node;  // before the node runs (see StartStream)
    int error = 0;
    // Starting comes last, once mode, socket_ and currentNode_ are set, since callbacks may run
    // from here on.
    const bool started = type == kInetSocketStream ? ListenNode(socket, kListenBacklog, &error)
                                                   : StartDatagramNode(socket, 0, &error);
    if (!started) return fail(fmt::format("Error trying to register listen for socket: {}", error), error);
    return true;
}

// Opens the outgoing side. Unlike the other ways of opening it sets startedResult_ itself, as the
// constructor may call it directly. The errors before the node starts are returned here; the later
// result of a connect arrives through OnConnect.
bool CInetStream::OpenConnection(int controlIntervalMs) {
    int port = port_;
    if (!LookUpService(port, "Cannot determine legal port for connection.",
                       "Cannot find service type for request.", "Cannot find service name for request."))
        return false;
    const int type = socketType_;
    lastErrorCode_ = 0;

    const bool any = remoteHost_ == "any";
    sockaddr_in address;
    // For "any" the port -2 becomes 0 in CreateSocket, and the bind below then picks a free port
    // and records it in boundPort_. A named host keeps its port and is not bound here.
    const int socket = CreateSocket(true, any ? -2 : port, address);
    if (socket < 0) {
        SetLastError(fmt::format("Cannot create socket to remote server ({}): {}", lastErrorCode_,
                                 ErrorText(lastErrorCode_)),
                     lastErrorCode_);
        return false;
    }
    if (any) {
        if (!BindAndKeepPort(socket, address)) return false;
    }
    if (!AddSocket(socket, 3, 0, 0, 0, this, receiveRingSize_, sendRingSize_, serviceId_,
                   type == kInetSocketStream, nullptr, controlIntervalMs)) {
        ::close(socket);
        SetLastError("Cannot create socket node to remote server.");
        return false;
    }
    NetNode* node = FindNodeBySocket(socket);
    if (!node) {
        SetLastError("Socket node to remote server not created.");
        return false;
    }
    AdoptNode(node);
    socket_ = socket;
    currentNode_ = node;
    // Nothing of this object is touched once the node has started: the
    // stream may have ended, and deleted itself, by the time the call
    // returns.  (The node's state is the engine's: it is "connecting" until
    // the connect's result is known.)
    startedResult_ = true;
    if (type == kInetSocketStream) {
        // Both are stored before ConnectNode, because a write after it could hit a stream that has
        // already deleted itself.
        remoteAddress_ = address;
        port_ = port;
        // A nonzero return means that the connect did not begin, so no callback will delete the
        // stream and it can still be cleaned up here. Zero means only that it is under way.
        if (const int error = ConnectNode(socket, address, 0, 0, connectTimeLimitMs_); error != 0) {
            startedResult_ = false;  // not started: the object is still this thread's
            LetGoOfNode();
            SetLastError(
                fmt::format("Cannot create socket to remote server ({}): {}", error, ErrorText(error)),
                error);
            return false;
        }
    } else {
        int error = 0;
        StartDatagramNode(socket, 0, &error);
    }
    return true;
}

// Puts an already connected socket into a node; there is no separate start call as for a server or
// connection. On failure the socket is left open, and OnAccept passes the false on to whoever
// handed it over.
bool CInetStream::AttachSocket(int controlIntervalMs) {
    if (!AddSocket(socket_, 4, 0, 0, 0, this, receiveRingSize_, sendRingSize_, serviceId_,
                   socketType_ == kInetSocketStream, nullptr, controlIntervalMs)) {
        SetLastError("Unable to add to chain.");
        return false;
    }
    NetNode* node = FindNodeBySocket(socket_);
    AdoptNode(node);
    currentNode_ = node;
    return true;
}

// Keeps two handles to the same node. node_ serves the operations and is cleared as soon as the
// node closes; openedNode_ stays until LetGoOfNode, so that Close() still has something to wait
// on.
void CInetStream::AdoptNode(NetNode* node) {
    openedNode_.store(node);
    node_.store(node, std::memory_order_release);
}

// Clears node_ first so that new operations find no node. The exchange hands the opened node to
// one caller only; a second call gets null and does nothing.
void CInetStream::LetGoOfNode() {
    node_.store(nullptr);
    if (NetNode* node = openedNode_.exchange(nullptr)) DetachNodeUser(node, this, true);
}

// Called at the start of the connect, data and datagram callbacks, so that the virtual operations
// can see which node and context they run for.
void CInetStream::EnterCallback(NetNode* node, void* context) {
    currentNode_ = node;
    currentContext_ = context;
    inCallback_ = true;
}

// ---- virtual operations: base behaviour ----

bool CInetStream::OnDatagram(const void*, int, const sockaddr_in&) {
    return false;
}

bool CInetStream::OnAccept(int socket, const sockaddr_in&, int) {
    // A stream that has a parent passes it on instead of itself, so accepted streams share one
    // parent and with it one stop flag.
    CInetStream* parent = parent_ ? parent_ : this;
    // Deletes itself when its node closes, maybe before StartStream returns.
    auto* accepted = new CInetStream(table_, parent, commonName_, socket, false, 2000);
    if (accepted->StartStream(2000)) return true;
    delete accepted;
    return false;
}

// OnClose and Close() both exchange ownsNode_, and the first one wins. If Close() won, its caller
// still owns the object, so this neither reports a disconnect nor deletes. Otherwise OnDisconnect
// runs while the object is still whole, then it is deleted.
bool CInetStream::OnClose(void* context) {
    if (!ownsNode_.exchange(false)) return false;
    OnDisconnect(context);
    delete this;
    return true;
}

void CInetStream::OnDisconnect(void*) {}

bool CInetStream::OnFirstData() {
    return true;
}

bool CInetStream::OnData(void*) {
    return true;
}

bool CInetStream::OnConnect(int) {
    return true;
}

// ---- operations ----

int CInetStream::WaitRead(const ReadStep& read, int waitMs, int totalLimitMs) {
    const std::atomic<bool>* stop = parent_ ? &parent_->stopRequested_ : nullptr;
    const int64_t deadline = totalLimitMs > 0 ? NowMs() + totalLimitMs : 0;
    for (;;) {
        // Zero tells the step that there is no limit, so a deadline already reached must be passed
        // as 1: with 20 ms overdue, max(1, -20) gives 1 and the step returns soon.
        const int64_t left = deadline ? std::max<int64_t>(1, deadline - NowMs()) : 0;
        const int result = read(waitMs != 0, static_cast<int>(left), stop);
        // kLine stands for any success, for bytes as well as for lines.
        if (result >= 0) {
            readStatus_ = ReadStatus::kLine;
            return result;
        }
        // The order sets which reason wins when several hold: closed, then timed out, then
        // stopped, then nothing there yet. A negative result with none of these, while waiting,
        // tries again with the time left.
        if (result == kNetClosed || result == kNetClosedOnRequest)
            readStatus_ = ReadStatus::kClosed;
        else if (result == kNetTimedOut || (deadline && NowMs() >= deadline))
            readStatus_ = ReadStatus::kTimedOut;
        else if (IsStopRequested())
            readStatus_ = ReadStatus::kStopped;
        else if (waitMs == 0)
            readStatus_ = ReadStatus::kNoLine;
        else
            continue;
        return result;
    }
}

bool CInetStream::ReadLine(KvString& text, bool& closed, int /*pollMs*/, int waitMs, int totalLimitMs) {
    text.clear();
    NetNode* node = GetNode();
    WaitRead(
        [&](int wait, int timeoutMs, const std::atomic<bool>* stop) {
            if (!node) return kNetClosed;
            if (layer_) return ReadLayerLine(node, wait, timeoutMs, stop);
            return ReadNodeLineInto(node, line_, lineLimit_, wait, timeoutMs, stop);
        },
        waitMs, totalLimitMs);
    closed = readStatus_ == ReadStatus::kClosed;
    if (closed) line_.Clear();  // a last line without its line end
    if (readStatus_ != ReadStatus::kLine) return false;
    lineInfo_ = {line_.end, line_.length > lineLimit_, line_.length};
    text = std::move(line_.text);
    line_.Clear();
    return true;
}

bool CInetStream::TakePlainLine() {
    if (plainInStart_ >= plainIn_.size()) return false;
    bool complete = false;
    plainInStart_ += GatherLine(line_, plainIn_.data() + plainInStart_, plainIn_.size() - plainInStart_,
                                lineLimit_, complete);
    if (plainInStart_ >= plainIn_.size()) {
        plainIn_.clear();
        plainInStart_ = 0;
    }
    return complete;
}

int CInetStream::ReadLayerLine(NetNode* node, int wait, int timeoutMs, const std::atomic<bool>* stop) {
    // Replies written without a flush go before the read waits for the peer.
    if (!FlushLayer()) return kNetClosed;
    const auto fromPlain = [&]() -> int {
        for (;;) {
            if (TakePlainLine()) return 1;
            const int got = layer_->ReadPlain(plainIn_);
            if (got < 0) return kNetClosed;
            if (got == 0) return SendLayerOutput() ? kNetNoLine : kNetClosed;
        }
    };
    if (const int result = fromPlain(); result != kNetNoLine) return result;
    char buffer[16384];
    const int read = ReadNodeBytes(node, buffer, sizeof buffer, wait, timeoutMs, stop);
    if (read <= 0) return read == 0 ? kNetNoLine : read;
    if (!layer_->PutInput(buffer, static_cast<std::size_t>(read))) {
        SendLayerOutput();  // the alert
        return kNetClosed;
    }
    return fromPlain();
}

bool CInetStream::SendLayerOutput() {
    layer_->TakeOutput(layerOut_);
    if (layerOut_.empty()) return true;
    const NetPiece piece{layerOut_.data(), layerOut_.size()};
    const std::atomic<bool>* stop = parent_ ? &parent_->stopRequested_ : nullptr;
    const bool sent = WriteNodePieces(GetNode(), &piece, 1, 1, stop, 1) == 1;
    layerOut_.clear();
    return sent;
}

bool CInetStream::FlushLayer() {
    if (!plainOut_.empty()) {
        const bool written = layer_->WritePlain(plainOut_);
        plainOut_.clear();
        if (!written) {
            SendLayerOutput();
            return false;
        }
    }
    return SendLayerOutput();
}

void CInetStream::DiscardReceived() {
    line_.Clear();
    plainIn_.clear();
    plainInStart_ = 0;
    NetNode* node = GetNode();
    char buffer[4096];
    while (node && ReadNodeBytes(node, buffer, sizeof buffer, 0, 0, nullptr) > 0) {
    }
}

bool CInetStream::StartLayer(std::unique_ptr<StreamLayer> layer, int timeLimitMs, std::string& error) {
    NetNode* node = GetNode();
    if (!node) {
        error = "the connection is closed";
        return false;
    }
    layer_ = std::move(layer);
    const std::atomic<bool>* stop = parent_ ? &parent_->stopRequested_ : nullptr;
    const int64_t deadline = NowMs() + std::max(1, timeLimitMs);
    char buffer[16384];
    for (;;) {
        const StreamLayer::Step step = layer_->Handshake();
        const bool sent = SendLayerOutput();
        if (step == StreamLayer::Step::kDone && sent) return true;
        if (step == StreamLayer::Step::kFailed || !sent) {
            error = step == StreamLayer::Step::kFailed ? layer_->GetFailure() : "the connection is closed";
            return false;
        }
        const int64_t left = deadline - NowMs();
        const int read = left > 0
                             ? ReadNodeBytes(node, buffer, sizeof buffer, 1, static_cast<int>(left), stop)
                             : kNetTimedOut;
        if (read > 0) {
            layer_->PutInput(buffer, static_cast<std::size_t>(read));
            continue;
        }
        if (read == kNetNoLine && !IsStopRequested() && NowMs() < deadline) continue;
        error = read == kNetTimedOut || NowMs() >= deadline ? "the handshake took too long"
                : IsStopRequested()                         ? "the server is stopping"
                                                            : "the peer closed the connection";
        return false;
    }
}

int CInetStream::ReadBytes(void* buffer, int maxLength, int waitMs, int totalLimitMs) {
    NetNode* node = GetNode();
    const int result = WaitRead(
        [&](int wait, int timeoutMs, const std::atomic<bool>* stop) {
            return node ? ReadNodeBytes(node, buffer, maxLength, wait, timeoutMs, stop) : kNetClosed;
        },
        waitMs, totalLimitMs);
    // Returns 0 for a closed, timed out, stopped or empty read alike; readStatus_ tells them
    // apart.
    return readStatus_ == ReadStatus::kLine ? result : 0;
}

bool CInetStream::WriteString(std::string_view text, bool appendCrLf, bool flush) {
    NetNode* node = GetNode();
    if (!node) return false;
    if (layer_) {
        plainOut_.append(text);
        if (appendCrLf) plainOut_.append("\r\n");
        // Lines of a body gather into records of up to 16 KB.
        return !flush && plainOut_.size() < 16384 ? true : FlushLayer();
    }
    NetPiece pieces[2];
    int count = 0;
    if (!text.empty()) pieces[count++] = {text.data(), text.size()};
    if (appendCrLf) pieces[count++] = {"\r\n", 2};
    if (count == 0) return true;
    const std::atomic<bool>* stop = parent_ ? &parent_->stopRequested_ : nullptr;
    return WriteNodePieces(node, pieces, count, 1, stop, flush) == 1;
}

void CInetStream::Flush() {
    if (layer_) FlushLayer();
    FlushNode(GetNode());
}

bool CInetStream::SendDatagram(const void* bytes, int length, const sockaddr_in& destination) {
    return SendNodeDatagram(GetNode(), bytes, length, reinterpret_cast<const sockaddr*>(&destination),
                            sizeof destination);
}

void CInetStream::SetIdleTimeout(int seconds) {
    SetNodeIdleTimeout(GetNode(), seconds);
}

bool CInetStream::Hangup(bool immediate, int waitSeconds, bool closeSocket) {
    if (layer_ && !immediate && GetNode()) {
        FlushLayer();
        layer_->Shutdown();  // close_notify before the connection's end
        SendLayerOutput();
    }
    return RequestHangup(GetNode(), immediate, waitSeconds, closeSocket);
}

void CInetStream::Redeliver() {
    RedeliverNode(GetNode());
}

bool CInetStream::IsClosing() {
    NetNode* node = GetNode();
    // No node counts as closing, which covers a stream not yet opened, one already closed and one
    // inside OnDisconnect.
    return !node || IsNodeClosing(node);
}

int CInetStream::GetSendSpace() {
    return GetNodeSendSpace(GetNode());
}

bool CInetStream::GetLocalAddress(KvString& text) {
    char buffer[100];
    // The cached text is replaced only when the node gives an address, so after the close the last
    // known one is still returned. False means that none was ever obtained.
    if (NetNode* node = GetNode(); node && GetNodeLocalAddress(node, buffer, sizeof buffer))
        localText_ = buffer;
    text = localText_;
    return !text.empty();
}

bool CInetStream::GetPeerAddress(KvString& text) {
    char buffer[100];
    // Works like GetLocalAddress with its own cache, which lets OnDisconnect still name the peer.
    if (NetNode* node = GetNode(); node && GetNodePeerAddress(node, buffer, sizeof buffer))
        peerText_ = buffer;
    text = peerText_;
    return !text.empty();
}

// Used by the next AddSocket, so call it before the start. Streams accepted later copy these
// values from their parent.
void CInetStream::SetRingSizes(int receive, int send) {
    receiveRingSize_ = receive;
    sendRingSize_ = send;
}

// Stops the streams whose parent this is, not this stream's own reads. The flag is stored before
// the wake, so that a woken reader finds it set.
void CInetStream::RequestStop() {
    stopRequested_.store(true);
    NetWakeAllNodes();
}

bool CInetStream::IsStopRequested() const {
    // A stream without a parent never counts as stopped.
    return parent_ && parent_->stopRequested_.load();
}

// Hands the text out once. The clear is needed because a moved-from string may hold anything;
// lastErrorCode_ keeps its value.
bool CInetStream::TakeLastError(KvString& text) {
    text = std::move(lastError_);
    lastError_.clear();
    return !text.empty();
}

void CInetStream::Close() {
    // The opened node, not the current one: the node may be ending in its
    // own thread right now, and Close() must still wait for its last
    // callback.
    if (!openedNode_.load() || !ownsNode_.exchange(false)) return;
    LetGoOfNode();
}
