// `tarvexctl stats`: the server's statistics file by section, as the
// console's statistics page shows it.  The file is the one the server writes:
// "stats.ini" in the server's "StartingDirectory", else beside tarvexctl.
// Keys ending in ";date" hold seconds since 1970 and are also shown as a date.
#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <memory>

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

std::string LocalDate(const std::string& seconds) {
    std::time_t time = 0;
    try {
        time = static_cast<std::time_t>(std::stoll(seconds));
    } catch (const std::exception&) {
        return {};
    }
    std::tm local{};
    if (!::localtime_r(&time, &local)) return {};
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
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
    for (const auto& entry : *entries) {
        std::size_t first = entry.find(':');
        std::size_t last = entry.rfind(':');
        if (first == std::string::npos || first == last) continue;
        std::string entrySection = entry.substr(0, first);
        std::string key = entry.substr(first + 1, last - first - 1);
        std::string value = entry.substr(last + 1);
        if (rows.empty() || entrySection != section) {
            flush();
            section = entrySection;
            std::cout << '[' << section << "]\n";
        }
        std::vector<std::string> row{"  " + key, value};
        if (key.size() > 5 && key.ends_with(";date")) row.push_back(LocalDate(value));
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
