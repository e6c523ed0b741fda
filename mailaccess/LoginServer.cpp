// The login dictionary's socket: accepts Dovecot's connections and feeds
// their lines to LoginDictConnection, all in one thread that sleeps in
// poll() between requests.  Replies are small; one that the peer does not
// take at once waits for POLLOUT, and the peer's input is not read meanwhile.
#include "mailaccess/LoginServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace tarvex {

namespace {

// Start sets up the listening socket and the stop descriptor before it launches the thread; Stop
// wakes that thread through the descriptor and joins it before resetting either. In between, Serve
// alone holds the clients, so they need no lock. For a ready client it flushes old output, reads
// and answers complete lines, then flushes the replies. A Client joins a descriptor to its own
// protocol state, the start of an unfinished line and unsent replies, and erasing it drops open
// transactions too.
struct Client {
    Client(int descriptor, LoginBackend& backend) : fd(descriptor), dict(backend) {}
    UniqueFd fd;
    LoginDictConnection dict;
    std::string input;
    std::string output;
};

// Writes what `client` has waiting; false when the connection is gone.
bool Flush(Client& client) {
    while (!client.output.empty()) {
        const ssize_t sent =
            ::send(client.fd.Get(), client.output.data(), client.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        // A full socket buffer is no failure: the rest stays in `output`, and Serve then polls for
        // POLLOUT. If 60 of 100 bytes were taken, 40 remain.
        if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        client.output.erase(0, static_cast<size_t>(sent));
    }
    return true;
}

// kMalformed differs from kClosed only in that Serve notes it.
enum class ReadResult { kOpen, kClosed, kMalformed };

// Reads what arrived and answers its complete lines.
ReadResult ReadRequests(Client& client) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(client.fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::kOpen : ReadResult::kClosed;
        if (got == 0) return ReadResult::kClosed;
        client.input.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = client.input.find('\n', start)) != std::string::npos; start = end + 1) {
            if (!client.dict.HandleLine(std::string_view(client.input).substr(start, end - start),
                                        client.output))
                return ReadResult::kMalformed;
        }
        // Keeps just the unfinished line: after "Lab\nLc", `start` is 4 and "Lc" waits for its LF.
        client.input.erase(0, start);
        // HandleLine limits complete lines; this bounds one whose LF never comes.
        if (client.input.size() > LoginDictConnection::kMaxLine) return ReadResult::kMalformed;
        // A short read means the socket was drained; anything arriving later wakes poll() again.
        if (static_cast<size_t>(got) < sizeof buffer) return ReadResult::kOpen;
    }
}

}  // namespace

int LoginServer::Start(const std::string& path, uid_t uid, gid_t gid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= reserves a byte for the terminating NUL that the memcpy copies along.
    if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat existing {};
    // lstat does not follow a symbolic link, so a link here yields EEXIST instead of being
    // replaced.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return EEXIST;
        if (::unlink(path.c_str()) != 0) return errno;
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return errno;
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno;
    // Set as soon as bind has created the file, so that Stop removes it even if a later step
    // fails.
    path_ = path;
    // Mode and owner are set before listen, since no client can connect until then.
    if (::chmod(path.c_str(), 0600) != 0) return errno;
    if (::geteuid() == 0 && ::chown(path.c_str(), uid, gid) != 0) return errno;
    if (::listen(listener.Get(), 64) != 0) return errno;
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return errno;
    // Serve reads both members, so they must be in place before the thread starts.
    listener_ = std::move(listener);
    stop_ = std::move(stop);
    thread_ = std::thread([this] { Serve(); });
    return 0;
}

// May run twice, as the destructor calls it too: after the first call the thread is not joinable
// and path_ is empty.
void LoginServer::Stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // An eventfd write of 1 fails only when the counter is full.
        [[maybe_unused]] const ssize_t written = ::write(stop_.Get(), &one, sizeof one);
        thread_.join();
    }
    listener_.Reset();
    stop_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

void LoginServer::Serve() {
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<pollfd> waits;
    // After a failed accept (out of descriptors) the listener rests a while
    // instead of waking the loop at once again.
    bool acceptRests = false;
    for (;;) {
        const bool resting = std::exchange(acceptRests, false);
        const bool accepting = clients.size() < kMaxConnections && !resting;
        waits.clear();
        waits.push_back({stop_.Get(), POLLIN, 0});
        // The entry stays even with no events requested, so client i is always at waits[i + 2].
        // Meanwhile new connections queue in the backlog.
        waits.push_back({listener_.Get(), static_cast<short>(accepting ? POLLIN : 0), 0});
        for (const auto& client : clients)
            waits.push_back(
                {client->fd.Get(), static_cast<short>(client->output.empty() ? POLLIN : POLLOUT), 0});
        // The one-second limit applies only while the listener rests; without it, an idle server
        // would not get back to accepting.
        if (::poll(waits.data(), waits.size(), resting ? 1000 : -1) < 0) {
            if (errno == EINTR) continue;
            note_(std::string("The login dictionary cannot wait for requests: ") + std::strerror(errno));
            return;
        }
        if (waits[0].revents != 0) return;

        // Going backwards, an erase moves only clients already handled, so the lower indexes still
        // match `waits`.
        for (size_t i = clients.size(); i-- > 0;) {
            const short events = waits[i + 2].revents;
            if (events == 0) continue;
            Client& client = *clients[i];
            bool open = Flush(client);
            // Hang-ups and errors go through recv as well, so requests sent before the peer closed
            // are still read.
            if (open && client.output.empty() && (events & (POLLIN | POLLHUP | POLLERR))) {
                const ReadResult result = ReadRequests(client);
                if (result == ReadResult::kMalformed)
                    note_("A malformed request to the login dictionary; its connection is closed.");
                open = result == ReadResult::kOpen && Flush(client);
            }
            if (!open) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }

        // New clients are added after the loop above because `waits` has no entries for them.
        if (waits[1].revents & POLLIN) {
            while (clients.size() < kMaxConnections) {
                const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    clients.push_back(std::make_unique<Client>(fd, backend_));
                    continue;
                }
                if (errno == EINTR) continue;
                // A connection aborted before its accept is the peer's doing and needs neither a
                // note nor a rest.
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
                    note_(std::string("The login dictionary cannot accept a connection: ") +
                          std::strerror(errno));
                    acceptRests = true;
                }
                break;
            }
        }
    }
}

}  // namespace tarvex
