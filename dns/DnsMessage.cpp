// DNS messages on the wire; see DnsMessage.h.  Every read goes through
// Reader, which refuses to step past the end of the message.
#include "dns/DnsMessage.h"

#include <cstring>

#include <fmt/format.h>

namespace tarvex {

namespace {

// A cursor over the whole message. Each read checks the remaining length first and moves only on
// success, so calls can be chained with && and the chain stops at the first one that fails.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> message, std::size_t offset = 0)
        : message_(message), at_(offset) {}

    // The position is compared with the size before subtracting, because the unsigned difference
    // would wrap if the position lay past the end. At 10 in a 12-byte message, 2 bytes are
    // available and 3 are not.
    bool Has(std::size_t count) const { return at_ <= message_.size() && message_.size() - at_ >= count; }
    bool U16(uint16_t& value) {
        if (!Has(2)) return false;
        value = static_cast<uint16_t>(message_[at_] << 8 | message_[at_ + 1]);
        at_ += 2;
        return true;
    }
    bool U32(uint32_t& value) {
        if (!Has(4)) return false;
        // The upper bytes are widened before the shift: a byte of 0x80 or more moved up by 24
        // would not fit a signed int.
        value = static_cast<uint32_t>(message_[at_]) << 24 | static_cast<uint32_t>(message_[at_ + 1]) << 16 |
                static_cast<uint32_t>(message_[at_ + 2]) << 8 | message_[at_ + 3];
        at_ += 4;
        return true;
    }
    // Moves on by the length of the name where it stands, not by the text a pointer led to, so the
    // next field is read from the right place.
    bool Name(std::string& name) {
        std::size_t consumed = 0;
        if (!ReadName(message_, at_, name, consumed)) return false;
        at_ += consumed;
        return true;
    }
    bool Skip(std::size_t count) {
        if (!Has(count)) return false;
        at_ += count;
        return true;
    }
    std::size_t Offset() const { return at_; }

  private:
    std::span<const uint8_t> message_;
    std::size_t at_;
};

bool IsHostChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The RDATA of one record, read from its own bounds: the names it holds
// must end exactly where the RDATA does.
void ReadRdata(std::span<const uint8_t> message, std::size_t start, uint16_t length, DnsRecord& record) {
    // The caller has already checked that `length` bytes exist from `start`, and the copy of an A
    // address relies on it. The reader still gets the whole message, since a compressed name may
    // point back to before the RDATA.
    const std::size_t end = start + length;
    Reader rdata(message, start);
    bool ok = false;
    switch (record.type) {
        case kDnsTypeA:
            if (length == 4) {
                std::memcpy(&record.address, message.data() + start, 4);
                ok = true;
            }
            break;
        case kDnsTypeNs:
        case kDnsTypeCname:
            ok = rdata.Name(record.host) && rdata.Offset() == end;
            break;
        case kDnsTypeMx:
            ok = rdata.U16(record.preference) && rdata.Name(record.host) && rdata.Offset() == end;
            break;
        // The five numbers take 4 bytes each, so exactly 20 must remain after the names; their
        // values are not kept.
        case kDnsTypeSoa:
            // Two names, then serial, refresh, retry, expire and minimum.
            ok = rdata.Name(record.host) && rdata.Name(record.mailbox) && rdata.Offset() + 20 == end;
            break;
        default:
            // Leaves `usable` at its default of false.
            return;
    }
    // For an A record `host` is empty, which passes as the root name, so one test serves the types
    // handled above.
    record.usable = ok && IsDnsHostName(record.owner) && IsDnsHostName(record.host) &&
                    (record.type != kDnsTypeSoa || IsDnsHostName(record.mailbox));
}

}  // namespace

bool EncodeDnsName(std::string_view name, std::string& wire) {
    wire.clear();
    std::size_t start = 0;
    // The last label sets `start` to one past the size, which ends the loop. "a.b" becomes 1 'a' 1
    // 'b' 0, five bytes; an empty name becomes the single zero byte.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        const std::size_t length = dot - start;
        if (length > kDnsMaxLabelLength) return false;
        if (length > 0) {
            wire += static_cast<char>(length);
            wire.append(name.substr(start, length));
        }
        start = dot + 1;
    }
    wire += '\0';
    return wire.size() <= kDnsMaxNameLength;
}

std::size_t BuildDnsQuery(uint16_t id, std::string_view name, uint16_t type,
                          std::span<uint8_t, kDnsQueryBufferSize> buffer) {
    std::string wire;
    // The buffer is the tighter limit here: 200 less 12 for the header and 4 for type and class
    // leaves 184 bytes for the encoded name.
    if (!EncodeDnsName(name, wire) || kDnsHeaderSize + wire.size() + 4 > buffer.size()) return 0;
    // The bytes not set below must be zero, among them the other three counts and the high byte of
    // the class.
    std::memset(buffer.data(), 0, buffer.size());
    uint8_t* p = buffer.data();
    p[0] = static_cast<uint8_t>(id >> 8);
    p[1] = static_cast<uint8_t>(id);
    p[2] = 0x01;  // RD
    p[5] = 1;     // one question
    std::memcpy(p + kDnsHeaderSize, wire.data(), wire.size());
    p += kDnsHeaderSize + wire.size();
    p[0] = static_cast<uint8_t>(type >> 8);
    p[1] = static_cast<uint8_t>(type);
    p[3] = kDnsClassIn;
    return kDnsHeaderSize + wire.size() + 4;
}

// Follows labels and pointers until a zero byte. On failure `name` may hold the labels read so
// far, so callers must go by the result.
bool ReadName(std::span<const uint8_t> message, std::size_t offset, std::string& name,
              std::size_t& consumed) {
    name.clear();
    consumed = 0;
    std::size_t at = offset;
    std::size_t wireLength = 1;  // the final zero byte
    bool jumped = false;
    // Each pointer must lead strictly before the place it was read from,
    // so a chain of them ends; the length limit ends everything else.
    std::size_t limit = offset;
    for (;;) {
        if (at >= message.size()) return false;
        const uint8_t length = message[at];
        if (length == 0) {
            // After a jump `consumed` is already fixed by the first pointer and must not be
            // changed.
            if (!jumped) consumed = at + 1 - offset;
            return true;
        }
        // The top two bits tell a label from a pointer. The bytes C0 0C are a pointer to offset
        // 12, just after the header.
        const uint8_t kind = length & 0xC0;
        if (kind == 0xC0) {
            if (at + 1 >= message.size()) return false;
            const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | message[at + 1];
            if (target >= limit) return false;
            if (!jumped) consumed = at + 2 - offset;
            jumped = true;
            // For a name at 40 that points to 12, any further pointer must lead below 12. The
            // limit falls with every jump, so no loop can form.
            limit = target;
            at = target;
            continue;
        }
        if (kind != 0) return false;
        if (at + 1 + length > message.size()) return false;
        // Labels reached through pointers count too, so the limit applies to the expanded name.
        wireLength += length + 1;
        if (wireLength > kDnsMaxNameLength) return false;
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            char c = static_cast<char>(message[at + 1 + i]);
            // Lower case here lets IsDnsNameWithin compare names byte by byte.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            name += c;
        }
        at += 1 + length;
    }
}

bool IsDnsHostName(std::string_view name) {
    std::size_t labelLength = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.') {
            // Refuses a leading dot and two dots in a row; the final return refuses a trailing
            // one.
            if (labelLength == 0) return false;
            labelLength = 0;
        } else if (IsHostChar(c) || (c >= 'A' && c <= 'Z')) {
            ++labelLength;
        } else {
            return false;
        }
    }
    return name.empty() || labelLength > 0;
}

bool IsDnsNameWithin(std::string_view name, std::string_view zone) {
    if (zone.empty() || name == zone) return true;
    // The character before the suffix must be a dot: "mail.example" lies within "example", but
    // "myexample" does not. The size test comes first so that the index cannot wrap.
    return name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.';
}

bool ParseDnsHeader(std::span<const uint8_t> message, DnsHeader& header) {
    Reader reader(message);
    return reader.U16(header.id) && reader.U16(header.flags) && reader.U16(header.questionCount) &&
           reader.U16(header.answerCount) && reader.U16(header.authorityCount) &&
           reader.U16(header.additionalCount);
}

bool ParseDnsQuestion(std::span<const uint8_t> message, DnsResponse& response, std::size_t& offset) {
    if (!ParseDnsHeader(message, response.header) || response.header.questionCount != 1) return false;
    Reader reader(message, kDnsHeaderSize);
    if (!reader.Name(response.questionName) || !reader.U16(response.questionType) ||
        !reader.U16(response.questionClass))
        return false;
    offset = reader.Offset();
    return true;
}

// Needs the header that ParseDnsQuestion filled in and the offset it returned.
bool ParseDnsRecords(std::span<const uint8_t> message, std::size_t offset, DnsResponse& response) {
    const DnsHeader& h = response.header;
    response.records.clear();
    response.records.reserve(std::size_t{h.answerCount} + h.authorityCount + h.additionalCount);
    Reader reader(message, offset);
    const struct {
        DnsSection section;
        uint16_t count;
    } sections[] = {{DnsSection::kAnswer, h.answerCount},
                    {DnsSection::kAuthority, h.authorityCount},
                    {DnsSection::kAdditional, h.additionalCount}};
    for (const auto& [section, count] : sections) {
        for (uint16_t i = 0; i < count; ++i) {
            DnsRecord& record = response.records.emplace_back();
            record.section = section;
            uint16_t length = 0;
            if (!reader.Name(record.owner) || !reader.U16(record.type) || !reader.U16(record.recordClass) ||
                !reader.U32(record.ttl) || !reader.U16(length) || !reader.Has(length)) {
                response.records.clear();
                return false;
            }
            // The length check above covers this call. RDATA that cannot be read only leaves its
            // record unusable; it does not fail the message.
            ReadRdata(message, reader.Offset(), length, record);
            // Steps by the stated length, however much of the RDATA was understood, so the next
            // record starts in the right place.
            reader.Skip(length);
        }
    }
    return true;
}

bool ParseDnsResponse(std::span<const uint8_t> message, DnsResponse& response) {
    std::size_t offset = 0;
    return ParseDnsQuestion(message, response, offset) && ParseDnsRecords(message, offset, response);
}

std::string DottedAddress(uint32_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace tarvex
