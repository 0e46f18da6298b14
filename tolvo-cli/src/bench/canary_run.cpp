#include "bench/canary_run.hpp"

#include <fmt/core.h>

#include <exception>
#include <string>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "git/setup.hpp"
#include "git/work_commit.hpp"
#include "records/record_dir.hpp"
#include "route.hpp"
#include "run/driver.hpp"
#include "run/options.hpp"
#include "text.hpp"

namespace tolvo::bench {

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

// How the run ended in words: the model's final text, else the log line that says why the
// run stopped.
std::string detail_of(const RunRecord& rec, const fs::path& run_dir) {
    if (!text::is_blank(rec.final_text)) return std::string(text::take(rec.final_text, kDetailChars));
    const std::string log = record::read_log(run_dir);
    for (const std::string_view line : text::lines(log)) {
        // A line that continues an entry (a failing gate's output) is not tolvo's own word.
        const bool entry = line.starts_with('[');
        if (entry &&
            (line.find("cannot serve") != std::string_view::npos || line.find("stopping") != std::string_view::npos)) {
            return std::string(text::take(text::lossy(line), kDetailChars));
        }
    }
    return {};
}

RunOptions canary_options(const Canary& canary, std::string_view rung) {
    RunOptions o = RunOptions::make();
    o.mode = RunMode::Prompt;
    o.prompt = std::string(canary.prompt);
    o.gate = std::string(canary.gate);
    o.model = std::string(rung);
    o.max_iterations = kIterations;
    o.turn_timeout_secs = kTurnTimeoutSecs;
    if (route::split_vendor(rung).first == "ollama") o.claude_bin = std::string(kNoClaude);
    return o;
}

}  // namespace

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

knowledge::CanaryResult run_canary(const Workspace& scratch, const Canary& canary, std::string_view rung) {
    try {
        RunRecord rec = run::run_to_completion(canary_options(canary, rung), scratch, canary.name);
        return canary_result(canary, rec, record::run_dir(scratch.home, rec.id));
    } catch (const std::exception& e) {
        knowledge::CanaryResult result;
        result.name = std::string(canary.name);
        result.status = "error";
        result.error = to_error(e).message();
        return result;
    }
}

}  // namespace tolvo::bench
