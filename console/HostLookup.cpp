// getaddrinfo lookups (IPv4 only: the server's addresses and its DNS client
// are IPv4) and the resolv.conf reader.
#include "console/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>

namespace tarvex {

// Gathers IPv4 addresses from the system resolver and from a resolver configuration file, and
// formats them for display. The lookups return nullopt instead of an empty list, so a result that
// is present holds at least one address when it comes from SystemLookup. LocalHostAddresses
// delegates to the resolver it is given, while the file reader reports problems as an empty
// vector.
std::optional<std::vector<std::string>> SystemLookup(const std::string& name) {
    if (name.empty()) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    if (addresses.empty()) return std::nullopt;
    return addresses;
}

std::optional<std::vector<std::string>> LocalHostAddresses(const Resolver& resolve) {
    // gethostname need not terminate a truncated name. The zeroed buffer and the byte held back
    // from the call guarantee a terminator.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return resolve(name);
}

std::string TipText(const std::vector<std::string>& addresses) {
    std::string text = "Tarvex: ";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // Separators go between entries, so a single address has none and an empty list leaves
        // just the prefix.
        if (i > 0) text += ';';
        text += addresses[i];
    }
    return text;
}

std::vector<std::string> ResolvConfNameServers(const std::string& path) {
    std::vector<std::string> servers;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        in_addr parsed{};
        if (words >> keyword >> address && keyword == "nameserver" &&
            ::inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
            servers.push_back(address);
        }
    }
    return servers;
}

}  // namespace tarvex
