// The probe command: the models listed, probed, kept as a dated snapshot in the knowledge
// repository and in the store, shown as a table and compared with an earlier day.
#include "frame/ollama_probe_cmd.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <map>

#include <fmt/core.h>

#include "clock.hpp"
#include "config/knowledge.hpp"
#include "error.hpp"
#include "ollama/blocking.hpp"
#include "ollama/probe.hpp"
#include "records/db.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace {

using knowledge::ProbeRow;

// An empty value stays apart from false: the dash says there is no result, the cross that the
// result was negative.
std::string mark(std::optional<bool> b) {
    if (!b) return "—";
    return *b ? "✓" : "✗";
}

// The test is on presence, not on the number: 1234 ms gives `1.2s` and a measured 40 ms gives
// `0.0s`, while only a missing time gives the dash.
std::string seconds(std::optional<std::uint64_t> ms) {
    return ms ? fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0) : "—";
}

// The header and the rows share this one function, so a width changed here moves both and the
// columns stay aligned.
std::string table_line(std::string_view name, std::string_view status, std::string_view context, std::string_view pong,
                       std::string_view tool, std::string_view tool_time, std::string_view trip) {
    return fmt::format("{} {} {} {} {} {} {}", text::pad_right(name, 28), text::pad_right(status, 13),
                       text::pad_left(context, 8), text::pad_left(pong, 6), text::pad_left(tool, 5),
                       text::pad_left(tool_time, 7), text::pad_left(trip, 5));
}

// The pointers lead into `rows`, which must outlive the result and not be resized meanwhile. The
// stable sort leaves rows of equal name in their given order.
std::vector<const ProbeRow*> by_name(const std::vector<ProbeRow>& rows) {
    std::vector<const ProbeRow*> out;
    for (const ProbeRow& r : rows) out.push_back(&r);
    std::stable_sort(out.begin(), out.end(), [](const ProbeRow* a, const ProbeRow* b) { return a->name < b->name; });
    return out;
}

// Each check stands alone, so one model can add several lines, or none when nothing it looks at
// has changed.
void row_changes(const ProbeRow& old, const ProbeRow& now, std::vector<std::string>& out) {
    if (old.status != now.status) out.push_back(fmt::format("~ {} — {} → {}", now.name, old.status, now.status));
    if (old.capabilities != now.capabilities) {
        out.push_back(fmt::format("~ {} — capabilities {} → {}", now.name, text::join(old.capabilities, ","),
                                  text::join(now.capabilities, ",")));
    }
    // An empty optional equals neither true nor false, so a result missing on either side reports
    // nothing. Only a loss is told; a tool call that starts to work adds no line.
    if (old.tool_call == true && now.tool_call == false) {
        out.push_back(fmt::format("~ {} — no longer makes the tool call", now.name));
    }
    if (old.round_trip == true && now.round_trip == false) {
        out.push_back(fmt::format("~ {} — tool round trip now fails", now.name));
    }
    // Both limits must be passed, which keeps jitter out: 300 to 900 ms is triple but only 600 ms
    // more, and 5000 to 7500 ms is not double, so both stay silent; 1500 to 3600 ms is reported.
    if (old.pong_ms && now.pong_ms) {
        const std::uint64_t a = *old.pong_ms, b = *now.pong_ms;
        if (b > 2 * a && b > a + 2000) out.push_back(fmt::format("~ {} — slower: {} ms → {} ms", now.name, a, b));
    }
}

// The list is taken by value so that the names can be moved out of it.
std::vector<std::string> sorted_names(std::vector<ollama::ModelEntry> models) {
    std::vector<std::string> names;
    for (ollama::ModelEntry& m : models) names.push_back(std::move(m.name));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::vector<std::string> probe_table(const std::vector<ProbeRow>& rows) {
    std::vector<std::string> lines{table_line("model", "status", "context", "pong", "tool", "tool t", "trip")};
    // Thousands here are 1000, not 1024: a context of 128000 shows as `128k`.
    for (const ProbeRow& r : rows) {
        lines.push_back(table_line(r.name, r.status, r.context ? fmt::format("{}k", *r.context / 1000) : "—",
                                   seconds(r.pong_ms), mark(r.tool_call), seconds(r.tool_ms), mark(r.round_trip)));
    }
    return lines;
}

std::vector<std::string> probe_changes(const knowledge::Catalogue& previous, const knowledge::Catalogue& current) {
    // Keys and pointers borrow from the two catalogues, which outlive the maps. `emplace` keeps
    // the first row of a repeated name, so later duplicates in `previous` are never compared.
    std::map<std::string_view, const ProbeRow*> old_rows, new_rows;
    for (const ProbeRow& r : previous.models) old_rows.emplace(r.name, &r);
    for (const ProbeRow& r : current.models) new_rows.emplace(r.name, &r);
    std::vector<std::string> out;
    for (const ProbeRow* now : by_name(current.models)) {
        auto old = old_rows.find(now->name);
        if (old == old_rows.end()) {
            out.push_back(fmt::format("+ {} — new ({})", now->name, now->status));
        } else {
            row_changes(*old->second, *now, out);
        }
    }
    for (const ProbeRow* old : by_name(previous.models)) {
        if (!new_rows.contains(old->name)) out.push_back(fmt::format("- {} — gone from the catalogue", old->name));
    }
    return out;
}

std::optional<std::filesystem::path> earlier_snapshot(const std::vector<std::filesystem::path>& paths,
                                                      std::string_view today) {
    const std::string todays = std::string(today) + ".json";
    // The paths are sorted, so walking from the back meets the latest first. Skipping today's file
    // makes a second probe on one day compare with an earlier day, not with the first probe.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (!it->string().ends_with(todays)) return *it;
    }
    return std::nullopt;
}

void cmd_ollama_probe(Workspace& ws, const cli::OllamaProbeArgs& args, const ollama::OllamaEndpoint& endpoint,
                      Console io) {
    const std::vector<std::string> names = sorted_names(
        ollama::blocking_call([&] { return ollama::tags_blocking(endpoint); }).models);
    io.err << fmt::format("probing {} models (a pong turn, a tool call and a round trip each)…\n", names.size());

    knowledge::Catalogue snapshot;
    snapshot.models = ollama::probe_all(endpoint, names);
    // The clock is read once, after probing, so `taken_at` and the file's day agree; a probe that
    // crosses midnight belongs to the day it ended.
    const clock::Timestamp now = clock::now();
    snapshot.taken_at = clock::rfc3339(now);
    const std::string today = clock::day_stamp(now);

    // The snapshot to compare with is chosen before this probe's own is written.
    std::optional<knowledge::Catalogue> previous;
    if (auto path = earlier_snapshot(knowledge::list(ws.home, knowledge::kCatalogueDir), today)) {
        // A snapshot that does not load leaves `previous` empty; no older one is tried, and
        // `--diff` then says there is none.
        previous = knowledge::load_catalogue(*path);
    }
    const std::filesystem::path saved = knowledge::write_catalogue(knowledge::ensure_repo(ws.home), today, snapshot);
    // The file is already written, so a store failure is only a warning and the table still
    // follows.
    try {
        db::Store store = db::open(ws.home);
        db::record_catalogue(store, snapshot);
    } catch (const std::exception& e) {
        io.err << "warning: the model store could not record the snapshot: " << e.what() << "\n";
    }

    std::vector<std::string> lines = probe_table(snapshot.models);
    const auto free = std::count_if(snapshot.models.begin(), snapshot.models.end(),
                                    [](const ProbeRow& r) { return r.status == "free"; });
    lines.push_back("");
    lines.push_back(
        fmt::format("{} of {} run on this key's plan · saved {}", free, snapshot.models.size(), saved.string()));
    lines.push_back("");
    if (args.diff) {
        if (!previous) {
            // `changes` is declared in the condition and stays in scope in the last branch, so the
            // comparison runs once.
            lines.push_back("no earlier snapshot to compare with");
        } else if (std::vector<std::string> changes = probe_changes(*previous, snapshot); changes.empty()) {
            lines.push_back(fmt::format("no change since {}", previous->taken_at));
        } else {
            lines.push_back(fmt::format("since {}:", previous->taken_at));
            for (const std::string& c : changes) lines.push_back("  " + c);
        }
    }
    // The server named the models: a terminal shows the names, never obeys them.
    for (const std::string& line : lines) io.show(line + "\n");
}

}  // namespace tolvo::frame
