// Run directories, the run log, run listing, small derived views and report lines.
#include "records/record_dir.hpp"

#include <dirent.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <system_error>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "clock.hpp"
#include "base/fsutil.hpp"
#include "base/fsutil_cap.hpp"
#include "base/parallel.hpp"
#include "json.hpp"
#include "base/log.hpp"
#include "text.hpp"
#include "config/workspace_layout.hpp"

namespace fs = std::filesystem;

namespace tolvo::record {

namespace {
constexpr std::string_view kTarget = "tolvo_cli::record";
}  // namespace

bool is_run_id(std::string_view name) {
    return name.size() == 16 && std::all_of(name.begin(), name.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path run_dir(const fs::path& home, std::string_view id) { return workspace::runs_dir(home) / std::string(id); }

void log(const fs::path& dir, std::string_view text) {
    try {
        ::tolvo::log::get(kTarget)->info("{}", text);
    } catch (...) {
        // The console logger itself failed, so there is nowhere to say so; the file below
        // still gets the entry.
    }
    try {
        // One write per entry, so entries of concurrent writers do not interleave.
        const std::string at = clock::time_of_day(clock::now());
        fsutil::append_capped(dir / "log.txt", fmt::format("[{}] {}\n", at, text), kLogCap,
                              fmt::format("[{}] … truncated: log.txt reached {}; later entries are left out\n", at,
                                          fsutil::size_text(kLogCap)));
    } catch (...) {
        // The run log never fails its caller; the entry is on the console only.
        ::tolvo::log::caught(kTarget, ::tolvo::log::Level::Warn, "run log entry not kept in {}", dir.native());
    }
}

std::string read_log(const fs::path& dir) {
    try {
        return fsutil::read_file(dir / "log.txt");
    } catch (...) {
        // A run that has logged nothing yet has no file: both read as an empty log.
        ::tolvo::log::caught(kTarget, ::tolvo::log::Level::Debug, "run log of {} read as empty", dir.native());
        return {};
    }
}

std::pair<std::string, std::uint64_t> read_log_from(const fs::path& dir, std::uint64_t offset) {
    std::string all = read_log(dir);
    const std::uint64_t len = all.size();
    if (offset >= len) return {std::string(), len};
    auto start = static_cast<std::size_t>(offset);
    while (start > 0 && (static_cast<unsigned char>(all[start]) & 0xC0) == 0x80) --start;
    return {all.substr(start), len};
}

bool is_oversized(const fs::path& run_dir) {
    std::error_code ec;
    const auto size = fs::file_size(run_dir / "run.json", ec);
    return !ec && size > RunRecord::kMaxBytes;
}

std::string oversized_warning(const fs::path& run_json) {
    return fmt::format("{} is larger than {}, so its run is left out — trim it or move its run directory out of {}",
                       run_json.string(), fsutil::size_text(RunRecord::kMaxBytes),
                       run_json.parent_path().parent_path().string());
}

std::vector<RunRecord> list_runs(const fs::path& dir, std::size_t limit, Oversized* oversized) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (is_run_id(e->d_name)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    // Name order first, so records of equal `created_at` always come in the same order.
    std::sort(names.begin(), names.end());
    std::vector<std::optional<RunRecord>> loaded(names.size());
    std::vector<char> too_large(names.size(), 0);
    parallel::for_each_index(names.size(), 256, [&](std::size_t i) {
        try {
            RunRecord rec = RunRecord::load(dir / names[i]);
            // A record that names another run (a copied or hand-edited directory) is not this
            // run's: callers act on `runs/<id>`, and stripping removes files there.
            if (rec.id == names[i]) loaded[i] = std::move(rec);
        } catch (...) {
            // A broken or half-made record is left out of listings.
            ::tolvo::log::caught(kTarget, ::tolvo::log::Level::Debug, "run {} left out of the listing", names[i]);
            too_large[i] = oversized != nullptr && is_oversized(dir / names[i]);
        }
    });
    for (std::size_t i = 0; i < names.size(); ++i)
        if (too_large[i]) oversized->insert(dir / names[i] / "run.json");
    // Order indices, not records: a record is large, an index is not.
    std::vector<std::size_t> order;
    order.reserve(loaded.size());
    for (std::size_t i = 0; i < loaded.size(); ++i)
        if (loaded[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return loaded[a]->created_at > loaded[b]->created_at; });
    if (order.size() > limit) order.resize(limit);
    std::vector<RunRecord> runs;
    runs.reserve(order.size());
    for (std::size_t i : order) runs.push_back(std::move(*loaded[i]));
    return runs;
}

bool is_finished(const Status& status) { return status != RunStatus::Running; }

std::string compact_count(std::uint64_t n) {
    if (n < 10000) return std::to_string(n);
    if (n < 1000000) return fmt::format("{:.0f}k", static_cast<double>(n) / 1000.0);
    return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
}

std::uint64_t json_u64(const json::Value& v, std::string_view key) {
    const json::Value* item = v.find(key);
    if (item == nullptr || item->kind() != json::Kind::UInt) return 0;
    return item->as_u64();
}

Usage result_usage(const json::Value& event) {
    Usage total;
    const json::Value* per_model = event.find("modelUsage");
    if (per_model == nullptr || !per_model->is_object()) return total;
    for (const auto& [name, u] : per_model->as_object()) {
        total.input_tokens += json_u64(u, "inputTokens");
        total.output_tokens += json_u64(u, "outputTokens");
        total.cache_read_tokens += json_u64(u, "cacheReadInputTokens");
        total.cache_creation_tokens += json_u64(u, "cacheCreationInputTokens");
        const json::Value* cost = u.find("costUSD");
        if (cost != nullptr && cost->is_number()) total.list_usd += cost->as_double();
    }
    return total;
}

Usage transcript_usage(const fs::path& transcript) {
    Usage total;
    std::string content;
    try {
        content = fsutil::read_file(transcript);
    } catch (...) {
        ::tolvo::log::caught(kTarget, ::tolvo::log::Level::Debug, "no usage counted from {}", transcript.native());
        return total;
    }
    if (!text::is_utf8(content)) return total;
    std::string_view rest = content;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        try {
            json::Value event = json::parse(line);
            const json::Value* type = event.find("type");
            if (type != nullptr && type->is_string() && type->as_string() == "result") {
                total.add_assign(result_usage(event));
            }
        } catch (const json::ParseError&) {
            // A line that is not JSON (one cut short by a killed run) adds nothing.
            ::tolvo::log::caught(kTarget, ::tolvo::log::Level::Debug, "a line of {} left out of the usage",
                                 transcript.native());
        }
    }
    return total;
}

// ---- report lines ---------------------------------------------------------------------------

std::string report_line(const RunRecord& rec) {
    auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
    json::Value line = json::Value::object();
    line.set("branch", rec.branch);
    line.set("commits", rec.commits);
    line.set("cost_usd", rec.cost_usd);
    line.set("created_at", rec.created_at);
    line.set("ended_at", opt(rec.ended_at));
    line.set("escalations", rec.escalations);
    line.set("final_text", text::take(rec.final_text, 4000));
    line.set("id", rec.id);
    line.set("iterations", rec.iteration);
    line.set("mode", rec.mode);
    line.set("models", json::Value::strings(rec.models_used()));
    line.set("next_filed", json::Value::strings(rec.next_filed));
    line.set("pr_url", opt(rec.pr_url));
    line.set("pushed", rec.pushed);
    line.set("remote_pushed", rec.remote_pushed);
    line.set("repo", rec.repo);
    line.set("status", std::string(rec.status.word()));
    line.set("subtasks_filed", json::Value::strings(rec.subtasks_filed));
    line.set("task", rec.task);
    line.set("task_effort", rec.task_effort);
    line.set("task_kind", rec.task_kind);
    line.set("usage", rec.usage.serialize());
    line.set("verdict", rec.verdict);
    line.sort_keys();
    return json::dump(line, json::Style::Compact);
}

void append_report(const fs::path& home, const RunRecord& rec) {
    // The repository name becomes a file name: never let it name a path elsewhere.
    if (!workspace::is_usable_name(rec.repo)) {
        throw Error(fmt::format("`{}` is not a usable repository name", rec.repo));
    }
    fsutil::create_dirs(workspace::reports_dir(home));
    fsutil::append_file(workspace::report_file(home, rec.repo), report_line(rec) + "\n");
}

}  // namespace tolvo::record
