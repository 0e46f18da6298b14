#include "frame/status_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "board.hpp"
#include "config/operator.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "git/query.hpp"
#include "queue/daemon.hpp"
#include "queue/memory.hpp"
#include "queue/queue.hpp"
#include "queueorder.hpp"
#include "records/record_dir.hpp"
#include "records/runstats.hpp"
#include "task.hpp"
#include "tasks/taskstore.hpp"
#include "tasks/taskstore_todo.hpp"
#include "text.hpp"
#include "todo.hpp"

namespace tolvo::frame {
namespace {

namespace fs = std::filesystem;

// ---- what the screen shows -----------------------------------------------------------------

/// operator.toml, or the defaults of every section with the line that says why.
struct Config {
    // Usable even when `warning` is set, so readers of the configuration need no check of their
    // own.
    operator_::Operator op;
    std::optional<std::string> warning;
};

/// The run records, newest first, with what the screen derives from them.
struct Runs {
    // Must keep its order and length once read_runs has filled the struct: `live`, `in_flight` and
    // `newest` all refer to records by position.
    std::vector<RunRecord> list;
    std::vector<bool> live;              ///< per record of `list`; false for one not running
    // Holds stale runs too, those recorded as running whose process is gone, so it can be longer
    // than `live_count`.
    std::vector<std::size_t> in_flight;  ///< indices into `list` of the running records
    std::size_t live_count = 0;
    std::size_t today = 0;
    // The transparent comparison lets last_text look up a string_view without building a string.
    std::map<std::string, std::size_t, std::less<>> newest;  ///< repository → index into `list`
};

/// One repository's row of the table and its lines under "review".
struct Row {
    std::string repo;
    bool loop = false;
    // Open and Doing tasks. One held by the intake check counts here and under `stuck` as well.
    std::size_t open = 0;
    std::size_t unfiled = 0;
    // Run branches in the checkout; 0 also when they could not be listed.
    std::size_t waiting = 0;
    std::size_t proposals = 0;
    std::size_t paused = 0;
    // Blocked and intake-held tasks, plus held ones the queue has given up on.
    std::size_t stuck = 0;
    std::string last = "-";
    std::string next = "-";
};

// With no repositories to show, only `config` is filled before rendering; the other members keep
// their defaults.
struct Screen {
    Config config;
    daemon::RunningPid daemon;
    Runs runs;
    std::vector<Row> rows;
    std::vector<runstats::KindKey> escalating;
};

// ---- reading -------------------------------------------------------------------------------

Config load_config(const fs::path& home) {
    Config c;
    try {
        c.op = operator_::load(home);
    } catch (const std::exception&) {
        // The reason is `tolvo daemon --once`'s to tell; the screen only says which case it is.
        c.op = operator_::Operator{};
        // With an error code, exists reports a failed check as false instead of throwing, so it
        // cannot break out of this handler. A path that cannot be examined therefore gets the "no
        // operator.toml yet" line.
        std::error_code ec;
        c.warning = fs::exists(workspace::operator_path(home), ec)
                        ? "⚠ operator.toml does not parse — a running daemon keeps its last good copy; "
                          "`tolvo daemon --once` says why"
                        : "no operator.toml yet — `tolvo daemon --init`";
    }
    return c;
}

// Named repositories keep the order they were given in, and a name given twice yields two rows.
// The names are checked before the run records are read.
std::vector<std::string> repo_list(const Workspace& ws, const std::vector<std::string>& named) {
    if (named.empty()) return ws.names();
    for (const auto& name : named) {
        if (!ws.has_checkout(name)) throw Error(fmt::format("no such repository `{}`", name));
    }
    return named;
}

// The modes of the runs the operator starts for its queues; a prompt run is the person's own.
bool counts_today(const RunRecord& rec, std::string_view day) {
    static constexpr std::array<std::string_view, 4> kQueued = {"task", "triage", "fix", "incident"};
    // The day is compared as a text prefix, so clock::day_stamp has to write a day exactly as
    // `created_at` begins.
    return rec.created_at.starts_with(day) && std::find(kQueued.begin(), kQueued.end(), rec.mode) != kQueued.end();
}

Runs read_runs(const fs::path& home, clock::Timestamp now) {
    Runs r;
    r.list = record::list_runs(workspace::runs_dir(home));
    // Sized to match `list` up front, so that `live[i]` is valid for every record, running or not.
    r.live.assign(r.list.size(), false);
    const std::string day = clock::day_stamp(now);
    for (std::size_t i = 0; i < r.list.size(); ++i) {
        const RunRecord& rec = r.list[i];
        // Liveness is asked only of records marked Running. A false in `live` can thus mean
        // finished or stale, and last_text has to look at the status as well.
        if (rec.status == RunStatus::Running) {
            r.in_flight.push_back(i);
            r.live[i] = rec.is_live();
            if (r.live[i]) ++r.live_count;
        }
        // Counts a run whatever its outcome and whichever repository it belongs to, even when the
        // screen was asked for only some of them.
        if (counts_today(rec, day)) ++r.today;
        // try_emplace keeps the first index it sees, which is the newest run because the list is
        // newest first. For repositories a, b, a at 0, 1, 2 it stores a → 0 and b → 1; plain
        // assignment would leave a → 2.
        r.newest.try_emplace(rec.repo, i);
    }
    return r;
}

bool is_open(const Task& t) { return t.status == TaskStatus::Open || t.status == TaskStatus::Doing; }

// Handed to a person by the intake check: the loop will not touch it until someone looks.
bool intake_held(const Task& t) {
    // The note's prefix separates these from tasks a person simply assigned to themselves. Case
    // and surrounding blanks in the assignee do not matter, so " Human " matches too.
    return is_open(t) && text::ascii_iequals(text::trim(t.assignee), "human") && t.note.starts_with("intake:");
}

// A held task that waits for a person rather than for time or another task.
bool given_up(std::string_view held_line) {
    // Recognises the cases by the wording of the queue's held lines. If that wording changes,
    // these phrases must follow, or such tasks drop out of the stuck count without any error.
    return held_line.find("misconfigured") != std::string_view::npos ||
           held_line.find("attempts already") != std::string_view::npos;
}

std::string next_text(const queue::NextTask& next, const std::vector<todo::TodoItem>& unfiled, std::size_t open) {
    const std::size_t held = next.held.size();
    if (next.task) {
        std::string s = fmt::format("{} {}", next.task->id, text::clip(next.task->title, 44));
        // The task shown is not itself held, so the full count is given here; further down the
        // first held task is the one shown and the count is one less.
        if (held > 0) s += fmt::format(" (+{} held)", held);
        return s;
    }
    if (held > 0) {
        const std::string_view first = next.held.front();
        std::string_view id;
        std::string_view reason = first;
        // Splits at the first ": " only, so later colons stay in the reason: "7: waits for: 5"
        // gives id "7" and reason "waits for: 5". A line without that separator leaves the id
        // empty and is shown whole as the reason. Both views point into `next.held`.
        if (const auto colon = first.find(": "); colon != std::string_view::npos) {
            id = first.substr(0, colon);
            reason = first.substr(colon + 2);
        }
        const std::string more = held > 1 ? fmt::format(" (+{} more held)", held - 1) : std::string();
        return fmt::format("{} held — {}{}", id, reason, more);
    }
    if (!unfiled.empty()) {
        const std::string more = unfiled.size() > 1 ? fmt::format(", +{} more", unfiled.size() - 1) : std::string();
        return fmt::format("TODO.md: {} (not yet filed{})", text::clip(unfiled.front().title, 40), more);
    }
    if (open > 0) return "nothing assigned to the tolvo";
    return "-";
}

std::vector<todo::TodoItem> unfiled_items(const Workspace& ws, std::string_view repo, std::span<const Task> tasks) {
    try {
        return taskstore::todo_status(ws, repo, tasks).unfiled;
    } catch (const std::exception&) {
        return {};
    }
}

std::size_t waiting_branches(const Workspace& ws, std::string_view repo) {
    try {
        return git::run_branches(ws.checkout(repo)).size();
    } catch (const std::exception&) {
        return 0;
    }
}

std::string last_text(const Runs& runs, std::string_view repo, clock::Timestamp now) {
    const auto it = runs.newest.find(repo);
    if (it == runs.newest.end()) return "-";
    const RunRecord& rec = runs.list[it->second];
    // A record can still say Running after its process has gone; such a run is shown as "stale"
    // instead of by its recorded status.
    const bool stale = rec.status == RunStatus::Running && !runs.live[it->second];
    return fmt::format("{} {}", stale ? std::string_view("stale") : rec.status.word(),
                       board::relative_age(rec.created_at, now));
}

Row read_row(const Workspace& ws, const operator_::Operator& op, const Runs& runs, const std::string& repo,
             clock::Timestamp now) {
    Row row;
    row.repo = repo;
    const TaskList list = taskstore::list_tasks(ws.home, repo);
    // The tests are independent, not alternatives: a single task may add to several counts.
    for (const Task& t : list.tasks) {
        if (is_open(t)) ++row.open;
        if (task::is_proposal(t)) ++row.proposals;
        if (t.status == TaskStatus::Paused) ++row.paused;
        if (t.status == TaskStatus::Blocked || intake_held(t)) ++row.stuck;
    }
    // Uses the task list already read, so the counts and the next task describe the same state. It
    // is asked before the loop setting is looked up: the row has a `next` text even where the loop
    // is off.
    const queue::NextTask next = queue::next_task(ws, op, repo, list.tasks, TaskState::load(ws.home, repo), now);
    // Added to the blocked and intake-held tasks counted above, so it must not replace that sum.
    row.stuck += static_cast<std::size_t>(
        std::count_if(next.held.begin(), next.held.end(), [](const std::string& line) { return given_up(line); }));
    const std::vector<todo::TodoItem> unfiled = unfiled_items(ws, repo, list.tasks);
    row.unfiled = unfiled.size();
    row.next = next_text(next, unfiled, row.open);
    // A repository without a stanza in the configuration gives null and shows its loop as off. The
    // general loop switch is not mixed in here; daemon_line shows that one.
    const operator_::Repo* stanza = op.stanza(repo);
    row.loop = stanza != nullptr && stanza->loop;
    row.waiting = waiting_branches(ws, repo);
    row.last = last_text(runs, repo, now);
    return row;
}

// ---- printing ------------------------------------------------------------------------------

/// How to start the daemon here: `--install` writes a launchd agent, which only macOS has.
#ifdef __APPLE__
constexpr std::string_view kStartDaemon = "`tolvo daemon --install`, or `tolvo loop` by hand";
#else
constexpr std::string_view kStartDaemon =
    "`tolvo daemon` under a service manager, `tolvo daemon --once` from cron, or `tolvo loop` by hand";
#endif

// The interval and the loop switch come from the configuration as just loaded, or from the
// defaults if that failed, not from the daemon itself, which may be working from an earlier copy.
std::string daemon_line(const Screen& s) {
    if (s.daemon.running) {
        // A daemon that has just taken its lock may not have written its pid yet.
        return fmt::format("daemon     running (pid {}) — every {}s, loop {}\n",
                           s.daemon.pid ? std::to_string(*s.daemon.pid) : std::string("?"),
                           s.config.op.daemon.interval_secs, s.config.op.loop.enabled ? "on" : "off");
    }
    return fmt::format("daemon     not running — {}\n", kStartDaemon);
}

std::string runs_line(const Runs& runs) {
    // Cannot wrap below zero, because read_runs raises `live_count` only for records it also puts
    // in `in_flight`. Three such records with two live print as "2 in flight" and "1 stale".
    const std::size_t stale = runs.in_flight.size() - runs.live_count;
    const std::string stale_part = stale > 0 ? fmt::format(" · {} stale — `tolvo gc` clears them", stale)
                                             : std::string();
    return fmt::format("runs       {} today · {} in flight{}\n", runs.today, runs.live_count, stale_part);
}

std::string in_flight_block(const Runs& runs, clock::Timestamp now) {
    if (runs.in_flight.empty()) return {};
    std::size_t w = 0;
    // A first pass over the same records finds the widest repository name, so the columns after it
    // line up.
    for (std::size_t i : runs.in_flight) w = std::max(w, text::width(runs.list[i].repo));
    std::string out = "\nin flight\n";
    for (std::size_t i : runs.in_flight) {
        const RunRecord& rec = runs.list[i];
        // The latest turn's model is preferred, since it can differ from the run's own; the
        // record's model serves until there is a turn.
        const std::string& model = rec.turns.empty() ? rec.model : rec.turns.back().model;
        // A run without a task is labelled by its prompt alone. With a task the prompt is clipped
        // shorter, leaving room for the "#id " in front.
        const std::string label = rec.task.empty() ? text::clip(rec.prompt, 32)
                                                   : fmt::format("#{} {}", rec.task, text::clip(rec.prompt, 26));
        out += fmt::format("  {}  {}  {}  turn {} {} {}  {}{}\n", rec.id, text::pad_right(rec.repo, w),
                           text::pad_right(rec.mode, 8), text::pad_right(std::to_string(rec.iteration), 3),
                           text::pad_right(model, 8), text::pad_left(board::relative_age(rec.created_at, now), 4),
                           label, runs.live[i] ? "" : "  (stale — its process is gone)");
    }
    return out;
}

std::string table(const std::vector<Row>& rows) {
    // Both widths start at 4, the length of the headings "repo" and "last", so short values never
    // make a column narrower than its title.
    std::size_t a = 4;
    std::size_t b = 4;
    for (const Row& r : rows) {
        a = std::max(a, text::width(r.repo));
        b = std::max(b, text::width(r.last));
    }
    std::string out = fmt::format("\n{}  loop  open  waiting  {}  next\n", text::pad_right("repo", a),
                                  text::pad_right("last", b));
    for (const Row& r : rows) {
        const std::string open = r.unfiled > 0 ? fmt::format("{}+{}", r.open, r.unfiled) : std::to_string(r.open);
        const std::string waiting = r.waiting > 0 ? std::to_string(r.waiting) : "-";
        // The fixed widths 4, 4 and 7 are those of the headings "loop", "open" and "waiting".
        // `next` comes last and unpadded, so its length disturbs no column.
        out += fmt::format("{}  {}  {}  {}  {}  {}\n", text::pad_right(r.repo, a),
                           text::pad_right(r.loop ? "on" : "off", 4), text::pad_left(open, 4),
                           text::pad_left(waiting, 7), text::pad_right(r.last, b), r.next);
    }
    return out;
}

std::string tuning(const std::vector<runstats::KindKey>& escalating) {
    // Returning nothing at all keeps the heading from appearing over an empty list.
    if (escalating.empty()) return {};
    std::string out = "\ntuning candidates\n";
    for (const auto& [kind, effort] : escalating) {
        out += fmt::format(
            "  {}/{} escalates in ≥50% of its runs — `tolvo metrics` for details, `[models] start` or the task's "
            "effort/model to tune\n",
            kind, effort);
    }
    return out;
}

std::string review(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows) {
        if (r.proposals > 0) {
            out += fmt::format("  {}: {} proposal{} await your review — tolvo task list {}\n", r.repo, r.proposals,
                               r.proposals == 1 ? "" : "s", r.repo);
        }
        if (r.paused > 0) {
            const std::string questions = r.paused == 1 ? std::string("1 question awaits your answer")
                                                        : fmt::format("{} questions await your answer", r.paused);
            out += fmt::format("  {}: {} — tolvo task show {} <id>, then tolvo task resume {} <id>\n", r.repo,
                               questions, r.repo, r.repo);
        }
        if (r.stuck > 0) {
            out += fmt::format(
                "  {}: {} stuck (blocked, intake-held, or given up) — `tolvo task list {} --all`, then `tolvo task "
                "retry {} <id>`\n",
                r.repo, r.stuck, r.repo, r.repo);
        }
    }
    // The heading is added only once some repository has produced a line.
    return out.empty() ? out : "\nreview\n" + out;
}

std::string render(const Screen& s, clock::Timestamp now) {
    std::string out;
    if (s.config.warning) out += *s.config.warning + "\n";
    // status_screen skips reading the runs and the daemon when there are no repositories, so this
    // must return before those lines are built from defaults. A configuration warning is still
    // kept in front.
    if (s.rows.empty()) {
        return out + "no repositories yet — add one with `tolvo add <name> --from <path-or-url>`\n";
    }
    // Optional blocks bring their own leading line feed and return an empty string when they have
    // nothing to say, so leaving one out leaves no gap.
    out += daemon_line(s);
    out += runs_line(s.runs);
    out += in_flight_block(s.runs, now);
    out += table(s.rows);
    out += tuning(s.escalating);
    out += review(s.rows);
    return out;
}

}  // namespace

std::string status_screen(const Workspace& ws, const std::vector<std::string>& repos, clock::Timestamp now) {
    Screen s;
    s.config = load_config(ws.home);
    const std::vector<std::string> names = repo_list(ws, repos);
    if (names.empty()) return render(s, now);
    s.runs = read_runs(ws.home, now);
    for (const auto& name : names) s.rows.push_back(read_row(ws, s.config.op, s.runs, name, now));
    // Works on the records of every repository, so the tuning hints are not narrowed to the names
    // asked for.
    s.escalating = runstats::escalating_buckets(s.runs.list);
    s.daemon = daemon::running_pid(ws.home);
    return render(s, now);
}

void cmd_status(Workspace& ws, const cli::StatusArgs& args, Console io) {
    // The text is complete before printing starts, so an error while reading leaves no
    // half-printed screen.
    const std::string screen = status_screen(ws, args.repos);
    // Titles, TODO.md items and prompts were written by others: a terminal shows them, never
    // obeys them.
    io.show(screen);
}

}  // namespace tolvo::frame
