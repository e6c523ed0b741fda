// tarvex-postlogin: the siblings' post-login hook (Dovecot's script-login
// runs it with the session's program as its arguments and the client's
// address in IP).  It registers the client's IPv4 address in the store, so
// that the SMTP receiver lets that address relay for a while, and then runs
// the session.  A failed registration is reported on standard error (into
// Dovecot's log) and never ends the session.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "userdb/TarvexDb.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* ip = std::getenv("IP");
    std::string address = ip ? ip : "";
    // An IPv4 client on an IPv6 socket.
    if (address.rfind("::ffff:", 0) == 0) address.erase(0, 7);
    in_addr parsed{};
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
        if (!TarvexUserDb_RegisterIpAddress(address.c_str(), 0)) {
            std::fprintf(stderr, "Cannot register the address %s for relaying in the store.\n",
                         address.c_str());
        }
    }
    ::execv(argv[1], argv + 1);
    std::perror("tarvex-postlogin: exec");
    return 111;
}
