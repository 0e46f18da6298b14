// The model-store commands: `db import` and `learn`.
#include "frame/models_cmd.hpp"

#include <ostream>
#include <variant>

#include <fmt/core.h>

#include "config/knowledge.hpp"
#include "config/knowledge_files.hpp"
#include "config/workspace_layout.hpp"
#include "frame/safe_stream.hpp"
#include "records/db.hpp"
#include "records/learn.hpp"
#include "records/record_dir.hpp"

namespace tolvo::frame {

namespace {

void db_import(const Workspace& ws, std::ostream& out) {
    db::Store store = db::open(ws.home);
    std::size_t runs = 0;
    for (const RunRecord& rec : record::list_runs(workspace::runs_dir(ws.home))) {
        if (!record::is_finished(rec.status)) continue;
        db::record_run(store, rec);
        ++runs;
    }
    // Files that do not load are measurements a later bench or probe writes again: they are
    // passed over without a word, and not counted.
    std::size_t benches = 0;
    for (const auto& path : knowledge::list(ws.home, "bench")) {
        if (auto bench = knowledge::load_bench_result(path)) {
            db::record_bench(store, *bench);
            ++benches;
        }
    }
    std::size_t snapshots = 0;
    for (const auto& path : knowledge::list(ws.home, "ollama/catalogue")) {
        if (auto snapshot = knowledge::load_catalogue(path)) {
            db::record_catalogue(store, *snapshot);
            ++snapshots;
        }
    }
    out << fmt::format("{}: {} run(s), {} bench result(s), {} catalogue snapshot(s)\n",
                       workspace::db_path(ws.home).string(), runs, benches, snapshots);
}

}  // namespace

void cmd_db(Workspace& ws, const cli::DbCommand& cmd, Console io) {
    std::visit([&](const cli::DbImportArgs&) { db_import(ws, io.out); }, cmd.sub);
}

void cmd_learn(Workspace& ws, const cli::LearnArgs& args, Console io) {
    // A canary's last words are a model's text: on a terminal they are shown, never obeyed.
    // models.md and a pipe get the bytes as they are.
    safe_stream::TerminalSafeBuf out_buf(io.out);
    std::ostream safe_out(&out_buf);
    std::ostream& out = io.out_is_terminal ? safe_out : io.out;
    learn::report(ws.home, args.md, out, io.err);
    out.flush();
    io.out.flush();
}

}  // namespace tolvo::frame
