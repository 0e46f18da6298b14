// The learn report: tallies of the run records per bucket and credited rung, the bench map,
// the newest catalogue snapshot, and the markdown that shows them.
#include "records/learn.hpp"

#include <algorithm>
#include <ostream>
#include <string_view>

#include <fmt/core.h>

#include "base/fsutil.hpp"
#include "config/knowledge.hpp"
#include "config/workspace_layout.hpp"
#include "records/record_dir.hpp"
#include "route.hpp"
#include "text.hpp"

namespace tolvo::learn {

namespace fs = std::filesystem;

namespace {

// The report's own thresholds; neither configuration nor policy rows move them.
constexpr double kStartBar = 0.7;
constexpr std::uint32_t kEnoughRuns = 5;
constexpr double kDemoteMargin = 0.15;

// Turn errors that mean the model call never really tried the rung.
bool never_tried(std::string_view error) {
    return error == "not_included" || error == "auth" || error == "not_found" || error == "rate_limited";
}

double share(std::uint32_t part, std::uint32_t whole) { return static_cast<double>(part) / static_cast<double>(whole); }

std::string_view mark(const std::optional<bool>& b) {
    if (!b) return "—";
    return *b ? "✓" : "✗";
}

void catalogue_section(std::string& out, const knowledge::Catalogue& snap) {
    const auto free = std::count_if(snap.models.begin(), snap.models.end(),
                                    [](const knowledge::ProbeRow& r) { return r.status == "free"; });
    out += fmt::format(
        "## Ollama Cloud on this key ({})\n\n{} of {} models run on the plan. ⚠ The others answer 402 — never "
        "fixed with pay-as-you-go credits.\n\n| model | context | pong | tool call | round trip |\n"
        "|---|---|---|---|---|\n",
        text::take(snap.taken_at, 10), free, snap.models.size());
    for (const auto& r : snap.models) {
        if (r.status != "free") continue;
        const std::string context = r.context ? fmt::format("{}k", *r.context / 1000) : "—";
        const std::string pong = r.pong_ms ? fmt::format("{:.1f} s", static_cast<double>(*r.pong_ms) / 1000.0) : "—";
        out += fmt::format("| `{}` | {} | {} | {} | {} |\n", r.name, context, pong, mark(r.tool_call),
                           mark(r.round_trip));
    }
    out += "\n";
}

std::string canary_cell(const knowledge::BenchResult& b, std::string_view name) {
    auto c = std::find_if(b.canaries.begin(), b.canaries.end(),
                          [&](const knowledge::CanaryResult& r) { return r.name == name; });
    if (c == b.canaries.end()) return "—";
    if (c->passed) return fmt::format("✓ {:.0f}s", static_cast<double>(c->latency_ms) / 1000.0);
    return fmt::format("✗ {}", c->error.empty() ? c->status : c->error);
}

// " — last said: “…”" from the first line of a canary's detail, or nothing.
std::string last_said(std::string_view detail) {
    std::string_view line = detail.substr(0, detail.find('\n'));
    if (line.size() < detail.size() && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) return {};
    return fmt::format(" — last said: “{}”", text::take(line, 160));
}

void bench_section(std::string& out, const BenchMap& bench) {
    out += "## Bench — canary tasks through the real run loop\n\n";
    if (bench.empty()) {
        out += "None yet: `tolvo bench --all-free`.\n\n";
        return;
    }
    std::string dashes;
    for (std::size_t i = 0; i < knowledge::kCanaryNames.size(); ++i) dashes += "---|";
    out += fmt::format("| rung | passed | {} | time |\n|---|---|{}---|\n", text::join(knowledge::kCanaryNames, " | "),
                       dashes);

    std::vector<const knowledge::BenchResult*> order;
    for (const auto& [model, result] : bench) order.push_back(&result);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
        if (a->passed != b->passed) return a->passed > b->passed;
        return bench_seconds(a->canaries) < bench_seconds(b->canaries);
    });
    for (const auto* b : order) {
        std::vector<std::string> cells;
        for (std::string_view name : knowledge::kCanaryNames) cells.push_back(canary_cell(*b, name));
        out += fmt::format("| `{}` | {}/{} | {} | {:.0f} s |\n", b->model, b->passed, b->of, text::join(cells, " | "),
                           static_cast<double>(bench_seconds(b->canaries)) / 1000.0);
    }
    out += "\n";

    std::vector<std::string> misses;
    for (const auto& [model, result] : bench) {
        for (const auto& c : result.canaries) {
            if (c.passed) continue;
            misses.push_back(fmt::format("- `{}` on **{}**: {} after {} tool calls{}", result.model, c.name, c.status,
                                         c.tool_calls, last_said(c.detail)));
        }
    }
    if (!misses.empty()) out += "Misses, in the model's own last words:\n\n" + text::join(misses, "\n") + "\n\n";
}

void runs_section(std::string& out, const Inputs& in) {
    out += "## Real runs — per kind of task, credited to the starting rung\n\n";
    out += fmt::format(
        "\"own\" = passed without leaving the rung. Start here: ≥ {:.0f} % own passes over ≥ {} runs; demote: "
        "{:.0f} points under Claude's best for the bucket.\n\n",
        kStartBar * 100.0, kEnoughRuns, kDemoteMargin * 100.0);
    if (in.rows.empty()) {
        out += "No finished runs yet.\n";
        return;
    }
    out +=
        "| bucket | rung | runs | own | elsewhere | skipped | turns | s/turn | tokens in/out | verdict |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n";
    const auto best = best_non_free(in.rows);
    for (const auto& [key, r] : in.rows) {
        const auto& [bucket, rung] = key;
        const double per_turn = r.turns == 0 ? 0.0
                                             : static_cast<double>(r.turn_ms) / 1000.0 / static_cast<double>(r.turns);
        out += fmt::format("| {} | `{}` | {} | {} ({:.0f} %) | {} | {} | {} | {:.1f} | {}k / {}k | {} |\n", bucket,
                           rung, r.runs, r.own, share(r.own, r.runs) * 100.0, r.elsewhere, r.skipped, r.turns, per_turn,
                           r.tokens_in / 1000, r.tokens_out / 1000, verdict(bucket, rung, r, best, in.bench));
    }
    out += "\n";
}

}  // namespace

Rows tally(const std::vector<RunRecord>& runs) {
    Rows rows;
    for (const RunRecord& rec : runs) {
        if (!record::is_finished(rec.status) || rec.turns.empty()) continue;
        const std::string rung = rec.credited_model();
        RungStats& row = rows[{rec.bucket(), rung}];
        row.runs += 1;
        if (rec.status == RunStatus::Passed) (rec.model == rung ? row.own : row.elsewhere) += 1;
        if (std::any_of(rec.turns.begin(), rec.turns.end(),
                        [&](const Turn& t) { return t.model == rung && never_tried(t.error); })) {
            row.skipped += 1;
        }
        for (const Turn& t : rec.turns) {
            if (t.model != rung) continue;
            row.turns += 1;
            row.turn_ms += t.latency_ms;
            row.tokens_in += t.usage.input_tokens;
            row.tokens_out += t.usage.output_tokens;
        }
    }
    return rows;
}

std::map<std::string, double> best_non_free(const Rows& rows) {
    std::map<std::string, double> best;
    for (const auto& [key, r] : rows) {
        if (route::is_free(key.second) || r.runs < kEnoughRuns) continue;
        double& b = best.try_emplace(key.first, 0.0).first->second;
        b = std::max(b, share(r.own, r.runs));
    }
    return best;
}

std::string verdict(const std::string& bucket, const std::string& rung, const RungStats& row,
                    const std::map<std::string, double>& best, const BenchMap& bench) {
    if (row.runs < kEnoughRuns) {
        auto b = bench.find(rung);
        const bool trusted = b != bench.end() && b->second.of != 0 &&
                             share(b->second.passed, b->second.of) >= kStartBar;
        return trusted ? "probation (1 in 3 runs)" : "needs data";
    }
    const double own = share(row.own, row.runs);
    if (route::is_free(rung)) {
        auto b = best.find(bucket);
        if (b != best.end() && b->second > own + kDemoteMargin) return "demote";
    }
    return own >= kStartBar ? "start here" : "below the bar";
}

std::uint64_t bench_seconds(const std::vector<knowledge::CanaryResult>& canaries) {
    std::uint64_t total = 0;
    for (const auto& c : canaries) total += c.latency_ms;  // unsigned: wraps, as promised
    return total;
}

Inputs gather(const fs::path& home, std::string today) {
    Inputs in;
    in.today = std::move(today);
    const std::vector<RunRecord> runs = record::list_runs(workspace::runs_dir(home));
    in.run_records = runs.size();
    in.rows = tally(runs);
    // Files come sorted by name, so the last file of a model is the one that stays.
    for (const fs::path& p : knowledge::list(home, "bench")) {
        if (auto b = knowledge::load_bench_result(p)) in.bench.insert_or_assign(b->model, std::move(*b));
    }
    // Only the newest snapshot counts: an unusable one leaves the section out, older ones
    // are not tried.
    const auto snapshots = knowledge::list(home, "ollama/catalogue");
    if (!snapshots.empty()) in.catalogue = knowledge::load_catalogue(snapshots.back());
    return in;
}

std::string render(const Inputs& in) {
    std::string out = fmt::format(
        "# Models — what the records say\n\nRebuilt by `tolvo learn --md` on {} from {} run record(s) and {} bench "
        "result(s). Derived: do not edit.\n\n",
        in.today, in.run_records, in.bench.size());
    if (in.catalogue) catalogue_section(out, *in.catalogue);
    bench_section(out, in.bench);
    runs_section(out, in);
    out += "Not yet measured: whether a passed branch was merged, discarded or reverted (three-subscriptions §8).\n";
    return out;
}

void report(const fs::path& home, bool write, std::ostream& out, std::ostream& err) {
    const std::string text = render(gather(home, knowledge::today()));
    out << text;
    out.flush();
    if (!write) return;
    const fs::path path = knowledge::ensure_repo(home) / "models.md";
    fsutil::write_file(path, text);
    err << fmt::format("\nwritten {}\n", path.string());
    err.flush();
}

}  // namespace tolvo::learn
