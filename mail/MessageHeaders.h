// Header-field operations of a queued message: splitting the header block
// into fields, the own-trace-field count of the loop check, the date of
// header fields, the mailbox separator date and the message identifier.
// RFC 5322 (field folding, date-time), RFC 5321 section 4.4 (trace fields).
// The header text comes from message files, i.e. from the network: it is
// only scanned, never interpreted further.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// Length of the header block at the start of `body`: up to its first empty
// line (the first CR LF CR LF, or a CR LF at the very start), or all of
// `body` when it has none.
size_t HeaderBlockLength(std::string_view body);

// The header fields of a header block: split at CR LF, where a CR LF followed
// by a space or a tab continues the current field and stays in its text.
std::vector<std::string> SplitHeaderFields(std::string_view block);

// Whether `field` is a trace field that this host wrote: "Received:" in any
// letter case, then blanks, then the words "by" and `host` (any case).
bool IsOwnTraceField(std::string_view field, std::string_view host);

// Date and time for header fields: `when` in local time as
// "%a, %d %b %Y %H:%M:%S" followed by the zone of `now` (" +hhmm").
std::string FormatHeaderDate(time_t when, time_t now);

// The 24-character date of the mailbox separator line
// ("Thu Dec 17 10:42:16 2026", day right-aligned), in local time.
std::string FormatSeparatorDate(time_t when);

// "<" + tick and time as "%08lx.%08lx" + "@" + domain + ">".
std::string FormatMessageId(uint32_t tickMs, time_t now, std::string_view domain);

// The trace field added at the start of a received message's data: two
// physical lines, without the final line end.  `protocol` follows "with"
// (RFC 3848: "ESMTPS (TLSv1.3 ...)" and the like).
std::string BuildReceivedLine(std::string_view from, std::string_view fromAddress, std::string_view by,
                              std::string_view date, std::string_view protocol = "SMTP");

}  // namespace tarvex
