// The Access page without its widgets, and `tarvexctl access`: the trusted
// ("LocalIpAddresses", stored order; four private ranges when empty) and
// filtered ("DenyIpAddresses", kept sorted) address ranges of the SMTP
// receiver, and its two block-list filters with their zone names.  Ranges
// come from the "Ip Address Ranges" dialog, one part per field, each
// checked with the range parser (RangeFromParts); names are checked as
// domain names when their filter is on.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "console/ConsoleCore.h"

namespace tarvex {

// What the "Ip Address Ranges" dialog explains.
inline constexpr const char* kRangeDialogText =
    "Enter IP address (e.g. 1.2.3.4). IP ranges may be used (e.g. 1.2.3.4-10). Wildcard values may also be "
    "used (e.g. 1.2.3.*).";

struct RangeCheck {
    std::string range;    // "part1.part2.part3.part4" when all parts pass
    int failedPart = -1;  // 0..3, the field to go back to
    std::string message;  // "Error validating IpV4 address: ..."
};
// The dialog's check of its four fields.
RangeCheck RangeFromParts(const std::array<std::string, 4>& parts);
// The same for a whole range text (tarvexctl): four parts at '.', each
// checked as in the dialog; another count of parts gets the range
// parser's message.
RangeCheck RangeFromText(const std::string& text);

class AccessPageLogic {
  public:
    enum class List { Trusted = 0, Filtered = 1 };
    static const std::vector<std::string>& DefaultTrustedRanges();

    // `core` asks the stop-servers question at Initialise; without it
    // (tarvexctl) nothing is asked.
    AccessPageLogic(ConsoleUi& ui, ConsoleCore* core);

    // Reads the settings.
    void Initialise();

    const std::vector<std::string>& Ranges(List list) const { return lists_[Index(list)]; }
    bool FilterOn(int filter) const { return filters_[filter].on; }
    const std::string& FilterName(int filter) const { return filters_[filter].name; }
    void SetFilterOn(int filter, bool on);
    void SetFilterName(int filter, const std::string& name);
    bool IsModified() const { return modified_; }
    // "Remove Range" is enabled while its list is not empty.
    bool CanRemove(List list) const { return !Ranges(list).empty(); }

    // Adds a checked range; the filtered list sorts it in.  Returns its
    // index.
    int AddRange(List list, const std::string& range);
    // Removes the entry at `index`; returns the index to select after it
    // (-1 when the list is now empty).
    int RemoveRange(List list, int index);

    // The filter names' checks; `failedFilter` (0 or 1) tells the field.
    bool Save(int* failedFilter = nullptr);
    // Save, then write the six values.
    bool Apply();

  private:
    struct Filter {
        bool on = false;
        std::string name;
    };
    static int Index(List list) { return static_cast<int>(list); }

    ConsoleUi& ui_;
    ConsoleCore* core_;
    std::array<std::vector<std::string>, 2> lists_;
    std::array<Filter, 2> filters_;
    bool modified_ = false;
};

}  // namespace tarvex
