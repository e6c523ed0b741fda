// Access page: ranges split from and joined into ";" lists, the range
// dialog's per-part checks, and the block-list names' checks.
#include "console/AccessPageLogic.h"

#include <algorithm>

#include "console/FieldChecks.h"
#include "console/LessNoCase.h"
#include "console/TarvexDbCalls.h"
#include "util/KvIpv4.h"

namespace tarvex {

namespace {

// Holds the Access page's state in memory between Initialise(), which reads it from the settings,
// and Apply(), which checks it and writes it back. Range lists are stored as one ";" separated
// string and edited as vectors. Text from the user goes through RangeFromParts() or
// RangeFromText() first, and AddRange() takes the resulting range without checking it again. Edits
// set modified_; loading and a complete write clear it.
constexpr const char* kSection = "SmtpReceiver";
// Indexed by AccessPageLogic::List: 0 is Trusted, 1 is Filtered.
constexpr const char* kListKeys[] = {"LocalIpAddresses", "DenyIpAddresses"};

struct FilterKeys {
    const char* use;
    const char* name;
    const char* label;
};
// The position is the filter number that the setters take and that Save() reports in
// `failedFilter`.
constexpr FilterKeys kFilterKeys[] = {
    {"UseRealtimeBlackholeList", "BlackholeList", "Blackhole List Name"},
    {"UseRelaySpamStopper", "RelaySpamStopper", "Open Relay List Name"},
};

std::vector<std::string> SplitRanges(const std::string& value) {
    std::vector<std::string> ranges;
    // Without this an empty setting would give one empty range, and Initialise() would not fall
    // back to the default ranges.
    if (value.empty()) return ranges;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = value.find(';', start);
        // For the last piece `end` is npos and the length is far too large; substr() cuts it off
        // at the end of the text. Empty pieces are kept: "a;;b" gives three entries.
        ranges.push_back(value.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return ranges;
}

std::string JoinRanges(const std::vector<std::string>& ranges) {
    std::string value;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) value += ';';
        value += ranges[i];
    }
    return value;
}

}  // namespace

// Checks the parts from left to right and stops at the first bad one, so the message and
// failedPart belong to the same field. On failure `range` stays empty; on success failedPart stays
// -1.
RangeCheck RangeFromParts(const std::array<std::string, 4>& parts) {
    RangeCheck check;
    for (int i = 0; i < 4; ++i) {
        std::string message;
        if (!ParseIpv4Range(parts[i], message, true)) {
            check.failedPart = i;
            check.message = "Error validating IpV4 address: " + message;
            return check;
        }
    }
    check.range = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
    return check;
}

RangeCheck RangeFromText(const std::string& text) {
    std::array<std::string, 4> parts;
    std::size_t start = 0;
    int count = 0;
    for (; count < 5; ++count) {
        std::size_t end = text.find('.', start);
        // The array has four places, so a fifth part is looked at but not stored.
        if (count < 4) parts[count] = text.substr(start, end - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (count == 3) return RangeFromParts(parts);
    RangeCheck check;
    std::string message;
    // Called for its message only; the result is reported as failed at part 0 because the number
    // of parts is wrong.
    ParseIpv4Range(text, message, false);
    check.failedPart = 0;
    check.message = "Error validating IpV4 address: " + message;
    return check;
}

const std::vector<std::string>& AccessPageLogic::DefaultTrustedRanges() {
    static const std::vector<std::string> ranges = {"10.*.*.*", "172.16-31.*.*", "192.168.*.*", "127.0.0.1"};
    return ranges;
}

AccessPageLogic::AccessPageLogic(ConsoleUi& ui, ConsoleCore* core) : ui_(ui), core_(core) {}

void AccessPageLogic::Initialise() {
    for (int i = 0; i < 2; ++i) {
        filters_[i].on = GetIntegerProperty(kSection, kFilterKeys[i].use).value_or(0) != 0;
        filters_[i].name = GetStringProperty(kSection, kFilterKeys[i].name).value_or("");
    }
    lists_[0] = SplitRanges(GetStringProperty(kSection, kListKeys[0]).value_or(""));
    // The defaults are filled in only in memory and don't count as a change; they reach the
    // settings with the next Apply().
    if (lists_[0].empty()) lists_[0] = DefaultTrustedRanges();
    lists_[1] = SplitRanges(GetStringProperty(kSection, kListKeys[1]).value_or(""));
    modified_ = false;
    if (core_) core_->AskStopServers();
}

void AccessPageLogic::SetFilterOn(int filter, bool on) {
    filters_[filter].on = on;
    modified_ = true;
}

void AccessPageLogic::SetFilterName(int filter, const std::string& name) {
    // Compared before the assignment, so setting the same name again does not mark the page as
    // modified.
    if (name != filters_[filter].name) modified_ = true;
    filters_[filter].name = name;
}

int AccessPageLogic::AddRange(List list, const std::string& range) {
    std::vector<std::string>& ranges = lists_[Index(list)];
    auto at = ranges.end();
    // Trusted ranges go to the end, which keeps their stored order. For the filtered list,
    // upper_bound() places an equal entry after the existing ones; duplicates are not refused.
    if (list == List::Filtered) at = std::upper_bound(ranges.begin(), ranges.end(), range, LessNoCase);
    // Inserting may move the vector's storage, so the index is taken from the iterator that
    // insert() returns.
    at = ranges.insert(at, range);
    modified_ = true;
    return static_cast<int>(at - ranges.begin());
}

int AccessPageLogic::RemoveRange(List list, int index) {
    std::vector<std::string>& ranges = lists_[Index(list)];
    // An index out of range removes nothing and leaves modified_ alone.
    if (index < 0 || index >= static_cast<int>(ranges.size())) return ranges.empty() ? -1 : index;
    ranges.erase(ranges.begin() + index);
    modified_ = true;
    if (ranges.empty()) return -1;
    // The next entry moves into the freed place, so the index stays, except after removing the
    // last one: of three entries, removing index 2 selects 1.
    return std::min(index, static_cast<int>(ranges.size()) - 1);
}

// Only checks and warns; the writing is done in Apply(). A filter that is off is skipped, so its
// name may be empty or invalid. The first failure ends the check, so the user sees one warning at
// a time.
bool AccessPageLogic::Save(int* failedFilter) {
    for (int i = 0; i < 2; ++i) {
        if (!filters_[i].on) continue;
        // The server needs a zone for a filter that is on: an empty name
        // would stop its start.
        std::string warning = CheckNotEmptyField(kFilterKeys[i].label, filters_[i].name);
        // Skipped for an empty name, which already has its own warning.
        if (warning.empty()) warning = CheckDomainNameField(kFilterKeys[i].label, filters_[i].name);
        if (!warning.empty()) {
            ui_.ShowWarning(warning);
            if (failedFilter) *failedFilter = i;
            return false;
        }
    }
    return true;
}

bool AccessPageLogic::Apply() {
    if (!Save()) return false;
    bool written = true;
    for (int i = 0; i < 2; ++i) {
        // The call stands to the left of `&&`, so each value is still written after an earlier one
        // failed; the other way round, the first failure would skip the rest.
        written = SetIntegerProperty(kSection, kFilterKeys[i].use, filters_[i].on ? 1 : 0) && written;
    }
    for (int i = 0; i < 2; ++i)
        written = SetStringProperty(kSection, kFilterKeys[i].name, filters_[i].name) && written;
    for (int i = 0; i < 2; ++i)
        written = SetStringProperty(kSection, kListKeys[i], JoinRanges(lists_[i])) && written;
    // modified_ stays set here, so the page still counts as unsaved, although some of the values
    // may already be written.
    if (!written) {
        ui_.ShowMessage(WithReason("Unable to write the access settings.", ConsoleError::FromLibrary()));
        return false;
    }
    modified_ = false;
    return true;
}

}  // namespace tarvex
