// `tolvo task edit`, `close`, `retry` and `resume`: one task changed by hand.
#include "frame/task_cmd_edit.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "base/child.hpp"
#include "error.hpp"
#include "base/fsutil.hpp"
#include "queue/memory.hpp"
#include "queue/queue.hpp"
#include "taskfile.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"
#include "config/workspace_layout.hpp"

namespace tolvo::taskcmd {
namespace fs = std::filesystem;
namespace {

using text::join;

// Changes one stored task by hand in four ways: rewriting its fields, setting its status, wiping
// the record of earlier runs, or unpausing it. Each command takes the repository's task lock
// before it reads the task, alters a copy in memory and writes it back through the task store.
// Editing alone lets go of the lock, while the editor is open, and compares the stored task again
// before saving. Retry and resume also change the loop's memory, a record kept apart from the task
// file, and save it before they write the task.
template <std::size_t N>
std::string word_list(const std::string_view (&words)[N]) {
    return join(words, ", ");
}

// The lines are joined, not ended one by one, so the empty check is what keeps a blank line out of
// the output.
void print_messages(Frame& f, const std::vector<std::string>& messages) {
    if (!messages.empty()) f.out << join(messages, "\n") << "\n";
}

// A failure that save() hands back as text becomes a warning, and the caller still goes on to
// change the task.
void save_memory(Frame& f, TaskState& memory) {
    if (auto warning = memory.save()) f.err << fmt::format("warning: {}\n", *warning);
}

// Returns whether any flag was given; false sends task_edit to the editor. An empty string counts
// as not given, so a flag cannot blank a field. A bad value throws after earlier fields were
// already set, which is harmless only because `t` is the caller's copy and is saved after this
// returns.
bool apply_flags(Task& t, const cli::TaskEditArgs& a) {
    const bool any = !a.title.empty() || !a.priority.empty() || !a.assignee.empty() || !a.kind.empty() ||
                     !a.effort.empty() || !a.gate.empty() || !a.model.empty();
    if (!any) return false;
    if (!a.title.empty()) t.title = a.title;
    // Out-of-range numbers are moved into range, not refused: 9 is stored as 4 and 0 as 1.
    if (!a.priority.empty()) t.priority = parse_priority(a.priority);
    if (!a.assignee.empty()) t.assignee = a.assignee;
    if (!a.kind.empty()) {
        // The trimmed word is both checked and stored, so blanks around it neither fail the check
        // nor reach the task file.
        const std::string_view kind = text::trim(a.kind);
        if (!task::parse_kind(kind)) throw Error(fmt::format("kind must be one of: {}", word_list(task::KIND_WORDS)));
        t.kind = std::string(kind);
    }
    if (!a.effort.empty()) {
        const std::string_view effort = text::trim(a.effort);
        if (!task::parse_effort(effort))
            throw Error(fmt::format("effort must be one of: {}", word_list(task::EFFORT_WORDS)));
        t.effort = std::string(effort);
    }
    if (!a.gate.empty()) t.gate = a.gate;
    if (!a.model.empty()) t.model = a.model;
    return true;
}

// ---- the editor path ----------------------------------------------------------------

std::string editor_program() {
    // An unset, empty or non-UTF-8 EDITOR falls back to vim. The value becomes a single argv
    // element in edit_in_editor, so it is not split into a program and its arguments.
    const char* e = std::getenv("EDITOR");
    if (e != nullptr && *e != '\0' && text::is_utf8(e)) return e;
    return "vim";
}

std::string random_hex() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may deliver fewer bytes than asked, so each turn asks for the rest only; a
        // call broken off by a signal is simply repeated.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    // The zero padding keeps two digits per byte (10 becomes `0a`), so 8 bytes always give 16
    // characters.
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// A fresh file for the edit inside <home>/tmp, created exclusively and readable by the
// person alone: a predictable name in a shared directory could be planted beforehand.
fs::path create_edit_file(const fs::path& home, std::string_view bytes) {
    const fs::path dir = workspace::tmp_dir(home);
    with_context(fmt::format("creating {}", dir.string()), [&] { fsutil::create_dirs(dir); });
    const fs::path path = dir / fmt::format("tolvo-task-edit-{}-{}.md", ::getpid(), random_hex());
    fsutil::create_exclusive(path, bytes, 0600);
    return path;
}

// A normal end reads `exit code: 1`; any other end, such as a signal, is left to describe().
std::string exit_words(const child::Exit& exit) {
    if (exit.exited) return fmt::format("exit code: {}", exit.code);
    return exit.describe();
}

// What the editor gave back: the parsed task and the file it came from, which stays until
// the task is saved, so a failed save does not lose the person's edit either.
struct Edited {
    Task task;
    fs::path file;
};

// Expects the caller to have released the task lock, since this blocks until the editor ends. A
// failed start, a failed wait or an unsuccessful exit deletes the temporary file; after that point
// it is left in place, and on success the caller removes it once the task is saved.
Edited edit_in_editor(Frame& f, const Task& t) {
    const fs::path tmp = with_context("writing temporary file for editing",
                                      [&] { return create_edit_file(f.ws.home, task::render(t)); });
    // Removal reports into this code instead of throwing, so a failed cleanup cannot replace the
    // error being raised.
    std::error_code ec;
    const std::string editor = editor_program();
    child::Spec spec;
    spec.argv = {editor, tmp.string()};
    spec.attended = true;
    child::Exit exit;
    try {
        exit = child::run(spec).exit;
    } catch (Error& e) {
        fs::remove(tmp, ec);
        // A failed start already names the program; a failed wait does not yet.
        if (e.chain().size() < 2) e.context(fmt::format("spawning {}", editor));
        throw;
    }
    // Leaving the editor with a failing status, as `:cq` does in vim, abandons the edit and its
    // file.
    if (!exit.success()) {
        fs::remove(tmp, ec);
        throw Error(fmt::format("editor exited with status {}", exit_words(exit)));
    }
    const std::string edited = with_context("reading edited task file", [&] {
        std::string bytes = fsutil::read_file(tmp);
        if (!text::is_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
        return bytes;
    });
    // The parser is given the name of the task's own file, not that of the temporary one. A task
    // without a stored path gets the name file_name builds for it.
    const std::string name = !fs::path(t.file).filename().empty() ? fs::path(t.file).filename().string()
                                                                  : task::file_name(t);
    Task parsed;
    try {
        parsed = task::parse(edited, name);
    } catch (const task::ParseError& e) {
        // The person's edit stays where it is, so it can be fixed and saved by hand.
        throw Error(
            fmt::format("parse failed: {} — task not saved (your edit is kept at {})", e.message(), tmp.string()));
    }
    // The text was read from the temporary file, so the path of the real task file is carried over
    // from the task that was opened.
    parsed.file = t.file;
    return {std::move(parsed), tmp};
}

}  // namespace

std::uint8_t parse_priority(std::string_view s) {
    // Text that is no decimal number, or one above 255, gives no value and throws.
    const std::optional<std::uint64_t> value = text::parse_decimal(s, 255);
    if (!value) throw Error("priority must be a number 1-4");
    // Clamping comes before the cast, so 7 gives 4 and the narrowing cannot lose anything.
    return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(*value, 1, 4));
}

namespace {

// True when the task on disk is no longer the one `original` was read from.
bool changed_since(Frame& f, const Task& original) {
    // Needs the task lock held, or the answer may be stale at once. The whole task is compared,
    // not just its timestamp, and one that can no longer be found or read counts as changed.
    try {
        return taskstore::find_task(f.ws.home, f.repo, original.id) != original;
    } catch (const Error&) {
        return true;
    }
}

}  // namespace

// With flags, reading and writing happen under one unbroken lock. Without them the editor runs
// unlocked and the comparison with `original` guards the save. Both ways meet at the same write,
// so the kept fields and the new timestamp apply to either.
void task_edit(Frame& f, const cli::TaskEditArgs& args) {
    // Held in an optional so that the editor path can drop the lock and take it again.
    std::optional<fsutil::Lock> guard(taskstore::lock_tasks(f.ws.home, f.repo));
    const Task original = taskstore::find_task(f.ws.home, f.repo, args.id);
    Task t = original;
    fs::path edit_file;  // the editor's copy, removed once its content is saved
    if (!apply_flags(t, args)) {
        // Nothing else may wait on the store while a person edits.
        guard.reset();
        Edited edited = edit_in_editor(f, original);
        t = std::move(edited.task);
        edit_file = std::move(edited.file);
        // Locked before the comparison and held through the write, so no other holder of the lock
        // can change the task in between.
        guard.emplace(taskstore::lock_tasks(f.ws.home, f.repo));
        // Saving the whole edited file would silently undo what changed meanwhile.
        if (changed_since(f, original))
            throw Error(
                fmt::format("task {} changed while it was being edited — nothing saved (your edit is "
                            "kept at {}; re-run `tolvo task edit` and apply it again)",
                            original.id, edit_file.string()));
    }
    // These three fields come from the stored task, whatever the edited text says; the flags do
    // not touch them.
    t.attempts = original.attempts;
    t.run = original.run;
    t.branch = original.branch;
    t.updated = clock::rfc3339_seconds(clock::now());
    fs::path path;
    try {
        path = taskstore::write_task(f.ws.home, f.repo, t);
    } catch (Error& e) {
        // Only the editor path has a file worth pointing to, and it still exists here because
        // removal waits for a successful write.
        if (edit_file.empty()) e.context(fmt::format("saving task {}", t.id));
        else e.context(fmt::format("saving task {} (your edit is kept at {})", t.id, edit_file.string()));
        throw;
    }
    std::error_code ec;
    // The task is already saved, so a leftover file is no reason to fail and the error code is
    // ignored.
    if (!edit_file.empty()) fs::remove(edit_file, ec);
    f.out << fmt::format("{}: updated — {}\n", t.id, path.string());
}

// The status word is passed on as typed, and a refusal gains context with the task and that word.
// The line printed at the end shows the task's status after the call, not the argument.
void task_close(Frame& f, const cli::TaskCloseArgs& args) {
    const fsutil::Lock guard = taskstore::lock_tasks(f.ws.home, f.repo);
    Task t = taskstore::find_task(f.ws.home, f.repo, args.id);
    try {
        taskstore::set_status(f.ws.home, f.repo, t, args.status, args.note);
    } catch (Error& e) {
        e.context(fmt::format("setting task {} to {}", t.id, args.status));
        throw;
    }
    f.out << fmt::format("{} → {}\n", t.id, task::to_string(t.status));
}

namespace {

// The branch every run rebuilds; while it waits to be merged the loop starts no task of the
// repository, since a run would discard that work.
constexpr std::string_view kRunBranch = "tolvo";

// What `retry --force` tells of a waiting branch, asked of the hold rules once the memory and
// the task are cleared: the force lifted the branch's hold, or what still holds the task and
// how to lift that.
std::vector<std::string> forced_hold_warnings(const Frame& f, const Task& t, const std::string& branch,
                                              const TaskMemory& cleared) {
    // Read again from disk, because task_retry has just saved its changes to the task.
    const TaskList list = taskstore::list_tasks(f.ws.home, f.repo);
    // Without a loaded operator.toml a default Operator stands in, so the hold rules can still be
    // asked.
    const std::string reason = queue::hold_reason(f.ws, f.repo, t, list.tasks, cleared,
                                                  f.op.value_or(operator_::Operator{}));
    if (reason.empty()) return {fmt::format("warning: branch {} (force-cleared hold, kept for resumption)", branch)};
    std::vector<std::string> out = {fmt::format("warning: {} is still held — {}", t.id, reason)};
    // This branch holds the whole repository, so clearing one task's memory does not lift it; the
    // extra line names the way out.
    if (queue::branch_pending(f.ws, f.repo, kRunBranch))
        out.push_back(
            fmt::format("warning: branch {} holds every task of {} until it is merged (`tolvo merge {}`) or deleted",
                        kRunBranch, f.repo, f.repo));
    return out;
}

}  // namespace

// The refusal over a waiting branch comes before any write. After that the memory is saved, the
// task is changed in up to three independent steps, and the hold rules are asked last so that they
// judge the cleared state.
void task_retry(Frame& f, const cli::TaskRetryArgs& args) {
    const fsutil::Lock guard = taskstore::lock_tasks(f.ws.home, f.repo);
    const std::string id = task::normalize_id(args.id);
    // A mistyped id must not read as a task made ready again: there is nothing to retry.
    Task t = taskstore::find_task(f.ws.home, f.repo, id);
    TaskState memory = TaskState::load(f.ws.home, f.repo);
    // A copy: the messages and the new entry below still need the old values once the slot is
    // overwritten.
    const TaskMemory entry = memory.entry(id);
    std::vector<std::string> messages;

    // True only when a branch really waits. Using `--force` without one leaves this false and
    // prints no hold warning.
    const bool forced = queue::branch_pending(f.ws, f.repo, entry.branch);
    if (forced && !args.force)
        throw Error(
            fmt::format("task {} has branch {} waiting to be merged — use `--force` to clear it", id, entry.branch));
    std::vector<std::string> cleared;
    if (entry.attempts != 0) cleared.push_back(fmt::format("attempts: {}", entry.attempts));
    if (!entry.last_run.empty()) cleared.push_back(fmt::format("last_run: {}", entry.last_run));
    if (!entry.verdict.empty()) cleared.push_back(fmt::format("verdict: {}", entry.verdict));
    if (entry.last_status == "misconfigured") cleared.emplace_back("the misconfigured hold");
    if (!cleared.empty()) messages.push_back(fmt::format("{}: cleared {}", id, join(cleared, ", ")));
    // A kept branch is reported even when nothing was cleared; "already clear" needs both no
    // branch and nothing to clear.
    if (!entry.branch.empty()) messages.push_back(fmt::format("{}: kept branch {} for resumption", id, entry.branch));
    else if (cleared.empty()) messages.push_back(fmt::format("{}: memory already clear", id));

    // Only the branch and the last model carry over. Attempts, last run, verdict and last status
    // fall back to their initial values.
    TaskMemory fresh;
    fresh.branch = entry.branch;
    fresh.last_model = entry.last_model;
    memory.tasks[id] = std::move(fresh);
    save_memory(f, memory);

    // Must run before the status step below, which empties the note and would hide this prefix.
    // The label is what the message relies on to keep intake from holding the task again.
    if (t.note.starts_with("intake:")) {
        t.assignee = "tolvo";
        // Compared without regard to case, so a task labelled `Trusted` does not get a second
        // label.
        const bool trusted = std::any_of(t.labels.begin(), t.labels.end(),
                                         [](const std::string& l) { return text::ascii_iequals(l, "trusted"); });
        if (!trusted) t.labels.emplace_back("trusted");
        t.note.clear();
        t.updated = clock::rfc3339_seconds(clock::now());
        taskstore::save_task(f.ws.home, f.repo, t);
        messages.push_back(
            fmt::format("{}: back to the tolvo, labelled `{}` — intake will not hold it again", id, "trusted"));
    }
    // The task file has its own attempt count besides the one in memory, so both need the reset.
    if (t.attempts != 0) {
        t.attempts = 0;
        t.updated = clock::rfc3339_seconds(clock::now());
        taskstore::save_task(f.ws.home, f.repo, t);
        messages.push_back(fmt::format("{}: attempts reset to 0", id));
    }
    // Only blocked and review go back to open here; a paused task keeps its status and is reopened
    // by task_resume.
    if (t.status == TaskStatus::Blocked || t.status == TaskStatus::Review) {
        const std::string_view old = task::to_string(t.status);
        t.note.clear();
        taskstore::set_status(f.ws.home, f.repo, t, "open", "");
        messages.push_back(fmt::format("{}: {} → open", id, old));
    }
    if (forced) {
        std::vector<std::string> warnings = forced_hold_warnings(f, t, entry.branch, memory.entry(id));
        // Warnings go in front, so the person reads what still holds the task before the list of
        // what was cleared.
        messages.insert(messages.begin(), warnings.begin(), warnings.end());
    }
    print_messages(f, messages);
}

// Harsher than a retry: the whole memory entry goes, its branch included, so the task starts over.
// A branch waiting to be merged brings a warning here, not a refusal.
void task_resume(Frame& f, const cli::TaskResumeArgs& args) {
    const fsutil::Lock guard = taskstore::lock_tasks(f.ws.home, f.repo);
    Task t = taskstore::find_task(f.ws.home, f.repo, args.id);
    if (t.status != TaskStatus::Paused)
        throw Error(fmt::format("task {} is {}, not paused — nothing to resume", t.id, task::to_string(t.status)));
    TaskState memory = TaskState::load(f.ws.home, f.repo);
    std::vector<std::string> messages;
    const TaskMemory entry = memory.entry(t.id);
    if (queue::branch_pending(f.ws, f.repo, entry.branch))
        messages.push_back(
            fmt::format("warning: abandoning branch {} — the next run restarts from the default branch", entry.branch));
    memory.tasks.erase(t.id);
    save_memory(f, memory);
    // The list view shows a paused task's note as the reason for the pause, so it must not outlive
    // the pause.
    t.note.clear();
    fs::path path;
    try {
        path = taskstore::set_status(f.ws.home, f.repo, t, "open", "");
    } catch (Error& e) {
        e.context(fmt::format("resuming task {}", t.id));
        throw;
    }
    messages.push_back(fmt::format("{}: paused → open ({})", t.id, path.string()));
    print_messages(f, messages);
}

}  // namespace tolvo::taskcmd
