// The bench command: rung choice, the canaries' progress lines and the rung's summary; the
// scratch homes, canary repositories, runs and results are bench/'s.
#include "frame/bench_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "base/signals.hpp"
#include "bench/canary_run.hpp"
#include "bench/results.hpp"
#include "bench/scratch.hpp"
#include "clock.hpp"
#include "error.hpp"
#include "ollama/endpoint.hpp"
#include "route.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace fs = std::filesystem;

namespace {

bool is_ollama(std::string_view rung) { return route::split_vendor(rung).first == "ollama"; }

std::string progress_line(const knowledge::CanaryResult& r) {
    return fmt::format("{} {} {} turn(s) {:>6.1f}s {:>3} tools{}", r.passed ? "✓" : "✗", text::pad_right(r.status, 10),
                       r.turns, static_cast<double>(r.latency_ms) / 1000.0, r.tool_calls,
                       r.error.empty() ? std::string() : fmt::format(" ({})", r.error));
}

bool bench_stopped() { return signals::stop_token().stop_requested(); }

void bench_rung(const Workspace& ws, const std::string& given, const std::optional<std::string>& only,
                std::ostream& out, std::ostream& err) {
    const std::string rung(text::trim(given));
    if (!is_ollama(rung)) err << fmt::format("note: {} is a Claude rung — this bench spends the Max window\n", rung);

    bench::ScratchHome scratch(ws.home);
    knowledge::BenchResult result;
    result.model = rung;
    result.taken_at = clock::rfc3339(clock::now());
    for (const bench::Canary& canary : bench::canaries()) {
        if (only && *only != canary.name) continue;
        if (bench_stopped()) break;
        scratch.add(std::string(canary.name), bench::build_canary(scratch.dir() / "repos", canary));
        result.canaries.push_back(run_canary(scratch.workspace(), canary, rung, err));
    }
    if (bench_stopped()) {
        // A canary cut short says nothing about the model: a partial result would read as
        // failures to `learn` and the router.
        err << fmt::format("bench of {} stopped ({}) — nothing recorded; its runs so far are in {}/runs/\n", rung,
                           signals::event_name(signals::event()), scratch.dir().string());
        throw QuietExit{kInterruptedStatus};
    }
    if (result.canaries.empty()) throw Error(fmt::format("no canary named {}", only.value_or("")));
    result.of = static_cast<std::uint32_t>(result.canaries.size());
    result.passed = static_cast<std::uint32_t>(
        std::count_if(result.canaries.begin(), result.canaries.end(),
                      [](const knowledge::CanaryResult& c) { return c.passed; }));

    const fs::path file = bench::save_result(ws.home, result, scratch.id());
    if (std::optional<std::string> failure = bench::record_in_store(ws.home, result)) {
        err << "warning: the model store could not record the bench: " << *failure << "\n";
    }
    out << fmt::format("{}: {}/{} canaries passed · saved {}\n", rung, result.passed, result.of, file.string());
    if (result.passed != result.of) {
        out << fmt::format("failed runs kept for reading: {}/runs/\n", scratch.dir().string());
    } else {
        scratch.remove();
    }
    out.flush();
}

}  // namespace

std::vector<std::string> bench_rungs(const fs::path& home, const cli::BenchArgs& args) {
    const bool rung = args.rung && !text::is_blank(*args.rung);
    if (rung == args.all_free) throw Error("name one rung, or --all-free");
    if (rung) return {*args.rung};
    return bench::free_rungs(home);
}

knowledge::CanaryResult run_canary(const Workspace& scratch, const bench::Canary& canary, std::string_view rung,
                                   std::ostream& err) {
    const knowledge::CanaryResult result = bench::run_canary(scratch, canary, rung);
    // The name goes out with the outcome, in one line once the run has ended: the run's own
    // log lines arrive meanwhile, and a name left waiting for its line end would end up
    // among them.
    const std::string name = text::pad_right(canary.name, 14) + ' ';
    if (result.status == "error") {
        err << name << "error: " << result.error << std::endl;
    } else {
        err << name << progress_line(result) << std::endl;
    }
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
    signals::exit_on_second_stop(kInterruptedStatus);
    for (const std::string& rung : rungs) bench_rung(ws, rung, args.only, io.out, io.err);
}

}  // namespace tolvo::frame
