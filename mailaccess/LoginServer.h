// The UNIX socket that serves the login dictionary to the private Dovecot:
// one thread waiting in poll() on the listening socket, its connections and
// a stop descriptor.  The socket is the mailboxes' owner's, mode 0600:
// Dovecot's auth and mail processes run as that user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

#include "mailaccess/LoginDict.h"
#include "platform/UniqueFd.h"

namespace tarvex {

class LoginServer {
  public:
    using Note = std::function<void(const std::string&)>;
    // `backend` and `note` must outlive the server; `note` gets the
    // server's own faults (a refused request, a failed accept).
    LoginServer(LoginBackend& backend, Note note) : backend_(backend), note_(std::move(note)) {}
    ~LoginServer() { Stop(); }
    LoginServer(const LoginServer&) = delete;
    LoginServer& operator=(const LoginServer&) = delete;

    // Binds `path` (a left-over socket there is replaced), gives it to
    // `uid`/`gid` when running as root, and starts serving; 0 or an errno.
    int Start(const std::string& path, uid_t uid, gid_t gid);
    // Ends the thread and every connection; the socket file is removed.
    void Stop();

    static constexpr size_t kMaxConnections = 128;

  private:
    void Serve();

    LoginBackend& backend_;
    Note note_;
    std::string path_;
    UniqueFd listener_;
    UniqueFd stop_;
    std::thread thread_;
};

}  // namespace tarvex
