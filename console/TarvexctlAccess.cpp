// `tarvexctl access`: the SMTP receiver's trusted and filtered address
// ranges and its two block-list filters, as the console's Access page edits
// them: the same list rules (the filtered list kept sorted, an empty trusted
// list meaning the four private defaults) and the same checks, the range
// checks of the "Ip Address Ranges" dialog among them.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "console/AccessPageLogic.h"
#include "console/TarvexctlCommands.h"

namespace tarvex::ctl {

namespace {

using List = AccessPageLogic::List;

// Shows or changes the access lists and filters, one change per run. Each changing command loads a
// fresh page object with Initialise, alters it in memory and stores it with Apply, whose result
// becomes the exit code; leaving before Apply stores nothing. Parsing only records which action to
// run, and the action reads its options later, when they have been filled in.
struct AccessOptions {
    std::string range;
    std::optional<std::string> name;
};

// Indexed by the numeric value of List, so the order here must follow that of the enum.
constexpr const char* kListNames[] = {"trusted", "filtered"};
// The index is the filter number handed to the page: 0 is the blackhole list, 1 the relay list.
constexpr const char* kFilterNames[] = {"blackhole-list", "relay-list"};

int Show(Context& context) {
    // Called for its effect, not its result: it sets the library's context, which has to be in
    // place before the page reads the store. The other commands here begin the same way.
    context.Operations();
    AccessPageLogic page(context.Ui(), nullptr);
    page.Initialise();
    std::vector<std::vector<std::string>> rows;
    for (List list : {List::Trusted, List::Filtered}) {
        for (const std::string& range : page.Ranges(list))
            rows.push_back({kListNames[static_cast<int>(list)], range});
    }
    for (int filter = 0; filter < 2; ++filter) {
        // Filter rows have three cells and range rows two; PrintRows accepts rows of different
        // lengths.
        rows.push_back({kFilterNames[filter], page.FilterOn(filter) ? "on" : "off", page.FilterName(filter)});
    }
    PrintRows(std::cout, rows);
    return kExitOk;
}

int AddRange(Context& context, List list, const AccessOptions& options) {
    context.Operations();
    RangeCheck check = RangeFromText(options.range);
    // An empty range means the text was refused, with the reason in `message`. This comes before
    // the page is loaded, so bad input never gets as far as Apply.
    if (check.range.empty()) return Fail(check.message);
    AccessPageLogic page(context.Ui(), nullptr);
    page.Initialise();
    // Adds the range as the check returned it, not the text as typed.
    page.AddRange(list, check.range);
    return page.Apply() ? kExitOk : kExitFailure;
}

int RemoveRange(Context& context, List list, const AccessOptions& options) {
    context.Operations();
    AccessPageLogic page(context.Ui(), nullptr);
    page.Initialise();
    // One name for the list, so that begin, end and the index computed from them all belong to the
    // same sequence.
    const auto& ranges = page.Ranges(list);
    // Plain text comparison: the same addresses in another spelling are not found, so the range
    // has to be typed as `show` prints it.
    auto it = std::find(ranges.begin(), ranges.end(), options.range);
    if (it == ranges.end()) {
        return Fail(
            fmt::format("{} is not in the {} list.", options.range, kListNames[static_cast<int>(list)]));
    }
    // The page removes by zero-based position; a match on the third range passes 2.
    page.RemoveRange(list, static_cast<int>(it - ranges.begin()));
    return page.Apply() ? kExitOk : kExitFailure;
}

int SetFilter(Context& context, int filter, bool on, const AccessOptions& options) {
    context.Operations();
    AccessPageLogic page(context.Ui(), nullptr);
    page.Initialise();
    page.SetFilterOn(filter, on);
    // Only `on` offers ZONE. Without it the name stays empty here and the page keeps the zone it
    // loaded.
    if (options.name) page.SetFilterName(filter, *options.name);
    return page.Apply() ? kExitOk : kExitFailure;
}

}  // namespace

void AddAccessCommands(CLI::App& app, Context& context) {
    CLI::App* access = app.add_subcommand(
        "access", "The trusted and filtered client address ranges and the two block-list filters");
    access->require_subcommand(1);
    access->add_subcommand("show", "One line per range (trusted, filtered) and per filter (on or off, zone)")
        ->callback(ActionOf(context, Show));

    for (List list : {List::Trusted, List::Filtered}) {
        const char* name = kListNames[static_cast<int>(list)];
        CLI::App* group = access->add_subcommand(
            name, list == List::Trusted ? "Ranges whose clients may relay (empty: 10.*.*.*, 172.16-31.*.*, "
                                          "192.168.*.*, 127.0.0.1)"
                                        : "Ranges whose clients are refused");
        group->require_subcommand(1);
        // Shared ownership, because the parser writes into this object and the action reads it
        // after this function has returned. `add` and `remove` can use the same one, since exactly
        // one of them is accepted per run.
        auto options = std::make_shared<AccessOptions>();
        CLI::App* add =
            group->add_subcommand("add", "Add a range such as 192.168.1.*, 10.0.0.1-20 or 1.2.3.4");
        add->add_option("RANGE", options->range, "Four parts joined by '.': '*', 0-255 or LOW-HIGH")
            ->required();
        // `list` is copied because the loop variable is gone by the time this runs. `context` is
        // held by reference and must outlive the parser and the action.
        add->callback([&context, options, list] {
            context.SetAction([&context, options, list] { return AddRange(context, list, *options); });
        });
        CLI::App* remove = group->add_subcommand("remove", "Remove a range as the list shows it");
        remove->add_option("RANGE", options->range, "The range")->required();
        remove->callback([&context, options, list] {
            context.SetAction([&context, options, list] { return RemoveRange(context, list, *options); });
        });
    }

    for (int filter = 0; filter < 2; ++filter) {
        CLI::App* group = access->add_subcommand(
            kFilterNames[filter], filter == 0 ? "The realtime blackhole list filter (its DNS zone)"
                                              : "The open relay list filter (its DNS zone)");
        // Naming a filter without `on` or `off` is a usage error, not a query; `show` prints the
        // state.
        group->require_subcommand(1);
        // A new object for each filter, so a zone given for one cannot reach the other.
        auto options = std::make_shared<AccessOptions>();
        CLI::App* on = group->add_subcommand("on", "Use the filter");
        on->add_option("ZONE", options->name, "The list's DNS zone (default: the one stored)");
        on->callback([&context, options, filter] {
            context.SetAction(
                [&context, options, filter] { return SetFilter(context, filter, true, *options); });
        });
        group->add_subcommand("off", "Do not use the filter (its zone is kept)")
            ->callback([&context, options, filter] {
                context.SetAction(
                    [&context, options, filter] { return SetFilter(context, filter, false, *options); });
            });
    }
}

}  // namespace tarvex::ctl
