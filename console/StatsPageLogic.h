// The Statistics page without its widgets, and `tarvexctl stats`: the
// entries of the statistics file ("section:key[;type]:value") by category,
// with "date" values (seconds since 1970) shown as local time.  The entries
// come from the library, which reads the file the server writes.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarvex {

struct StatsEntry {
    std::string category;
    std::string key;    // without its ";type"
    std::string type;   // "" when the key has none
    std::string value;  // as stored
};
// nullopt for a text without ':'.
std::optional<StatsEntry> ParseStatsEntry(const std::string& text);
// The value as the page shows it: "date" values as the 24-character local
// time ("Thu Jan  1 01:00:00 1970"); others as stored.
std::string DisplayValue(const StatsEntry& entry);

class StatsPageLogic {
  public:
    struct Row {
        std::string title;
        std::string value;
    };

    // Reads the entries again; keeps the chosen category when it is still
    // there, else chooses the first.  An unreadable file leaves both lists
    // empty.
    void Refresh(const std::optional<std::vector<std::string>>& entries);

    const std::vector<std::string>& Categories() const { return categories_; }
    const std::string& Category() const { return category_; }
    void ChooseCategory(const std::string& category);
    // The chosen category's rows, the file's last key first.
    const std::vector<Row>& Rows() const { return rows_; }

  private:
    std::vector<std::string> entries_;
    std::vector<std::string> categories_;
    std::string category_;
    std::vector<Row> rows_;
};

}  // namespace tarvex
