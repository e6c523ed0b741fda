// `tarvexctl stats`: the server's statistics file by section, as the
// console's statistics page shows it.  The file is the one the server writes:
// "stats.ini" in the server's "StartingDirectory", else beside tarvexctl.
// Keys ending in ";date" hold seconds since 1970 and are also shown as the
// console shows them, in local time.
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "console/StatsPageLogic.h"
#include "console/TarvexctlCommands.h"
#include "userdb/TarvexDb.h"

namespace tarvex::ctl {

namespace {

struct StatsOptions {
    std::string file;
};

std::string StatisticsFile(const Context& context) {
    std::string directory = GetStringProperty("", "StartingDirectory").value_or("");
    if (directory.empty()) directory = context.ProgramDirectory();
    if (directory.back() != '/') directory.push_back('/');
    return directory + "stats.ini";
}

int ShowStatistics(Context& context, const StatsOptions& options) {
    context.Operations();
    std::string file = options.file.empty() ? StatisticsFile(context) : options.file;
    TarvexDb_SetStatisticsFile(file.c_str());
    auto entries = GetStatisticsEntries();
    if (!entries) return Fail(ConsoleError::FromLibrary());

    // Entries are "section:key:value"; a section starts a new block.
    std::string section;
    std::vector<std::vector<std::string>> rows;
    auto flush = [&rows] {
        PrintRows(std::cout, rows);
        rows.clear();
    };
    for (const auto& text : *entries) {
        auto entry = ParseStatsEntry(text);
        if (!entry || text.find(':', entry->category.size() + 1) == std::string::npos) continue;
        if (rows.empty() || entry->category != section) {
            flush();
            section = entry->category;
            std::cout << '[' << section << "]\n";
        }
        std::string key = entry->type.empty() ? entry->key : entry->key + ";" + entry->type;
        std::vector<std::string> row{"  " + key, entry->value};
        // The console's form of a date, after the stored number.
        if (std::string shown = DisplayValue(*entry); shown != entry->value) row.push_back(shown);
        rows.push_back(std::move(row));
    }
    flush();
    return kExitOk;
}

}  // namespace

void AddStatsCommand(CLI::App& app, Context& context) {
    auto options = std::make_shared<StatsOptions>();
    CLI::App* stats = app.add_subcommand("stats", "Print the server's statistics by section");
    stats->add_option("--file", options->file,
                      "The statistics file (default: stats.ini of the server's "
                      "StartingDirectory, else beside tarvexctl)");
    stats->callback(ActionOf(context, options, ShowStatistics));
}

}  // namespace tarvex::ctl
