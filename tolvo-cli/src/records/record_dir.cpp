// Run directories, the run log, run listing, small derived views and report lines.
#include "records/record_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "clock.hpp"
#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/fsutil_cap.hpp"
#include "base/parallel.hpp"
#include "json.hpp"
#include "base/log.hpp"
#include "runid.hpp"
#include "text.hpp"
#include "config/workspace_layout.hpp"

namespace fs = std::filesystem;

namespace tolvo::record {

fs::path run_dir(const fs::path& home, std::string_view id) { return workspace::runs_dir(home) / std::string(id); }

void log(const fs::path& dir, std::string_view text) {
    try {
        ::tolvo::log::line(::tolvo::log::target::record, ::tolvo::log::Level::Info, text);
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
        ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Warn, "run log entry not kept in {}",
                             dir.native());
    }
}

std::string read_log(const fs::path& dir) {
    try {
        return fsutil::read_file(dir / "log.txt");
    } catch (...) {
        // A run that has logged nothing yet has no file: both read as an empty log.
        ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Debug, "run log of {} read as empty",
                             dir.native());
        return {};
    }
}

void stream_log(const fs::path& dir, const std::function<void(std::string_view)>& take) {
    try {
        const Fd fd = fsutil::open_regular(dir / "log.txt");
        std::vector<char> buf(std::size_t{128} << 10);
        fsutil::read_pieces(fd.get(), 0, UINT64_MAX, buf, [&](std::string_view bytes, bool end) {
            const std::size_t held = end ? 0 : text::incomplete_tail(bytes);
            if (held < bytes.size()) take(bytes.substr(0, bytes.size() - held));
            return held;
        });
    } catch (...) {
        // As read_log: a log that cannot be read shows as empty (or as far as it could be read).
        ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Debug, "run log of {} read as empty",
                             dir.native());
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

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t pos) {
    while (pos < s.size() && is_json_space(s[pos])) ++pos;
    return pos;
}

// Just past the string token that starts (with its quote) at `pos`; npos when the text ends
// inside it. Goes from quote to quote with memchr, the C library's fastest scan: a quote ends
// the token unless an odd run of backslashes stands before it. Stopping at every escape
// instead cost as much as the reads, in prompts with a line break every line.
std::size_t string_end(std::string_view s, std::size_t pos) {
    const char* const begin = s.data() + pos + 1;
    const char* const end = s.data() + s.size();
    for (const char* p = begin; p < end;) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (quote == nullptr) break;
        std::size_t backslashes = 0;
        for (const char* b = quote; b > begin && b[-1] == '\\'; --b) ++backslashes;
        if (backslashes % 2 == 0) return static_cast<std::size_t>(quote + 1 - s.data());
        p = quote + 1;
    }
    return std::string_view::npos;
}

// Just past the value that starts at `pos`, judged only as far as where it ends; npos when the
// text ends inside it (a number may go on in bytes not read yet).
std::size_t value_end(std::string_view s, std::size_t pos) {
    if (s[pos] == '"') return string_end(s, pos);
    if (s[pos] == '{' || s[pos] == '[') {
        std::size_t depth = 0;
        for (std::size_t i = pos; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                i = string_end(s, i);
                if (i == std::string_view::npos) return i;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }
    std::size_t i = pos;
    while (i < s.size() && !is_json_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i < s.size() ? i : std::string_view::npos;
}

// The text of a string token into `out`, decoded as the record reader decodes it; false when
// it does not decode.
bool decode_string(std::string_view token, std::string& out) {
    if (token.find('\\') == std::string_view::npos) {
        out.assign(token.substr(1, token.size() - 2));
        return true;
    }
    try {
        out = json::parse(token).as_string();
        return true;
    } catch (const json::ParseError&) {
        return false;
    }
}

// Whether a key token names `created_at`; nothing when it does not decode. An escape takes
// more bytes than the character it stands for, so only a longer token can hold one that does.
std::optional<bool> is_created_at(std::string_view token) {
    constexpr std::string_view kKey = "\"created_at\"";
    if (token.size() <= kKey.size()) return token == kKey;
    if (token.find('\\') == std::string_view::npos) return false;
    std::string key;
    if (!decode_string(token, key)) return std::nullopt;
    return key == kKey.substr(1, kKey.size() - 2);
}

// What a look at the start of a record found of its top-level `created_at`.
enum class Seen { Value, None, More };

// The top-level `created_at` string of a record's JSON text, found by stepping over the keys
// before it without building them. Any text that is not plainly an object with that string
// key gives None: the caller then reads the record in full, whose reader has the last word
// (a record it refuses is not listed, whatever this found). More: `text` ends before the
// answer, and more of the file may tell.
Seen find_created_at(std::string_view s, std::string& out, std::size_t& through) {
    std::size_t pos = skip_space(s, 0);
    if (pos == s.size()) return Seen::More;
    if (s[pos] != '{') return Seen::None;
    for (++pos;;) {
        pos = skip_space(s, pos);
        if (pos == s.size()) return Seen::More;
        if (s[pos] != '"') return Seen::None;
        const std::size_t key_end = string_end(s, pos);
        if (key_end == std::string_view::npos) return Seen::More;
        const std::optional<bool> wanted = is_created_at(s.substr(pos, key_end - pos));
        if (!wanted) return Seen::None;
        pos = skip_space(s, key_end);
        if (pos == s.size()) return Seen::More;
        if (s[pos] != ':') return Seen::None;
        pos = skip_space(s, pos + 1);
        if (pos == s.size()) return Seen::More;
        if (*wanted) {
            if (s[pos] != '"') return Seen::None;
            const std::size_t end = string_end(s, pos);
            if (end == std::string_view::npos) return Seen::More;
            through = end;
            return decode_string(s.substr(pos, end - pos), out) ? Seen::Value : Seen::None;
        }
        pos = value_end(s, pos);
        if (pos == std::string_view::npos) return Seen::More;
        pos = skip_space(s, pos);
        if (pos == s.size()) return Seen::More;
        if (s[pos] != ',') return Seen::None;
        ++pos;
    }
}

// A run's directory name: 16 characters, no terminator.
using RunName = std::array<char, 16>;

std::string name_text(const RunName& name) { return std::string(name.data(), name.size()); }

// What one listing keeps from record to record.
struct Scratch {
    std::string bytes;    // the start of a record; grows only for a creation time that sits far in
    std::string created;  // the creation time found there
    // How much a record's first read takes: about as much as the records before needed (the
    // records of one home share a layout), so that most take one read of no more than that.
    std::size_t first_read = 1024;
};

constexpr std::size_t kMaxFirstRead = std::size_t{64} << 10;

// Finds the `created_at` of `runs/<name>/run.json` in the first bytes of the file (usually one
// read) and appends it to `times`; false when it cannot be found that way.
bool created_at_into(int runs_fd, const RunName& name, std::string& times, Scratch& scratch) {
    char rel[sizeof(RunName) + sizeof "/run.json"];
    std::memcpy(rel, name.data(), name.size());
    std::memcpy(rel + name.size(), "/run.json", sizeof "/run.json");
    // Without blocking: a FIFO planted there reads as empty, and the full reader refuses it.
    const Fd fd(::openat(runs_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.open()) return false;
    std::string& buf = scratch.bytes;
    std::size_t have = 0;
    for (std::size_t want = scratch.first_read;; want = have) {
        if (buf.size() < have + want) buf.resize(have + want);
        const ssize_t n = ::pread(fd.get(), buf.data() + have, want, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) have += static_cast<std::size_t>(n);
        std::size_t through = 0;
        const Seen seen = find_created_at(std::string_view(buf.data(), have), scratch.created, through);
        if (seen == Seen::Value) {
            times += scratch.created;
            // A little past the furthest creation time so far: every byte read is a byte the
            // kernel copies, and those past the creation time are not looked at.
            constexpr std::size_t kStep = 256;
            scratch.first_read = std::max(scratch.first_read, std::min((through / kStep + 2) * kStep, kMaxFirstRead));
            return true;
        }
        if (seen == Seen::None || n <= 0 || have > RunRecord::kMaxBytes) return false;
    }
}

// The record of `runs/<name>` when it loads and is that run's; one left out for its size
// alone goes into `oversized`, when there is one.
std::unique_ptr<RunRecord> load_listed(const fs::path& dir, const RunName& name, char* oversized) {
    const std::string id = name_text(name);
    try {
        auto rec = std::make_unique<RunRecord>(RunRecord::load(dir / id));
        // A record that names another run (a copied or hand-edited directory) is not this
        // run's: callers act on `runs/<id>`, and stripping removes files there.
        if (rec->id == id) return rec;
    } catch (...) {
        // A broken or half-made record is left out of listings.
        ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Debug, "run {} left out of the listing",
                             id);
        if (oversized != nullptr) *oversized = is_oversized(dir / id);
    }
    return nullptr;
}

// Name order: records of equal `created_at` always come in the same order.
bool name_before(const RunName& a, const RunName& b) { return std::memcmp(a.data(), b.data(), a.size()) < 0; }

// The run ids among the entries of the runs directory, in the directory's order.
std::vector<RunName> run_names(int runs_fd) {
    std::vector<RunName> names;
    // The listing reads through its own descriptor; `runs_fd` stays for opening the records.
    if (Fd listing(runs_fd >= 0 ? ::dup(runs_fd) : -1); listing.open()) {
        if (DIR* d = ::fdopendir(listing.get())) {
            (void)listing.release();
            while (const dirent* e = ::readdir(d)) {
                if (!runid::is_valid(e->d_name)) continue;
                RunName name;
                std::memcpy(name.data(), e->d_name, name.size());
                names.push_back(name);
            }
            ::closedir(d);
        }
    }
    return names;
}

// Every record, newest first.
std::vector<RunRecord> load_all(const fs::path& dir, std::vector<RunName> names, Oversized* oversized) {
    std::sort(names.begin(), names.end(), name_before);
    std::vector<std::unique_ptr<RunRecord>> loaded(names.size());
    std::vector<char> too_large(names.size(), 0);
    parallel::for_each_index(names.size(), 256,
                             [&](std::size_t i) { loaded[i] = load_listed(dir, names[i], &too_large[i]); });
    for (std::size_t i = 0; i < names.size(); ++i)
        if (too_large[i] && oversized != nullptr) oversized->insert(dir / name_text(names[i]) / "run.json");
    std::vector<RunRecord*> order;
    order.reserve(loaded.size());
    for (const auto& rec : loaded)
        if (rec) order.push_back(rec.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const RunRecord* a, const RunRecord* b) { return a->created_at > b->created_at; });
    std::vector<RunRecord> runs;
    runs.reserve(order.size());
    for (RunRecord* rec : order) runs.push_back(std::move(*rec));
    return runs;
}

// The newest `limit` records, of fewer than there are: all are ordered by the `created_at` at
// the top of each file, and only the records shown are read in full (with those whose
// creation time takes the full reader to tell).
std::vector<RunRecord> load_newest(const fs::path& dir, int runs_fd, const std::vector<RunName>& names,
                                   std::size_t limit, Oversized* oversized) {
    auto load = [&](std::size_t i) {
        char too_large = 0;
        std::unique_ptr<RunRecord> rec = load_listed(dir, names[i], &too_large);
        if (too_large && oversized != nullptr) oversized->insert(dir / name_text(names[i]) / "run.json");
        return rec;
    };
    constexpr std::uint32_t kNone = UINT32_MAX;
    struct Time {
        std::uint32_t at = 0;
        std::uint32_t len = kNone;
    };
    std::string times;  // every creation time found, one after another
    std::vector<Time> time(names.size());
    std::vector<std::unique_ptr<RunRecord>> loaded(names.size());
    // One thread: opening files from several threads of one process costs more CPU than it
    // saves time, as they share one table of open files.
    Scratch scratch;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t at = times.size();
        if (!created_at_into(runs_fd, names[i], times, scratch)) {
            loaded[i] = load(i);
            if (!loaded[i]) continue;
            times += loaded[i]->created_at;
        }
        time[i] = {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(times.size() - at)};
    }
    auto text = [&](std::size_t i) { return std::string_view(times).substr(time[i].at, time[i].len); };
    // Listing order: newer first, then name order. A heap of all yields them one by one, so
    // ordering costs little more than the few records taken.
    const auto after = [&](std::uint32_t a, std::uint32_t b) {
        const int by_time = text(a).compare(text(b));
        return by_time != 0 ? by_time < 0 : name_before(names[b], names[a]);
    };
    std::vector<std::uint32_t> heap;
    heap.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (time[i].len != kNone) heap.push_back(static_cast<std::uint32_t>(i));
    std::make_heap(heap.begin(), heap.end(), after);
    std::vector<RunRecord> runs;
    while (runs.size() < limit && !heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        const std::uint32_t i = heap.back();
        heap.pop_back();
        // A record whose start named a time but which does not load is passed over here.
        if (!loaded[i]) loaded[i] = load(i);
        if (loaded[i]) runs.push_back(std::move(*loaded[i]));
    }
    return runs;
}

}  // namespace

std::vector<RunRecord> list_runs(const fs::path& dir, std::size_t limit, Oversized* oversized) {
    const Fd runs_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::vector<RunName> names = run_names(runs_fd.get());
    if (limit == 0) return {};
    // A listing that shows every record reads every record; one that shows a few reads few.
    if (limit >= names.size()) return load_all(dir, names, oversized);
    return load_newest(dir, runs_fd.get(), names, limit, oversized);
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
        ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Debug, "no usage counted from {}",
                             transcript.native());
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
            ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Debug,
                                 "a line of {} left out of the usage", transcript.native());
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
