// The text of delivery status reports and the status strings they read.
#include "mail/DeliveryReport.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "util/KvString.h"

namespace tarvex {

namespace {

// The cast matters because std::isdigit is undefined for negative values, which a plain char can
// hold for bytes from 0x80 up.
bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// "Address 'r':\r\n   reason\r\n" for each recipient, then "\r\n".
std::string RecipientList(const DeliveryReport::StringList& rcpts,
                          const DeliveryReport::StringList& reasons) {
    std::string text;
    // The recipients drive the loop, so a list of reasons that is too short leaves an empty reason
    // instead of reading past its end. Folding keeps each reason on its one indented line.
    for (size_t i = 0; i < rcpts.size(); ++i)
        text += "Address '" + rcpts[i] + "':\r\n   " +
                (i < reasons.size() ? DeliveryReport::FoldReply(reasons[i]) : std::string()) + "\r\n";
    return text + "\r\n";
}

// The length of an RFC 3463 code "class.subject.detail" (subject and detail
// of one to three digits) at the start of `text`, or 0; the code must end
// there, so that "5.1.10" is not read as 5.1.1.
size_t EnhancedCodeLength(std::string_view text) {
    // `at` ends up as the length of the code. The shortest is 5 ("5.1.1") and the longest 9
    // ("5.123.123"), and statusFromReply and Build both tell the two notations apart by that 5.
    size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return 0;
            ++at;
        }
        // The class takes one digit only, so "55.1.1" fails at the missing dot. A part without
        // digits, as in "5..1", gives 0.
        const size_t start = at;
        while (at < text.size() && IsDigit(text[at]) && at - start < (part == 0 ? 1u : 3u)) ++at;
        if (at == start) return 0;
    }
    return at < text.size() && (IsDigit(text[at]) || text[at] == '.') ? 0 : at;
}

// The detail keeps its CR LF line ends; a lone CR or LF and every other
// control byte, which only a remote's text can have brought, is a blank.
std::string CleanDetail(std::string_view detail) {
    std::string text(detail);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Stepping over the LF here keeps the next pass from taking it for a lone one and blanking
        // it.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        else if (c < 0x20 || c == 0x7f)
            text[i] = ' ';
    }
    return text;
}

}  // namespace

std::string DeliveryReport::FoldReply(std::string_view reply) {
    std::string text(reply);
    // Each byte is replaced by exactly one blank, so CR LF becomes two and the length stays the
    // same. The cast keeps bytes from 0x80 up from comparing as negative and being blanked too.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

std::string DeliveryReport::MakeBoundary(const std::string& primaryDomain) {
    uint64_t value = 0;
    ssize_t got;
    // A signal can interrupt the call before any byte is delivered; only that failure is retried.
    do {
        got = ::getrandom(&value, sizeof value, 0);
    } while (got < 0 && errno == EINTR);
    // On any other error or a short read, the value is put together from two 32-bit draws, one for
    // each half.
    if (got != static_cast<ssize_t>(sizeof value))
        value = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    // The value is padded to 16 digits. The "/" is allowed in a MIME boundary parameter only
    // inside quotes, which Build writes around it.
    return fmt::format("{:016x}/{}", value, primaryDomain);
}

std::string DeliveryReport::statusFromReply(std::string_view remoteReply) {
    const std::string folded = FoldReply(remoteReply);
    std::string_view reply = folded;
    // substr stops at the end of a shorter reply, so taking code.size() below never goes out of
    // range, even for an empty reply.
    std::string_view code = reply.substr(0, 3);
    std::string_view rest = reply.substr(code.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const size_t length = EnhancedCodeLength(rest);
    // Length 5 means three single digits, so they stand at 0, 2 and 4 and fit the "ddd:" form.
    if (length == 5)
        return std::string{rest[0], rest[2], rest[4], ':'} + std::string(code) + std::string(rest.substr(5));
    if (length > 5)
        return std::string(rest.substr(0, length)) + ":" + std::string(code) +
               std::string(rest.substr(length));
    // Without an enhanced code the three reply digits are dropped: "550 No such user" gives " No
    // such user", which Build takes as text alone.
    return " " + std::string(rest);
}

void DeliveryReport::SplitSimpleText(const std::string& text, std::string& summary, std::string& detail) {
    // Only the first colon splits, so later ones stay in the detail, as does a blank right after
    // the first.
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        summary = "Message bounced due to error.";
        detail = text;
    } else {
        summary = text.substr(0, colon);
        detail = text.substr(colon + 1);
    }
}

std::string DeliveryReport::remoteReport(const std::string& host, const std::string& address,
                                         const StringList& rcpts, const StringList& reasons,
                                         StringList& statuses) {
    // Statuses are appended, one for each recipient even where the reason is missing. Build pairs
    // them with recipients by index, so the list should be empty on entry.
    for (size_t i = 0; i < rcpts.size(); ++i)
        statuses.push_back(statusFromReply(i < reasons.size() ? reasons[i] : ""));
    return "Remote handling of message by " + host + "\r\n   at ip address " + address +
           " failed for the following recipients:\r\n\r\n" + RecipientList(rcpts, reasons);
}

std::string DeliveryReport::localReport(const StringList& rcpts, const StringList& reasons) {
    return "Local handling of message for following recipients failed:\r\n" + RecipientList(rcpts, reasons);
}

bool DeliveryReport::IsRootSender(std::string_view sender) {
    // The null reverse-path stands for the client's root (RFC 5321 section
    // 4.5.5: never answered).
    if (sender == "<>") return true;
    size_t at = sender.find('@');
    return at != std::string_view::npos && EqualsNoCase(sender.substr(0, at), "root");
}

bool DeliveryReport::IsOwnReport(std::string_view sender, std::string_view postmaster,
                                 const StringList& headers) {
    if (!EqualsNoCase(sender, postmaster)) return false;
    constexpr std::string_view kField = "auto-submitted:";
    // The first Auto-Submitted field decides the result; later ones are not looked at.
    for (const std::string& field : headers) {
        std::string_view view(field);
        if (view.size() < kField.size() || !EqualsNoCase(view.substr(0, kField.size()), kField)) continue;
        view.remove_prefix(kField.size());
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
        constexpr std::string_view kValue = "auto-generated";
        return view.size() >= kValue.size() && EqualsNoCase(view.substr(0, kValue.size()), kValue);
    }
    return false;
}

std::string DeliveryReport::Build() const {
    std::string text;
    text.reserve(2048 + detail.size() + headerPart.size() + rcpts.size() * 128);
    text += "From: " + postmaster + "\r\nTo: " + sender + "\r\nSubject: Returned mail: " + summary +
            "\r\nDate: " + date + "\r\nAuto-Submitted: auto-generated (failure)\r\nMessage-id: " + messageId +
            "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status;\r\n"
            "   boundary=\"" +
            boundary + "\"\r\n\r\n";
    text += "--" + boundary + "\r\nContent-type: text/plain; charset=ascii\r\n\r\n-=-=-=-=-=-=-=-=-\r\n";
    text += "This message arrived on " + arrivalDate + "\r\n\r\n";
    text += fatal ? "The message has been bounced due to the following errors: \r\n"
                  : "The message has been delayed for the following reasons: \r\n";
    // The detail may hold a recipient list of several lines, so its CR LF pairs must survive;
    // FoldReply would run them together.
    text += "\r\n" + CleanDetail(detail) + "\r\n-=-=-=-=-=-=-=-=-\r\n\r\n";
    text += "--" + boundary + "\r\nContent-type: message/delivery-status\r\n\r\nReporting-MTA: dns; " +
            primaryDomain + "\r\nArrival-Date: " + arrivalDate + "\r\n\r\n";

    // Status and text carry over from one recipient to the next.
    int status = statusCode;
    std::string enhanced;  // a status kept whole ("5.7.26"), else none
    std::string statusText = codeText;
    for (size_t i = 0; i < rcpts.size(); ++i) {
        if (i < statuses.size()) {
            const std::string& entry = statuses[i];
            // "511:550 User unknown" sets status 511, as atoi stops at the colon, and leaves "550
            // User unknown" as the text.
            if (entry.size() >= 4 && entry[3] == ':') {
                status = std::atoi(entry.c_str());
                enhanced.clear();
                statusText = entry.substr(4);
            } else if (const size_t length = EnhancedCodeLength(entry);
                       length > 5 && entry.size() > length && entry[length] == ':') {
                // Only the class goes into the number, for the range check below: "5.7.26:550 ..."
                // gives 500, while `enhanced` keeps the full code for output.
                status = (entry[0] - '0') * 100;
                enhanced = entry.substr(0, length);
                statusText = entry.substr(length + 1);
            } else {
                // An entry with text alone leaves both the number and the whole code of the
                // recipient before it in force.
                statusText = entry;
            }
        }
        text += "Final-Recipient: rfc822;" + rcpts[i] + "\r\n";
        // The status class has to agree with the action: a 450 in a failure report becomes 500,
        // written 5.0.0, and its text is kept. The replaced value also carries over to later
        // recipients.
        if ((fatal && (status < 500 || status > 599)) || (!fatal && (status < 400 || status > 499))) {
            status = fatal ? 500 : 400;
            enhanced.clear();
        }
        // The three digits are spread out again: 511 becomes "5.1.1".
        const std::string written =
            !enhanced.empty() ? enhanced
                              : fmt::format("{}.{}.{}", status / 100, (status / 10) % 10, status % 10);
        text += fmt::format("Status: {} ({})\r\n", written,
                            statusText.empty() ? "unknown temporary failure" : FoldReply(statusText));
        text += fatal ? "Action: failed\r\n" : "Action: delayed\r\nWill-Retry-Until: " + retryUntil + "\r\n";
        // A blank line ends each recipient's block, as the delivery-status format separates its
        // groups of fields that way.
        text += "\r\n";
    }
    text += "--" + boundary + "\r\nContent-type: message/rfc822\r\n\r\n" + headerPart + "\r\n\r\n--" +
            boundary + "--\r\n\r\n";
    return text;
}

}  // namespace tarvex
