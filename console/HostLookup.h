// Name lookups of the console: a host name's IPv4 addresses through the
// system resolver (getaddrinfo), the addresses of this machine for the tray
// icon's tip, and the name servers of resolv.conf.  Lookups block, so the Qt
// console runs them off its UI thread; the page logic takes a Resolver so
// that tests can answer for it.  Names come from the operator or the store.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

// The IPv4 addresses of a name in dotted form, in the resolver's order;
// nullopt when the lookup fails or finds none.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& name)>;

std::optional<std::vector<std::string>> SystemLookup(const std::string& name);

// This machine's host name looked up with `resolve`; nullopt on failure.
std::optional<std::vector<std::string>> LocalHostAddresses(const Resolver& resolve);

// "Tarvex: 192.0.2.5;10.1.2.3"
std::string TipText(const std::vector<std::string>& addresses);

// The IPv4 "nameserver" lines of a resolv.conf, in file order.
std::vector<std::string> ResolvConfNameServers(const std::string& path = "/etc/resolv.conf");

}  // namespace tarvex
