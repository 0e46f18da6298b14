// The bench command: rung choice, scratch homes, canary repositories and runs, the result
// file and the store rows.
#include "frame/bench_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <stop_token>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/signals.hpp"
#include "clock.hpp"
#include "config/knowledge.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "git/setup.hpp"
#include "git/work.hpp"
#include "ollama/endpoint.hpp"
#include "records/db.hpp"
#include "records/record_dir.hpp"
#include "route.hpp"
#include "run/driver.hpp"
#include "run/options.hpp"
#include "run/run_id.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace fs = std::filesystem;

namespace {

// The canary commits' author. No mail is ever sent: the address names this machine alone.
constexpr std::string_view kAuthorName = "bench";
constexpr std::string_view kAuthorEmail = "bench@localhost";

// What a canary run may spend: three iterations of at most 15 minutes each.
constexpr std::uint32_t kIterations = 3;
constexpr std::uint64_t kTurnTimeoutSecs = 900;

// The claude program of an Ollama rung: one that can never reach a Claude model.
constexpr std::string_view kNoClaude = "/usr/bin/false";

// The longest detail kept, in characters.
constexpr std::size_t kDetailChars = 400;

// The largest key file copied into a scratch home; a bigger one is no key.
constexpr std::size_t kMaxKeyBytes = 64 * 1024;

// The exit status of a bench a stop event ended, as a shell reports an interrupted program.
constexpr int kBenchInterrupted = 130;

bool is_ollama(std::string_view rung) { return route::split_vendor(rung).first == "ollama"; }

std::vector<std::string> free_rungs(const fs::path& home) {
    std::vector<fs::path> snapshots = knowledge::list(home, "ollama/catalogue");
    if (snapshots.empty()) throw Error("no catalogue snapshot yet — run `tolvo ollama probe` first");
    std::optional<knowledge::Catalogue> catalogue = knowledge::load_catalogue(snapshots.back());
    if (!catalogue) throw Error("unreadable catalogue snapshot");
    std::vector<std::string> rungs;
    for (const knowledge::ProbeRow& row : catalogue->models) {
        const auto& caps = row.capabilities;
        if (row.status == "free" && std::find(caps.begin(), caps.end(), "tools") != caps.end()) {
            rungs.push_back("ollama:" + row.name);
        }
    }
    return rungs;
}

// How the run ended in words: the model's final text, else the log line that says why the
// run stopped.
std::string detail_of(const RunRecord& rec, const fs::path& run_dir) {
    if (!text::is_blank(rec.final_text)) return std::string(text::take(rec.final_text, kDetailChars));
    const std::string log = record::read_log(run_dir);
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string_view line(log.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A line that continues an entry (a failing gate's output) is not tolvo's own word.
        const bool entry = line.starts_with('[');
        if (entry &&
            (line.find("cannot serve") != std::string_view::npos || line.find("stopping") != std::string_view::npos)) {
            return std::string(text::take(text::lossy(line), kDetailChars));
        }
        start = end + 1;
    }
    return {};
}

std::string progress_line(const knowledge::CanaryResult& r) {
    return fmt::format("{} {} {} turn(s) {:>6.1f}s {:>3} tools{}", r.passed ? "✓" : "✗", text::pad_right(r.status, 10),
                       r.turns, static_cast<double>(r.latency_ms) / 1000.0, r.tool_calls,
                       r.error.empty() ? std::string() : fmt::format(" ({})", r.error));
}

RunOptions canary_options(const Canary& canary, std::string_view rung) {
    RunOptions o = RunOptions::make();
    o.mode = RunMode::Prompt;
    o.prompt = std::string(canary.prompt);
    o.gate = std::string(canary.gate);
    o.model = std::string(rung);
    o.max_iterations = kIterations;
    o.turn_timeout_secs = kTurnTimeoutSecs;
    if (is_ollama(rung)) o.claude_bin = std::string(kNoClaude);
    return o;
}

// Removes one file; run on the stop event's thread, so it never throws.
struct RemoveKeyCopy {
    fs::path path;
    void operator()() const noexcept {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// The scratch home's copy of the person's Ollama key: made readable by its owner alone, and
// gone when the rung ends, however it ends. A stop event removes it at once: a second one
// ends the process before any destructor runs. The person's own key file is only read.
class KeyCopy {
public:
    KeyCopy(const fs::path& home, const fs::path& scratch) {
        std::string key;
        try {
            key = fsutil::read_regular(workspace::ollama_key_path(home), kMaxKeyBytes);
        } catch (const std::exception&) {
            return;  // no readable key: the scratch home goes without one
        }
        if (!text::is_utf8(key)) return;
        const fs::path copy = workspace::ollama_key_path(scratch);
        fsutil::create_exclusive(copy, key, 0600);
        path_ = copy;
        on_stop_.emplace(signals::stop_token(), RemoveKeyCopy{copy});
    }
    ~KeyCopy() {
        // A callback running on the signal thread is waited for before the file goes here.
        on_stop_.reset();
        if (!path_.empty()) RemoveKeyCopy{path_}();
    }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;

private:
    fs::path path_;
    std::optional<std::stop_callback<RemoveKeyCopy>> on_stop_;
};

bool bench_stopped() { return signals::stop_token().stop_requested(); }

// Writes the result file through a temporary named after this bench, so two benches of one
// rung at once never share a temporary and a reader never sees half a result.
fs::path save_result(const fs::path& home, const knowledge::BenchResult& result, std::string_view bench_id) {
    const fs::path dir = knowledge::ensure_repo(home) / "bench";
    fsutil::create_dirs(dir);
    const fs::path path = dir / bench_file_name(knowledge::today(), result.model);
    const fs::path tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), bench_id);
    with_context(fmt::format("writing {}", path.string()),
                 [&] { fsutil::write_atomic_via(path, tmp, result.to_json()); });
    return path;
}

void record_in_store(const fs::path& home, const knowledge::BenchResult& result, std::ostream& err) {
    try {
        db::Store store = db::open(home);
        db::record_bench(store, result);
    } catch (const std::exception& e) {
        err << "warning: the model store could not record the bench: " << to_error(e).message() << "\n";
    }
}

void bench_rung(const Workspace& ws, const std::string& given, const std::optional<std::string>& only,
                std::ostream& out, std::ostream& err) {
    const std::string rung(text::trim(given));
    if (!is_ollama(rung)) err << fmt::format("note: {} is a Claude rung — this bench spends the Max window\n", rung);

    const std::string bench_id = run::new_run_id();
    const fs::path scratch = workspace::tmp_dir(ws.home) / ("bench-" + bench_id);
    fsutil::create_dirs(scratch / "repos");
    KeyCopy key(ws.home, scratch);
    Workspace scratch_ws = Workspace::open(scratch);

    knowledge::BenchResult result;
    result.model = rung;
    result.taken_at = clock::rfc3339(clock::now());
    for (const Canary& canary : canaries()) {
        if (only && *only != canary.name) continue;
        if (bench_stopped()) break;
        const fs::path dir = build_canary(scratch / "repos", canary);
        workspace::add(scratch_ws, std::string(canary.name), std::nullopt, std::nullopt, "main", dir.string());
        result.canaries.push_back(run_canary(scratch_ws, canary, rung, err));
    }
    if (bench_stopped()) {
        // A canary cut short says nothing about the model: a partial result would read as
        // failures to `learn` and the router.
        err << fmt::format("bench of {} stopped ({}) — nothing recorded; its runs so far are in {}/runs/\n", rung,
                           signals::event_name(signals::event()), scratch.string());
        throw QuietExit{kBenchInterrupted};
    }
    if (result.canaries.empty()) throw Error(fmt::format("no canary named {}", only.value_or("")));
    result.of = static_cast<std::uint32_t>(result.canaries.size());
    result.passed = static_cast<std::uint32_t>(
        std::count_if(result.canaries.begin(), result.canaries.end(),
                      [](const knowledge::CanaryResult& c) { return c.passed; }));

    const fs::path file = save_result(ws.home, result, bench_id);
    record_in_store(ws.home, result, err);
    out << fmt::format("{}: {}/{} canaries passed · saved {}\n", rung, result.passed, result.of, file.string());
    if (result.passed != result.of) {
        out << fmt::format("failed runs kept for reading: {}/runs/\n", scratch.string());
    } else {
        std::error_code ec;
        fs::remove_all(scratch, ec);  // a scratch home that will not go is only clutter
    }
    out.flush();
}

}  // namespace

std::vector<std::string> bench_rungs(const fs::path& home, const cli::BenchArgs& args) {
    const bool rung = args.rung && !text::is_blank(*args.rung);
    if (rung == args.all_free) throw Error("name one rung, or --all-free");
    if (rung) return {*args.rung};
    return free_rungs(home);
}

std::string bench_file_name(std::string_view day, std::string_view rung) {
    std::string name = std::string(day) + "-";
    for (std::size_t pos = 0; pos < rung.size();) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(rung, pos);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.';
        name += kept ? rung[at] : '_';
    }
    return name + ".json";
}

fs::path build_canary(const fs::path& repos, const Canary& canary) {
    const fs::path dir = repos / std::string(canary.name);
    with_context(fmt::format("building canary {}", canary.name), [&] {
        fsutil::create_dirs(dir);
        git::init_repo(dir, "main");
        git::set_config(dir, "user.name", kAuthorName);
        git::set_config(dir, "user.email", kAuthorEmail);
        for (const CanaryFile& f : canary.files) {
            const fs::path path = dir / std::string(f.path);
            fsutil::create_dirs(path.parent_path());
            fsutil::write_file(path, f.content);
        }
        if (!git::work::commit_all(dir, fmt::format("canary {}", canary.name))) throw Error("nothing committed");
    });
    return dir;
}

knowledge::CanaryResult canary_result(const Canary& canary, const RunRecord& rec, const fs::path& run_dir) {
    knowledge::CanaryResult r;
    r.name = std::string(canary.name);
    r.passed = canary.expects_blocked ? (rec.verdict == "blocked" || rec.verdict == "needs")
                                      : rec.status == RunStatus::Passed;
    r.status = std::string(rec.status.word());
    r.verdict = rec.verdict;
    r.turns = static_cast<std::uint32_t>(rec.turns.size());
    for (const Turn& t : rec.turns) {
        r.latency_ms += t.latency_ms;
        r.tool_calls += t.tool_calls;
        r.refused += t.refused;
        if (r.error.empty()) r.error = t.error;
    }
    r.input_tokens = rec.usage.input_tokens;
    r.output_tokens = rec.usage.output_tokens;
    r.escalations = rec.escalations;
    r.detail = detail_of(rec, run_dir);
    return r;
}

knowledge::CanaryResult run_canary(const Workspace& scratch, const Canary& canary, std::string_view rung,
                                   std::ostream& err) {
    // The name goes out with the outcome, in one line once the run has ended: the run's own
    // log lines arrive meanwhile, and a name left waiting for its line end would end up
    // among them.
    const std::string name = text::pad_right(canary.name, 14) + ' ';
    knowledge::CanaryResult result;
    try {
        RunRecord rec = run::run_to_completion(canary_options(canary, rung), scratch, canary.name);
        result = canary_result(canary, rec, record::run_dir(scratch.home, rec.id));
    } catch (const std::exception& e) {
        const std::string why = to_error(e).message();
        err << name << "error: " << why << std::endl;
        result.name = std::string(canary.name);
        result.status = "error";
        result.error = why;
        return result;
    }
    err << name << progress_line(result) << std::endl;
    return result;
}

void cmd_bench(Workspace& ws, const cli::BenchArgs& args, Console io) {
    const std::vector<std::string> rungs = bench_rungs(ws.home, args);
    // Without the person's Ollama key every canary of a free rung would fail on the missing
    // key, and the bench would record that as the model's result.
    if (std::any_of(rungs.begin(), rungs.end(), [](const std::string& r) { return is_ollama(text::trim(r)); }))
        ollama::endpoint(ws.home);
    // From here on a stop event ends the turn or gate in flight (they run in process groups
    // of their own, which a terminal's Ctrl-C does not reach) and then the bench; a second
    // one ends everything within two seconds.
    signals::install();
    signals::exit_on_second_stop(kBenchInterrupted);
    for (const std::string& rung : rungs) bench_rung(ws, rung, args.only, io.out, io.err);
}

}  // namespace tolvo::frame
