// The record commands: runs, log, watch, transcript, gc and cancel.
#include "frame/records_cmd.hpp"

#include <chrono>
#include <ostream>

#include <fmt/core.h>

#include "error.hpp"
#include "base/fsutil.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "records/record.hpp"
#include "base/signals.hpp"
#include "records/record_dir.hpp"
#include "records/record_reap.hpp"
#include "records/transcript.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"
#include "runid.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace tolvo::frame {

namespace {

using text::join;

// A record too large to read is named once, not left out of the command without a word.
void warn_oversized(const Console& io, const record::Oversized& oversized) {
    for (const fs::path& run_json : oversized) io.err << "warning: " << record::oversized_warning(run_json) << '\n';
}

// Deletes the merged legacy run branches of every registered repository; prints one line per
// repository that lost some and returns the total.
std::size_t sweep_merged(const Workspace& ws, const Console& io) {
    std::size_t total = 0;
    for (const auto& name : ws.names()) {
        fs::path checkout;
        try {
            checkout = ws.checkout(name);
        } catch (const Error&) {
            continue;
        }
        std::size_t count = 0;
        try {
            const std::string base = git::default_branch(checkout);
            for (const auto& branch : git::branches_merged_into(checkout, base, {"refs/heads/morv/"}, true)) {
                if (git::checked_out_at(checkout, branch)) continue;
                try {
                    git::delete_branch(checkout, branch);
                    ++count;
                } catch (const Error&) {
                    // a branch that cannot go only reduces the sweep
                }
            }
        } catch (const Error&) {
            // a repository the git layer cannot read is skipped
        }
        if (count > 0) {
            io.line(fmt::format("{}: deleted {} merged run branch(es)", name, count));
            total += count;
        }
    }
    return total;
}

}  // namespace

void cmd_runs(Workspace& ws, const cli::RunsArgs& args, Console io) {
    record::Oversized oversized;
    auto runs = record::list_runs(workspace::runs_dir(ws.home), args.limit, &oversized);
    warn_oversized(io, oversized);
    if (runs.empty()) {
        io.line("no runs yet");
        return;
    }
    std::string out;
    for (const auto& r : runs) {
        std::string label = r.task.empty() ? text::clip(r.prompt, 40)
                                           : fmt::format("#{} {}", r.task, text::clip(r.prompt, 34));
        out += fmt::format("{}  {} {} it{} {} {}\n", r.id, text::pad_right(r.status.word(), 10),
                           text::pad_right(r.repo, 12), r.iteration, text::pad_right(join(r.models_used(), " → "), 20),
                           label);
    }
    io.out << out << std::flush;
}

void cmd_log(Workspace& ws, const cli::LogArgs& args, Console io) {
    const std::string id = transcript::resolve_run(ws.home, args.id);
    // Streamed: a log of any size costs one piece of memory.
    record::stream_log(record::run_dir(ws.home, id), [&](std::string_view piece) { io.show(piece); });
}

void cmd_watch(Workspace& ws, const cli::WatchArgs& args, Console io) {
    const std::string id = transcript::resolve_run(ws.home, args.id);
    const fs::path dir = record::run_dir(ws.home, id);
    std::uint64_t offset = 0;
    // A character half-written by the run is held back until its last byte arrives, so the
    // next poll does not print its first bytes twice.
    auto follow = [&](bool last) {
        auto [text, len] = record::read_log_from(dir, offset);
        std::size_t held = last ? 0 : text::incomplete_tail(text);
        text.resize(text.size() - held);
        if (!text.empty()) io.show(text);
        offset = len - held;
    };
    for (;;) {
        follow(false);
        // Follow while the run lives: a record left "running" by a dead driver ends the
        // watch too, instead of waiting for a reaper.
        bool live = false;
        try {
            live = record::RunRecord::load(dir).is_live();
        } catch (const Error&) {
            live = false;
        }
        if (!live) break;
        if (!signals::sleep_for(std::chrono::milliseconds(700), signals::stop_token())) return;
    }
    follow(true);
}

void cmd_transcript(Workspace& ws, const cli::TranscriptArgs& args, Console io) {
    const std::string id = transcript::resolve_what(ws.home, args.what, fs::current_path());
    // Turns arrive one by one as the transcript streams; they leave in writes of some size.
    constexpr std::size_t kFlushAt = std::size_t{64} << 10;
    std::string pending;
    transcript::render_to(ws.home, id, [&](std::string_view turn) {
        pending.append(turn);
        if (pending.size() >= kFlushAt) {
            io.show(pending);
            pending.clear();
        }
    });
    io.show(pending);
}

void cmd_gc(Workspace& ws, const cli::GcArgs& args, Console io) {
    const fs::path runs = workspace::runs_dir(ws.home);
    record::Oversized oversized;
    const std::size_t reaped = record::reap_stale(runs, &oversized).size();
    const std::size_t stripped = record::strip_finished(runs, args.keep, &oversized);
    warn_oversized(io, oversized);
    io.line(
        fmt::format("{} stale run(s) reaped, {} finished run(s) stripped to their records "
                    "(run.json, log.txt and transcript.jsonl are kept permanently)",
                    reaped, stripped));
    if (sweep_merged(ws, io) == 0) io.line("no merged run branches to sweep");
}

void cmd_cancel(Workspace& ws, const cli::CancelArgs& args, Console io) {
    if (!runid::is_valid(args.id)) throw Error("not a run id");
    const fs::path dir = record::run_dir(ws.home, args.id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error("no such run");
    const fs::path flag = dir / "cancel";
    with_context("writing the cancel flag", [&] {
        // Writing through a link planted in the run directory would truncate its target.
        if (fs::is_symlink(fs::symlink_status(flag, ec))) fs::remove(flag);
        fsutil::write_file(flag, "");
    });
    io.line(fmt::format("cancel requested — {} stops after its current turn", args.id));
}

}  // namespace tolvo::frame
