// `tolvo task new`: files one task (optionally a track, optionally as a child of another
// task) and checks the d2 diagrams in its body. Nothing is written before the filing step,
// so every refusal leaves the store as it was.
#include "frame/task_cmd_new.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <ostream>

#include "base/child.hpp"
#include "error.hpp"
#include "base/fsutil.hpp"
#include "intake.hpp"
#include "queueorder.hpp"
#include "taskfile_load.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"
#include "track.hpp"

namespace tolvo::taskcmd {
namespace {

// Builds one new task from the command line and files it. The body comes from stdin, a file, the
// argument or the template below, and is then searched for missing track sections and for d2
// diagrams that do not parse; such findings are printed but do not stop the filing. Unknown kinds
// and efforts and out-of-range priorities are replaced, whereas a parent or dependency that cannot
// be found, or a parent too deep in the tree, throws. The diagram check feeds each d2 fence to the
// external `d2` program and can also be called on its own through the frame namespace.
constexpr std::string_view kTrackTemplate = R"(## Goal

One paragraph: what this track achieves and why now. Every child task serves this sentence.

## Acceptance criteria

- [ ] Something a gate, a test or a person can check.
- [ ] …

## Out of scope

- What this track deliberately does not do, so no child drifts into it.

## Design

The shape of the solution. Draw it where a drawing is clearer than prose — the diagram is
the spec, the way an ER diagram is the spec of a database:

```d2
# data, as tables; protocols, as `shape: sequence_diagram`; components, as containers
store: {
  shape: sql_table
  id: string {constraint: primary_key}
}
```

```mermaid
stateDiagram-v2
    open --> doing
```

## Plan

The children of this task, filed with `--parent` and `--after` edges. The parent (this
task) runs last as the integration pass; its gate closes the track.
)";

// A d2 check that never ends would hang the filing; a real check takes well under this.
constexpr std::chrono::seconds kD2Timeout{60};

using text::join;

std::string checked_utf8(std::string bytes) {
    if (!text::is_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
}

// A body file of `-` means stdin, any other name is read from disk, and both win over the body
// argument. The template stands in only for a track with a blank argument and no file, so an empty
// file is not replaced by it.
std::string read_body(const cli::TaskNewArgs& args) {
    if (args.body_file == "-") {
        return with_context("reading the body from stdin", [] {
            std::string bytes;
            char buf[65536];
            // A short last read marks the stream as failed though it delivered bytes, so gcount()
            // decides too. For 70000 bytes the first read yields 65536, the second fails with 4464
            // still to append, and the third yields none and ends the loop.
            while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
                bytes.append(buf, static_cast<std::size_t>(std::cin.gcount()));
                // Checked after every chunk, so endless input is stopped at most one buffer past
                // the limit.
                if (bytes.size() > task::kMaxBodyBytes)
                    throw Error("larger than " + fsutil::size_text(task::kMaxBodyBytes));
            }
            // Reaching the end also sets the fail bit; bad() is what tells a real read error from
            // a normal end.
            if (std::cin.bad()) throw Error("standard input could not be read");
            return checked_utf8(std::move(bytes));
        });
    }
    if (!args.body_file.empty()) {
        // A body past the limit would make a task file that every later command pays for.
        return with_context(fmt::format("reading {}", args.body_file),
                            [&] { return checked_utf8(fsutil::read_limited(args.body_file, task::kMaxBodyBytes)); });
    }
    if (!args.track || !text::is_blank(args.body)) return args.body;
    return std::string(kTrackTemplate);
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// An unknown kind is filed as `chore`, where `tolvo task edit` would refuse it; the effort below
// is treated the same way.
std::string kind_or_chore(const std::string& kind) { return task::parse_kind(kind) ? kind : std::string("chore"); }

std::string effort_or_unknown(const std::string& effort) {
    return task::parse_effort(effort) ? effort : std::string("unknown");
}

// Matches the range parse_priority keeps for edits: 0 becomes 1 and 9 becomes 4.
std::uint8_t clamp_priority(std::uint8_t p) { return std::clamp<std::uint8_t>(p, 1, 4); }

// The parent of a new child: found, warned about when it is a track without a full spec,
// and refused at the depth cap.
std::string resolve_parent(Frame& f, std::string_view typed) {
    const Task parent = taskstore::find_task(f.ws.home, f.repo, typed);
    const TaskList list = taskstore::list_tasks(f.ws.home, f.repo);
    // A parent counts as a track here because it has no parent itself; its labels are not asked.
    if (parent.parent.empty()) {
        const auto missing = track::missing_sections(parent.body);
        if (!missing.empty())
            f.out << fmt::format(
                "⚠ parent {} is a track whose spec lacks: {} — this child's run will be handed that "
                "body as the spec; consider `tolvo task edit {} {}`\n",
                parent.id, join(missing, ", "), f.repo, parent.id);
    }
    constexpr std::uint32_t kDepthCap = 3;
    // The limit applies to the parent: one at depth 2 still takes a child, one at depth 3 does
    // not. If no depth can be determined, the cap is not applied.
    if (auto d = task::depth(parent.id, list.tasks); d && *d >= kDepthCap)
        throw Error(fmt::format("task {} is already at depth {} — the hierarchy is capped", parent.id, kDepthCap));
    // The id as stored, which may be spelled differently from what was typed.
    return parent.id;
}

void intake_preview(Frame& f, const Task& t) {
    // Without operator.toml there are no nested paths to warn about.
    std::vector<std::string> content;
    if (const operator_::Repo* stanza = f.op ? f.op->stanza(f.repo) : nullptr) content = stanza->content;
    // The task is already filed when this runs, so a finding is only announced and changes
    // nothing.
    if (auto finding = intake::check(t, f.repo, f.ws.names(), content))
        f.out << fmt::format("  ⚠ intake would hand this to a person ({}): {}\n", finding->kind, finding->message);
}

// An empty string means the fence parsed. A failed start, a timeout and an unsuccessful exit all
// become warning text instead of an exception, so none of them stops the filing.
std::string d2_warning(const std::filesystem::path& d2, const Fence& fence) {
    child::Spec spec;
    spec.argv = {d2.string(), "--check"};
    spec.stdin_bytes = fence.content;
    spec.timeout = kD2Timeout;
    child::Output result;
    try {
        result = child::run(spec);
    } catch (const Error& e) {
        return fmt::format("d2 --check could not start: {}", e.message());
    }
    // Asked before the exit status, so a check cut off after 60 seconds is not reported as a
    // diagram that does not parse.
    if (result.exit.timed_out) return fmt::format("d2 --check failed to run: {}", result.exit.describe());
    if (result.exit.success()) return {};
    return fmt::format("the d2 fence at line {} does not parse: {}", fence.first_line,
                       text::trim(text::lossy(result.err)));
}

}  // namespace

std::string_view track_template() { return kTrackTemplate; }

// Returns closed d2 and mermaid fences in body order, with the 1-based line of their opening mark.
// A fence still open at the end of the body is dropped.
std::vector<Fence> collect_fences(std::string_view body) {
    std::vector<Fence> fences;
    std::optional<Fence> open;
    std::vector<std::string_view> lines;
    std::size_t number = 0;
    std::size_t start = 0;
    // The `<=` lets a body that ends in a newline yield one last empty line: for "a\n" start goes
    // 0, 2, 3 and then stops.
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        ++number;
        const std::string_view lead = text::trim_start(line);
        if (!open) {
            if (lead.starts_with("```")) {
                std::string_view rest = text::trim_start(lead.substr(3));
                // Only the first word after the backticks counts, in lower case: "``` D2 x" gives
                // `d2`. When no blank follows, the search returns npos and min() takes the whole
                // rest.
                const std::string word = text::ascii_lower(
                    rest.substr(0, std::min(rest.size(), rest.find_first_of(" \t\r\v\f"))));
                // Fences in other languages are opened too, with an empty language, so that their
                // closing backticks are not mistaken for a new opening; they are dropped when they
                // close.
                open = Fence{word == "d2" || word == "mermaid" ? word : std::string(), number, {}};
                lines.clear();
            }
        } else if (lead.starts_with("```")) {
            open->content = text::join(lines, "\n");
            if (!open->language.empty()) fences.push_back(std::move(*open));
            open.reset();
        } else {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return fences;
}

// Printed warnings do not end the command, but a throw from the body, parent or dependency lookups
// does, and they all come before file_task.
void task_new(Frame& f, const cli::TaskNewArgs& args) {
    Task t = Task::make("", args.title, read_body(args));

    if (args.track) {
        const auto missing = track::missing_sections(t.body);
        if (!missing.empty())
            f.out << fmt::format(
                "⚠ a track's body is its spec, and this one lacks: {} — every child's run is handed it "
                "verbatim, so fill them in (`tolvo task edit`)\n",
                join(missing, ", "));
    }
    for (const auto& warning : frame::check_d2_fences(t.body)) f.out << fmt::format("⚠ {}\n", warning);

    t.kind = kind_or_chore(args.kind);
    t.priority = clamp_priority(args.priority);
    t.effort = effort_or_unknown(args.effort);
    t.author = args.author;
    t.assignee = args.assignee;
    t.gate = args.gate;
    t.model = args.model;
    t.labels = args.labels;
    if (args.track && !contains(t.labels, "track")) t.labels.emplace_back("track");

    if (!args.parent.empty()) t.parent = resolve_parent(f, args.parent);
    for (const auto& typed : args.after) {
        const Task dep = taskstore::find_task(f.ws.home, f.repo, typed);
        // Stored ids are compared, so naming one dependency twice, even in different spellings,
        // adds a single edge.
        if (!contains(t.after, dep.id)) t.after.push_back(dep.id);
    }

    const std::string path = taskstore::file_task(f.ws.home, f.repo, t);
    f.out << fmt::format("filed {} — {}\n", t.id, t.title);
    f.out << fmt::format("  {}\n", path);
    intake_preview(f, t);
}

}  // namespace tolvo::taskcmd

namespace tolvo::frame {

std::vector<std::string> check_d2_fences(std::string_view body) {
    const std::vector<taskcmd::Fence> fences = taskcmd::collect_fences(body);
    std::vector<std::string> warnings;
    if (fences.empty()) return warnings;
    // Looked up once for all fences, and only when the body has some.
    const auto d2 = child::which("d2");
    for (const auto& fence : fences) {
        if (fence.language != "d2") continue;  // mermaid fences have no checker
        // A missing program is no error: each d2 fence gets its own warning, so two fences give
        // two lines.
        if (!d2) {
            warnings.push_back(
                fmt::format("a d2 fence at line {} was not checked: no `d2` on PATH (install d2 from "
                            "https://d2lang.com to check diagrams)",
                            fence.first_line));
            continue;
        }
        if (auto w = taskcmd::d2_warning(*d2, fence); !w.empty()) warnings.push_back(std::move(w));
    }
    return warnings;
}

}  // namespace tolvo::frame
