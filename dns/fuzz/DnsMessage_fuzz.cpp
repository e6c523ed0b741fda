// libFuzzer target for the DNS wire reader on its own (RFC 1035 section 4):
// the input is a response datagram.  Besides crashes it checks what the
// cache and the resolution rely on: a parsed response holds exactly the
// records its header counts; every name is lower case, within 255 bytes on
// the wire and, in a usable record, a host name; every host name read
// encodes back into a wire name that reads as the same name; and a query
// built for a host-name question parses as that question.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "dns/DnsMessage.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using namespace tarvex;
using tarvex::fuzz::Require;

void CheckName(const std::string& name) {
    Require(name.size() < kDnsMaxNameLength);
    for (char c : name) Require(c < 'A' || c > 'Z');
    // Any other label (a '.' or a zero byte in it) makes the name no host
    // name, and its record unusable: only host names must read back.
    if (!IsDnsHostName(name)) return;
    Require(!name.ends_with('.'));
    std::string wire;
    Require(EncodeDnsName(name, wire));
    std::string again;
    std::size_t consumed = 0;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    Require(ReadName(bytes, 0, again, consumed) && again == name && consumed == wire.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> message(data, size);
    // A name at an offset of the input's choosing, pointers and all.
    if (size >= 2) {
        std::string name;
        std::size_t consumed = 0;
        const std::size_t offset = (data[0] << 8 | data[1]) % size;
        if (ReadName(message, offset, name, consumed)) {
            Require(consumed >= 1 && consumed <= size - offset);
            CheckName(name);
        }
    }
    DnsResponse response;
    if (!ParseDnsResponse(message, response)) return 0;
    const DnsHeader& h = response.header;
    Require(response.records.size() ==
            static_cast<std::size_t>(h.answerCount) + h.authorityCount + h.additionalCount);
    CheckName(response.questionName);
    for (const DnsRecord& record : response.records) {
        CheckName(record.owner);
        CheckName(record.host);
        if (record.usable) Require(IsDnsHostName(record.owner) && IsDnsHostName(record.host));
    }
    if (!IsDnsHostName(response.questionName)) return 0;
    std::array<uint8_t, kDnsQueryBufferSize> query{};
    const std::size_t length = BuildDnsQuery(h.id, response.questionName, response.questionType, query);
    if (length == 0) return 0;
    DnsResponse asked;
    std::size_t end = 0;
    // The question reader takes responses: the query with its QR bit set.
    query[2] |= 0x80;
    Require(ParseDnsQuestion(std::span(query.data(), length), asked, end) && end == length);
    Require(asked.questionName == response.questionName && asked.questionType == response.questionType);
    return 0;
}
