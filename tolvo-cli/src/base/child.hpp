#pragma once
// The one way tolvo starts a program: posix_spawn from an argument vector (never a shell
// line, except where running one is the job), in its own process group, with its output
// read until end or deadline without deadlock, stopped by TERM then KILL on the group,
// and always reaped. A child spoken with while it runs is a Duplex (child_duplex.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/fd.hpp"
#include "error.hpp"

namespace tolvo::child {

/// How the child's environment differs from this process's.
struct EnvEdit {
    bool clear = false;                      ///< start from an empty environment
    std::map<std::string, std::string> set;  ///< variables set or replaced
    std::vector<std::string> remove;         ///< variables removed
};

/// The longest line a streaming caller is handed whole (1 MiB): past it the rest of the line
/// is skipped and only counted, so a child printing one endless line costs no more memory.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

struct Spec {
    /// argv[0] is the program; without a '/' it is looked up on the PATH the child will
    /// see (the edited one when `env` sets PATH, else this process's).
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    EnvEdit env;
    std::optional<std::string> stdin_bytes;            ///< nullopt: /dev/null
    std::optional<std::chrono::milliseconds> timeout;  ///< stop the child after this long
    std::chrono::milliseconds kill_grace{2000};        ///< TERM → KILL delay when stopping
    /// Called with the child's process id right after it started, before any input is fed
    /// or output read (a caller that records which process it runs).
    std::function<void(long long pid)> on_start;
    /// Runs the child on this process's terminal (an editor, an attended session): it
    /// inherits standard input, output and error and stays in this process's process group,
    /// so it can read the terminal; `stdin_bytes` is ignored and no output is collected.
    bool attended = false;
    /// When the child has ended, whatever it left running in its process group is killed once
    /// its output is drained (at most `kill_grace`), whether or not it holds the pipes (a
    /// shell's `server &`, a gate's test server, a model's background job must not outlive
    /// the command). The child is reaped only after that, so the group's id cannot have passed
    /// to another process. Where this process is the reaper of its orphans (base/reaper), what
    /// escaped the group (`setsid`, a double fork, a daemon) is then ended too: TERM, and KILL
    /// after `kill_grace`.
    bool end_group = false;
    /// Streaming only: the most bytes of one line handed over (`kMaxLine` by default).
    std::size_t max_line = kMaxLine;
};

/// How the child ended.
struct Exit {
    bool exited = false;  ///< ended by exit(); `code` holds the status
    int code = -1;
    int signal = 0;                        ///< the terminating signal when killed
    bool timed_out = false;                ///< tolvo stopped it at the deadline
    bool stopped = false;                  ///< tolvo stopped it because a stop was requested
    std::chrono::milliseconds timeout{0};  ///< the deadline it was given (for describe())
    bool success() const { return exited && code == 0; }
    /// "exit status 3", "signal 9 (Killed)", "timed out after 30s" …
    std::string describe() const;
};

struct Output {
    Exit exit;
    std::string out;  ///< standard output, lossily decoded to UTF-8
    std::string err;  ///< standard error, lossily decoded to UTF-8
};

/// One line of a child's output as a streaming caller gets it.
struct Line {
    std::string_view text;  ///< without its "\n", lossily decoded; at most `Spec::max_line` bytes
    bool is_stderr = false;
    /// Bytes of the line past `Spec::max_line` (and of a character cut there), skipped and not
    /// kept; 0 when `text` is the whole line.
    std::uint64_t cut = 0;
    /// False only for a stream's last line when no "\n" ended it.
    bool ended = true;
};

/// What a cut line is marked with where it is kept: " … [line cut: {n} more bytes not kept]".
std::string cut_note(std::uint64_t cut);

/// Callback for streaming callers: one line at a time, as it ends (a stream's unterminated
/// last line too). A line longer than `Spec::max_line` arrives as its first `max_line` bytes
/// (ended at a character boundary) when it ends, with `cut` saying how much was skipped.
using LineFn = std::function<void(const Line& line)>;

/// Runs `spec` to completion, collecting both streams. Output that a left-behind grandchild
/// keeps flowing is read for at most `kill_grace` after the child itself has ended. Throws Error "spawning {argv0}"
/// over the OS cause when the program cannot be started. A `stop` request stops the child.
Output run(const Spec& spec, std::stop_token stop = {});

/// Like run(), but hands each line to `on_line` as it arrives instead of collecting it
/// (Output::out/err stay empty).
Exit run_streaming(const Spec& spec, const LineFn& on_line, std::stop_token stop = {});

/// Callback for callers that bound what they keep of a child's output: the bytes as they are
/// read (raw, not decoded, split anywhere), in order per stream; `is_stderr` tells the stream.
using ChunkFn = std::function<void(std::string_view bytes, bool is_stderr)>;

/// Like run(), but hands the output to `on_chunk` as it is read and keeps none of it, so a
/// child that prints without end costs only what the caller keeps.
Exit run_chunks(const Spec& spec, const ChunkFn& on_chunk, std::stop_token stop = {});

/// The directories of a PATH value, in order. Empty entries are skipped rather than read as
/// the working directory. Every search of PATH goes through this one reading.
std::vector<std::string> path_dirs(std::string_view path_value);

/// The first regular file (symbolic links followed) named `program`, or `program` + ".exe",
/// in the directories of PATH, as that joined path; nullopt when PATH is unset or none has it.
/// Empty PATH entries are skipped rather than read as the working directory.
std::optional<std::filesystem::path> which(std::string_view program);

/// The command interpreter: a program and its one flag, the command text following it.
struct Interpreter {
    std::filesystem::path program;
    std::string flag;
};

/// The `sh` found on PATH with "-c"; without one, "/bin/sh" with "-c". Chosen on every call.
Interpreter shell();

/// The argument vector that runs `command_line` through shell(): {program, "-c", line}.
std::vector<std::string> shell(std::string_view command_line);

/// True when `pid` is in 1..2^31-1, is not this process, and answers kill(pid, 0).
bool pid_alive(long long pid);

/// Kills (SIGKILL) the process group of every child started here that has not been reaped
/// yet, attended ones aside: for an end that cannot wait for them (a second Ctrl-C). Never
/// fails; safe from any thread.
void kill_running() noexcept;

/// The pieces the child modules share (child_duplex); not for other callers.
namespace detail {

/// A pipe whose two ends are closed on exec.
void make_pipe(Fd& read_end, Fd& write_end);
void set_nonblocking(int fd);
/// write(2) to a pipe whose reader may be gone, without letting SIGPIPE end this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);
/// Decodes a wait status into `exit`.
void map_status(int status, Exit& exit);
/// Starts `spec.argv` with the given descriptors as its standard streams (-1: inherit) and
/// returns its pid; a child of its own process group is tracked for `kill_running`, every
/// child is owned in the reaper's sense (base/reaper) until `reap`, and the reaper's tag of an
/// `end_group` child goes to `tag` (empty while this process is no reaper). Throws Error
/// "spawning {argv0}" over the OS cause.
pid_t start_process(const Spec& spec, int in_fd, int out_fd, int err_fd, std::string* tag = nullptr);
/// Reaps `pid` once it has ended (waiting for it when `block`), its group leaving the tracked
/// ones first; its status goes into `exit` (none when another waiter took it). False while it
/// still runs.
bool reap(pid_t pid, bool block, Exit& exit);

}  // namespace detail

}  // namespace tolvo::child
