// Statistics entries split into category, key, type and value; categories
// in the file's order, each section listed once.
#include "console/StatsPageLogic.h"

#include <algorithm>
#include <charconv>

#include "console/LessNoCase.h"
#include "util/KvString.h"

namespace tarvex {

// Turns raw statistics lines into the rows of one category. Refresh stores the lines, derives the
// category list from them and ends in ChooseCategory, which parses the stored lines again and
// formats each matching value for display. The rows thus reflect the last Refresh, and
// ChooseCategory can be called alone to switch category without new input.
std::optional<StatsEntry> ParseStatsEntry(const std::string& text) {
    std::size_t first = text.find(':');
    if (first == std::string::npos) return std::nullopt;
    StatsEntry entry;
    entry.category = text.substr(0, first);
    std::string rest = text.substr(first + 1);
    // Only the first two colons split, so a value may hold more: "A:k;date:1:2" gives category
    // "A", key "k", type "date" and value "1:2". With no second colon the whole rest is the key.
    std::size_t second = rest.find(':');
    std::string key = rest.substr(0, second);
    entry.value = second == std::string::npos ? std::string() : rest.substr(second + 1);
    std::size_t semicolon = key.find(';');
    entry.key = key.substr(0, semicolon);
    if (semicolon != std::string::npos) entry.type = key.substr(semicolon + 1);
    return entry;
}

std::string DisplayValue(const StatsEntry& entry) {
    if (!EqualsNoCase(entry.type, "date")) return entry.value;
    long long seconds = 0;
    const char* begin = entry.value.data();
    const char* end = begin + entry.value.size();
    auto [stop, error] = std::from_chars(begin, end, seconds);
    // The whole value must be a number: an empty one, or "12x", is shown as stored.
    if (error != std::errc() || stop != end) return entry.value;
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[64] = {};
    // ctime's fixed form, without its line end (a list cell shows one line).
    if (!::localtime_r(&time, &local) ||
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0) {
        return entry.value;
    }
    return text;
}

void StatsPageLogic::Refresh(const std::optional<std::vector<std::string>>& entries) {
    std::string remembered = category_;
    entries_ = entries.value_or(std::vector<std::string>{});
    categories_.clear();
    for (const std::string& text : entries_) {
        std::size_t colon = text.find(':');
        // ParseStatsEntry rejects the same texts, so a listed category has at least one row.
        if (colon == std::string::npos) continue;
        std::string category = text.substr(0, colon);
        if (categories_.empty() || categories_.back() != category) categories_.push_back(category);
    }
    // The drop-down list is sorted; a section that came twice is listed once.
    std::sort(categories_.begin(), categories_.end(), LessNoCase);
    categories_.erase(std::unique(categories_.begin(), categories_.end()), categories_.end());
    if (std::find(categories_.begin(), categories_.end(), remembered) == categories_.end()) {
        remembered = categories_.empty() ? std::string() : categories_.front();
    }
    ChooseCategory(remembered);
}

// The comparison is exact, case included. A category without entries leaves the rows empty but
// still becomes the chosen one.
void StatsPageLogic::ChooseCategory(const std::string& category) {
    category_ = category;
    rows_.clear();
    for (const std::string& text : entries_) {
        auto entry = ParseStatsEntry(text);
        if (!entry || entry->category != category) continue;
        rows_.insert(rows_.begin(), Row{entry->key, DisplayValue(*entry)});
    }
}

}  // namespace tarvex
