// DNS messages on the wire (RFC 1035 section 4): the one-question query that
// the client sends, and a bounds-checked reading of responses with their name
// compression (section 4.1.4).  Responses come from the network and are not
// trusted: every read stays inside the datagram, compression pointers must
// point backwards, names are at most 255 bytes, and a response that breaks
// any of this is refused whole.  Names are read in lower case, without the
// trailing dot; a label holding anything but letters, digits, '-' and '_'
// makes its record unusable (such a name could not be written back as text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeNs = 2;
inline constexpr uint16_t kDnsTypeCname = 5;
inline constexpr uint16_t kDnsTypeSoa = 6;
inline constexpr uint16_t kDnsTypeMx = 15;
inline constexpr uint16_t kDnsClassIn = 1;

inline constexpr int kDnsRcodeNoError = 0;
inline constexpr int kDnsRcodeNameError = 3;  // NXDOMAIN

inline constexpr std::size_t kDnsHeaderSize = 12;
// A query is built in a buffer of this size and never exceeds it.
inline constexpr std::size_t kDnsQueryBufferSize = 200;
inline constexpr std::size_t kDnsMaxLabelLength = 63;
inline constexpr std::size_t kDnsMaxNameLength = 255;  // wire form, RFC 1035 section 2.3.4

struct DnsHeader {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t questionCount = 0;
    uint16_t answerCount = 0;
    uint16_t authorityCount = 0;
    uint16_t additionalCount = 0;

    bool IsResponse() const { return flags & 0x8000; }
    int OpCode() const { return (flags >> 11) & 0xF; }
    bool IsAuthoritative() const { return flags & 0x0400; }
    bool IsTruncated() const { return flags & 0x0200; }
    int ResponseCode() const { return flags & 0xF; }
};

enum class DnsSection : uint8_t { kAnswer, kAuthority, kAdditional };

// One resource record of a response.  `usable` is false when its owner or
// RDATA names are not host names, or its RDATA does not have the form its
// type needs; such a record is stepped over.  Types other than A, NS,
// CNAME, SOA and MX keep only their header.
struct DnsRecord {
    DnsSection section = DnsSection::kAnswer;
    std::string owner;
    uint16_t type = 0;
    uint16_t recordClass = 0;
    uint32_t ttl = 0;
    bool usable = false;
    uint32_t address = 0;     // A: network byte order
    uint16_t preference = 0;  // MX
    std::string host;         // NS host, CNAME target, MX exchanger, SOA primary name server
    std::string mailbox;      // SOA responsible mailbox
};

struct DnsResponse {
    DnsHeader header;
    std::string questionName;
    uint16_t questionType = 0;
    uint16_t questionClass = 0;
    std::vector<DnsRecord> records;  // answers, then authority, then additional records
};

// The wire form of `name` ("a.b.c": empty parts are skipped) into `wire`;
// false when a label is longer than 63 bytes or the whole exceeds 255.
bool EncodeDnsName(std::string_view name, std::string& wire);

// A standard query with recursion desired for `name` and `type` (class IN)
// in `buffer`: its length, or 0 when the name cannot be encoded or the query
// would not fit the buffer.
std::size_t BuildDnsQuery(uint16_t id, std::string_view name, uint16_t type,
                          std::span<uint8_t, kDnsQueryBufferSize> buffer);

// Reads the name at `offset`: false when it runs past the message, a
// pointer does not point before the place it was read from, a label type is
// reserved (0x40, 0x80) or the name exceeds 255 bytes.  `consumed` is the
// length of the name where it stands (up to and including its first pointer).
bool ReadName(std::span<const uint8_t> message, std::size_t offset, std::string& name, std::size_t& consumed);

// Whether every label of `name` is letters, digits, '-' and '_' only (the
// empty name, the root, counts as a host name).
bool IsDnsHostName(std::string_view name);

// Whether `name` is `zone` or lies below it (every name lies in the root,
// the empty zone).  Both in lower case, without the trailing dot.
bool IsDnsNameWithin(std::string_view name, std::string_view zone);

// The header; false for less than 12 bytes.
bool ParseDnsHeader(std::span<const uint8_t> message, DnsHeader& header);
// The header and the single question; false when the message is not a
// well-formed start of a response with exactly one question.  `offset`
// receives the position after the question.
bool ParseDnsQuestion(std::span<const uint8_t> message, DnsResponse& response, std::size_t& offset);
// Every record of the three sections from `offset` on, as the header counts
// them; false (with `records` emptied) when any of them breaks the bounds.
// Bytes after the counted records are ignored.
bool ParseDnsRecords(std::span<const uint8_t> message, std::size_t offset, DnsResponse& response);
// Both of the above.
bool ParseDnsResponse(std::span<const uint8_t> message, DnsResponse& response);

// Dotted text of an address in network byte order.
std::string DottedAddress(uint32_t address);

}  // namespace tarvex
