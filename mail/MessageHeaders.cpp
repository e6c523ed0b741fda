// Header-field operations of a queued message (RFC 5322 folding and dates,
// RFC 5321 trace fields).  Input: header bytes from message files.
#include "mail/MessageHeaders.h"

#include <fmt/format.h>
#include <strings.h>
#include <time.h>

#include "util/KvString.h"

namespace tarvex {
namespace {

// Header dates and the separator line are read by programs, not people:
// they use the English names whatever the process locale is.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Words of a trace field end at a blank; a CR or LF ends one too, so that a
// field folded right after the host name still counts.
bool EndsWord(char c) {
    return IsBlank(c) || c == '\r' || c == '\n';
}

std::string_view NextWord(std::string_view text, size_t& pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !EndsWord(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

}  // namespace

size_t HeaderBlockLength(std::string_view body) {
    if (body.substr(0, 2) == "\r\n") return 0;
    size_t end = body.find("\r\n\r\n");
    return end == std::string_view::npos ? body.size() : end;
}

std::vector<std::string> SplitHeaderFields(std::string_view block) {
    std::vector<std::string> fields;
    size_t start = 0;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t crlf = block.find("\r\n", pos);
        if (crlf == std::string_view::npos) break;
        size_t next = crlf + 2;
        if (next < block.size() && IsBlank(block[next])) {
            pos = next;  // a continuation line: the field goes on
            continue;
        }
        fields.emplace_back(block.substr(start, crlf - start));
        start = pos = next;
    }
    if (start < block.size()) fields.emplace_back(block.substr(start));
    return fields;
}

bool IsOwnTraceField(std::string_view field, std::string_view host) {
    constexpr std::string_view kPrefix = "Received:";
    if (field.size() <= kPrefix.size() || !EqualsNoCase(field.substr(0, kPrefix.size()), kPrefix))
        return false;
    size_t pos = kPrefix.size();
    if (!EqualsNoCase(NextWord(field, pos), "by")) return false;
    return EqualsNoCase(NextWord(field, pos), host);
}

std::string FormatHeaderDate(time_t when, time_t now) {
    struct tm local {};
    struct tm utc {};
    ::localtime_r(&now, &local);
    ::gmtime_r(&now, &utc);
    int minutes = (local.tm_hour * 60 + local.tm_min) - (utc.tm_hour * 60 + utc.tm_min);
    int localDay = local.tm_year * 366 + local.tm_yday;
    int utcDay = utc.tm_year * 366 + utc.tm_yday;
    if (localDay > utcDay) minutes += 1440;
    if (localDay < utcDay) minutes -= 1440;
    char sign = '+';
    if (minutes < 0) {
        sign = '-';
        minutes = -minutes;
    }
    struct tm at {};
    ::localtime_r(&when, &at);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDayNames[at.tm_wday],
                       at.tm_mday, kMonthNames[at.tm_mon], at.tm_year + 1900, at.tm_hour, at.tm_min,
                       at.tm_sec, sign, minutes / 60, minutes % 60);
}

std::string FormatSeparatorDate(time_t when) {
    struct tm at {};
    ::localtime_r(&when, &at);
    return fmt::format("{} {} {:>2d} {:02d}:{:02d}:{:02d} {:04d}", kDayNames[at.tm_wday],
                       kMonthNames[at.tm_mon], at.tm_mday, at.tm_hour, at.tm_min, at.tm_sec,
                       at.tm_year + 1900);
}

std::string FormatMessageId(uint32_t tickMs, time_t now, std::string_view domain) {
    return fmt::format("<{:08x}.{:08x}@{}>", tickMs, static_cast<uint32_t>(now), domain);
}

std::string BuildReceivedLine(std::string_view from, std::string_view fromAddress, std::string_view by,
                              std::string_view date, std::string_view protocol) {
    std::string line = "Received:";
    if (!by.empty()) line.append(" by ").append(by);
    if (!from.empty()) line.append(" from ").append(from);
    if (!fromAddress.empty()) line.append("(").append(fromAddress).append(")");
    line.append("\r\n  with ").append(protocol).append("; ").append(date);
    return line;
}

}  // namespace tarvex
