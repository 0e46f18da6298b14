/*
 * Picks the rungs a bench may measure and keeps what it measured. The rungs come from the last
 * catalogue snapshot; a finished result goes to a JSON file in the knowledge repository and, as a
 * separate step, to the model store. The file step throws on failure, while the store step hands
 * its failure back as text, so a caller can carry on after it.
 */
#include "bench/results.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>

#include "base/fsutil.hpp"
#include "config/knowledge.hpp"
#include "error.hpp"
#include "records/db.hpp"
#include "text.hpp"

namespace tolvo::bench {

namespace fs = std::filesystem;

std::vector<std::string> free_rungs(const fs::path& home) {
    std::vector<fs::path> snapshots = knowledge::list(home, "ollama/catalogue");
    if (snapshots.empty()) throw Error("no catalogue snapshot yet — run `tolvo ollama probe` first");
    // The list is sorted by path and snapshots are named by day, so the last one is the newest. If
    // it cannot be loaded, no older one is tried.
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

std::string result_file_name(std::string_view day, std::string_view rung) {
    std::string name = std::string(day) + "-";
    for (std::size_t pos = 0; pos < rung.size();) {
        const std::size_t at = pos;
        const char32_t c = text::next_code_point(rung, pos);
        const bool kept = text::is_ascii_alnum(c) || c == '-' || c == '.';
        // A kept character is ASCII and so one byte long, which makes rung[at] the whole of it; a
        // longer character gives a single underscore. The rung ollama:gpt-oss:120b becomes
        // ollama_gpt-oss_120b.
        name += kept ? rung[at] : '_';
    }
    return name + ".json";
}

fs::path save_result(const fs::path& home, const knowledge::BenchResult& result, std::string_view bench_id) {
    const fs::path dir = knowledge::ensure_repo(home) / "bench";
    fsutil::create_dirs(dir);
    const fs::path path = dir / result_file_name(knowledge::today(), result.model);
    // The name ends in .tmp, so knowledge::list, which takes .json entries, passes over a
    // temporary left behind.
    const fs::path tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), bench_id);
    with_context(fmt::format("writing {}", path.string()),
                 [&] { fsutil::write_atomic_via(path, tmp, result.to_json()); });
    return path;
}

std::optional<std::string> record_in_store(const fs::path& home, const knowledge::BenchResult& result) {
    try {
        db::Store store = db::open(home);
        db::record_bench(store, result);
        return std::nullopt;
    } catch (const std::exception& e) {
        return to_error(e).message();
    }
}

}  // namespace tolvo::bench
