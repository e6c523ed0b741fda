// How the DNS client's queries reach the network.  Every query leaves from a
// socket of its own, bound to a port the kernel picks at random (RFC 5452
// section 9.2), so that a forger must guess the port as well as the id; each
// datagram that arrives is handed on with the socket it came in on and its
// source address, for the client to match against the query it awaits.
// Nothing is checked here: the client trusts no datagram.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "util/KvString.h"

// A socket of the transport; 0 is none.
using DnsSocketId = uint64_t;

class DnsDatagramReceiver {
  public:
    virtual ~DnsDatagramReceiver() = default;
    // One datagram that arrived on `socket` from `source`.  May run in any
    // thread, and in several at once.
    virtual void OnDatagram(DnsSocketId socket, const uint8_t* bytes, std::size_t length,
                            const sockaddr_in& source) = 0;
};

class DnsTransport {
  public:
    virtual ~DnsTransport() = default;

    // Makes the transport ready to send; false with the reason.
    virtual bool Open(DnsDatagramReceiver& receiver, KvString& error) = 0;
    // Sends one query from a new socket: the socket's id (never reused), or
    // 0 when it could not be sent.  Datagrams arriving on that socket reach
    // the receiver until Release.
    virtual DnsSocketId Send(const uint8_t* bytes, std::size_t length, const sockaddr_in& destination) = 0;
    // The query sent from `socket` is no longer awaited; the socket goes.
    virtual void Release(DnsSocketId socket) = 0;
    // Stops every delivery: once it returns, no OnDatagram runs or starts.
    virtual void Close() = 0;
};
