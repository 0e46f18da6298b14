#include "run/gate.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "base/child.hpp"
#include "config/workspace.hpp"
#include "error.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "run/state.hpp"
#include "text.hpp"

namespace tolvo::run {

bool exists_on_branch(const std::filesystem::path& repo, std::string_view rev, std::string_view path) {
    try {
        return git::path_exists_at(repo, rev, path);
    } catch (const std::exception&) {
        return false;
    }
}

std::string infer_gate(const workspace::Workspace& ws, std::string_view repo) {
    std::filesystem::path checkout;
    std::string branch;
    try {
        checkout = ws.checkout(repo);
        branch = git::default_branch(checkout);
    } catch (const std::exception&) {
        return {};
    }
    // A repository with both Python and Rust manifests is treated as Python: the first row
    // that matches decides.
    if (exists_on_branch(checkout, branch, "pyproject.toml"))
        return exists_on_branch(checkout, branch, "uv.lock") ? "uv run --frozen pytest -q" : "python -m pytest -q";
    static constexpr std::pair<std::string_view, std::string_view> kManifests[] = {
        {"Cargo.toml", "cargo test --workspace"},
        {"go.mod", "go test ./..."},
        {"package.json", "npm test"},
    };
    for (const auto& [file, gate] : kManifests)
        if (exists_on_branch(checkout, branch, file)) return std::string(gate);
    return {};
}

namespace {

constexpr std::size_t kTailChars = 8000;
constexpr std::uint64_t kFloorSecs = 30;

/// What a gate must not inherit: secrets it has no use for, and git variables that would
/// point its git commands at another repository than the work checkout.
const std::vector<std::string>& scrubbed_variables() {
    static const std::vector<std::string> names = {"TOLVO_GIT_TOKEN", "GH_TOKEN",      "OLLAMA_API_KEY",
                                                   "GIT_DIR",         "GIT_WORK_TREE", "GIT_INDEX_FILE"};
    return names;
}

/// Holds one permit of the gate slots, when there are any, until the result is built. The
/// wait for one ends when a stop is requested; the permit is then not held.
class SlotPermit {
public:
    SlotPermit(std::counting_semaphore<>* slots, const std::stop_token& stop) {
        if (slots == nullptr) return;
        while (!slots->try_acquire_for(std::chrono::milliseconds(100))) {
            if (stop.stop_requested()) return;
        }
        slots_ = slots;
    }
    ~SlotPermit() {
        if (slots_ != nullptr) slots_->release();
    }
    SlotPermit(const SlotPermit&) = delete;
    SlotPermit& operator=(const SlotPermit&) = delete;

    /// False when the wait for a slot was stopped.
    bool held(const std::counting_semaphore<>* slots) const { return slots == nullptr || slots_ != nullptr; }

private:
    std::counting_semaphore<>* slots_ = nullptr;
};

GateResult stopped_gate() { return {false, "the gate was stopped", true}; }

/// The last bytes of one output stream of a gate, whatever it prints: a gate's result needs
/// only its last 8000 characters. Lines come cut at their bound, and say so.
class OutputTail {
public:
    void push(const child::Line& line) {
        text_.append(line.text);
        if (line.cut > 0) text_ += child::cut_note(line.cut);
        if (line.ended) text_ += '\n';
        if (text_.size() > 2 * kKeep) text_.erase(0, text_.size() - kKeep);
    }
    /// The kept bytes, from the first whole character on.
    std::string_view text() const {
        std::string_view t(text_);
        if (t.size() > kKeep) t.remove_prefix(t.size() - kKeep);
        while (!t.empty() && (static_cast<unsigned char>(t.front()) & 0xC0) == 0x80) t.remove_prefix(1);
        return t;
    }

private:
    // Far more than 8000 characters of four bytes each, so trimming the end still leaves enough.
    static constexpr std::size_t kKeep = std::size_t{64} << 10;
    std::string text_;
};

std::string error_text(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->cause();
    return e.what();
}

}  // namespace

std::string tail_output(std::string_view text) {
    std::size_t count = 0;
    // Walk back over code-point starts (bytes that are not UTF-8 continuation bytes).
    for (std::size_t i = text.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) != 0x80 && ++count == kTailChars)
            return std::string(text.substr(i - 1));
    }
    return std::string(text);
}

std::uint64_t gate_limit_secs(std::uint64_t configured) { return std::max(configured, kFloorSecs); }

GateResult run_gate(const GateRun& run) {
    const std::uint64_t secs = gate_limit_secs(run.timeout_secs);
    // A limit past any real wait (the configuration allows 2^64 - 1) must not overflow the clock.
    constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
    return run_gate_within(run, std::chrono::seconds(std::min(secs, kMaxSecs)));
}

GateRun gate_run(const RunState& state) {
    return GateRun{state.options.gate, state.work_dir, state.options.gate_timeout_secs, state.options.gate_slots.get(),
                   state.options.stop};
}

GateResult run_gate(const RunState& state) { return run_gate(gate_run(state)); }

GateResult run_gate_within(const GateRun& run, std::chrono::milliseconds limit) {
    const std::string_view gate = text::trim(run.gate);
    if (gate.empty()) return {true, "(no gate configured)"};
    SlotPermit permit(run.slots, run.stop);
    if (!permit.held(run.slots)) return stopped_gate();

    const child::Interpreter shell = child::shell();
    child::Spec spec;
    spec.argv = {shell.program.string(), shell.flag, std::string(gate)};
    spec.cwd = run.work;
    spec.env.remove = scrubbed_variables();
    spec.timeout = limit;
    spec.end_group = true;
    OutputTail out, err;
    child::Exit exit;
    try {
        exit = child::run_streaming(
            spec, [&](const child::Line& line) { (line.is_stderr ? err : out).push(line); }, run.stop);
    } catch (const std::exception& e) {
        return {false, "the gate could not be run: " + error_text(e)};
    }
    if (exit.stopped) return stopped_gate();
    if (exit.timed_out) {
        const auto secs = std::chrono::ceil<std::chrono::seconds>(limit).count();
        return {false, fmt::format("the gate was killed after {}s — it must stay cheap", secs)};
    }
    const std::string joined = std::string(out.text()) + "\n" + std::string(err.text());
    return {exit.success(), tail_output(text::trim(joined))};
}

}  // namespace tolvo::run
