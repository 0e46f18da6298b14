// The statistics commands: usage (what each task consumed) and metrics (how each kind of
// task goes). Both only read the run records.
#include "frame/stats_cmd.hpp"

#include <algorithm>
#include <compare>
#include <ostream>
#include <vector>

#include <fmt/core.h>

#include "config/workspace.hpp"
#include "error.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "records/runstats.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace {

// Both commands call this before reading a record, so a mistyped name ends in an error rather than
// in an empty table. Without a filter there is nothing to check.
void check_repo(const Workspace& ws, const std::optional<std::string>& repo) {
    if (repo && !ws.has_checkout(*repo)) throw Error(fmt::format("no such repository `{}`", *repo));
}

// Table columns are padded by code points (fmt pads by display width), and a longer value
// widens only its own line.
using text::pad_left;
using text::pad_right;

// The header and the data rows share this function, which keeps their columns aligned. `models`
// goes last and unpadded because its length varies freely and nothing follows it.
std::string usage_row(std::string_view repo, std::string_view task, std::string_view runs, std::string_view usd,
                      std::string_view out, std::string_view cache, std::string_view models) {
    return fmt::format("{} {} {}  {}  {}  {}  {}", pad_right(repo, 14), pad_right(task, 9), pad_left(runs, 4),
                       pad_left(usd, 8), pad_left(out, 9), pad_left(cache, 12), models);
}

}  // namespace

void cmd_usage(Workspace& ws, const cli::UsageArgs& args, Console io) {
    check_repo(ws, args.repo);
    // Filled through the pointer by the call below, so it can be read only after that call. The
    // warnings also come before the empty check, and so still appear when there is no usage to
    // list.
    record::Oversized oversized;
    const auto by_task = runstats::usage_by_task(ws.home, args.repo, &oversized);
    // A record too large to read is named once, not left out of the totals without a word.
    for (const auto& run_json : oversized) io.err << "warning: " << record::oversized_warning(run_json) << '\n';
    if (by_task.empty()) {
        io.line("no usage recorded yet");
        return;
    }
    using Row = std::pair<const runstats::TaskKey, runstats::TaskUsage>;
    // These point into `by_task`, which must stay alive and unchanged while they are used.
    std::vector<const Row*> rows;
    // Row has to be the exact element type, const key included. Otherwise `row` would bind to a
    // converted temporary and the stored address would dangle after each pass.
    for (const Row& row : by_task) rows.push_back(&row);
    // Dearest first; equal costs keep repository-then-task order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) {
        // Unlike a plain `>`, weak_order gives even a NaN a fixed place, so the comparison stays
        // the strict weak ordering the sort requires. A cost of 2.50 against 1.00 compares greater
        // and goes first.
        return std::weak_order(a->second.usage.list_usd, b->second.usage.list_usd) > 0;
    });

    io.line(usage_row("repo", "task", "runs", "list $", "out tok", "cache read", "models"));
    // Ordered by name, so the subtotals below come out alphabetically although the rows above
    // follow cost.
    std::map<std::string, Usage> per_repo;
    for (const Row* row : rows) {
        const auto& [key, task] = *row;
        io.line(usage_row(key.first, key.second, std::to_string(task.runs), fmt::format("{:.2f}", task.usage.list_usd),
                          record::compact_count(task.usage.output_tokens),
                          record::compact_count(task.usage.cache_read_tokens), text::join(task.models, "→")));
        // The first task of a repository creates its entry. The sums use unrounded costs: two
        // tasks of $0.004 each print as 0.00, yet their subtotal prints as 0.01.
        per_repo[key.first].add_assign(task.usage);
    }
    io.line("");
    Usage total;
    for (const auto& [repo, usage] : per_repo) {
        io.line(fmt::format("{}: ${:.2f}", repo, usage.list_usd));
        total.add_assign(usage);
    }
    io.line(
        fmt::format("total: ${:.2f} at list price ({} output tokens) — notional on Max "
                    "billing; the honest proxy for subscription-window use",
                    total.list_usd, record::compact_count(total.output_tokens)));
}

void cmd_metrics(Workspace& ws, const cli::MetricsArgs& args, Console io) {
    check_repo(ws, args.repo);
    const auto stats = runstats::collect(ws.home, args.repo);
    if (stats.empty()) {
        io.line("no task runs recorded yet");
        return;
    }
    using Row = std::pair<const runstats::KindKey, runstats::KindStats>;
    // Converts before dividing: 3 of 4 gives 0.75, where integer division would give 0.
    auto rate = [](std::uint32_t part, std::uint32_t whole) {
        return static_cast<double>(part) / static_cast<double>(whole);
    };
    std::vector<const Row*> rows;
    for (const Row& row : stats) rows.push_back(&row);
    // Worst success first; at equal rates the kind with more runs; else kind-then-effort.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row* a, const Row* b) {
        // Ascending, so 1 of 2 passed (0.50) comes before 3 of 4 (0.75). For 2 of 4 and 5 of 10
        // the rates are equal, and the kind with 10 runs goes first.
        const auto order = std::weak_order(rate(a->second.passed, a->second.runs),
                                           rate(b->second.passed, b->second.runs));
        if (order != 0) return order < 0;
        return a->second.runs > b->second.runs;
    });

    io.line(fmt::format("{} {} {}  {}  {}  {}  models", pad_right("kind", 10), pad_right("effort", 8),
                        pad_left("runs", 4), pad_left("success", 7), pad_left("escal.", 6), pad_left("list $", 8)));
    // Several rows can carry the mark, but the closing hint names one. Rows are visited worst
    // success first, so that is the flagged kind with the lowest success rate.
    const Row* first_flagged = nullptr;
    for (const Row* row : rows) {
        const auto& [key, s] = *row;
        std::vector<std::string> finals;
        for (const auto& [model, count] : s.final_models) finals.push_back(fmt::format("{}×{}", model, count));
        // The hint after the table spells out its percentage as a literal of its own, so a change
        // to the rule behind is_hot_spot does not reach that text.
        const bool flagged = runstats::is_hot_spot(s);
        if (flagged && first_flagged == nullptr) first_flagged = row;
        // The percentages are padded to 6 and 5, one less than their headings' 7 and 6, because
        // the `%` sign fills the last place.
        io.line(fmt::format("{} {} {}  {}%  {}%  {}  {}{}", pad_right(key.first, 10), pad_right(key.second, 8),
                            pad_left(std::to_string(s.runs), 4),
                            pad_left(fmt::format("{:.0f}", 100.0 * rate(s.passed, s.runs)), 6),
                            pad_left(fmt::format("{:.0f}", 100.0 * rate(s.escalated, s.runs)), 5),
                            pad_left(fmt::format("{:.2f}", s.usage.list_usd), 8), text::join(finals, " "),
                            flagged ? " ⚠" : ""));
    }
    if (first_flagged != nullptr) {
        io.out << fmt::format(
            "\n⚠ {}/{} escalates the ladder in at least {:.0f}% of its runs — a candidate for a higher starting "
            "rung ([models] start, or the task's own effort/model).\n",
            first_flagged->first.first, first_flagged->first.second, 50.0);
    }
}

}  // namespace tolvo::frame
