#pragma once
// The one way tolvo starts a program: posix_spawn from an argument vector (never a shell
// line, except where running one is the job), in its own process group, with its output
// read until end or deadline without deadlock, stopped by TERM then KILL on the group,
// and always reaped.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace tolvo::child {

/// How the child's environment differs from this process's.
struct EnvEdit {
    bool clear = false;                      ///< start from an empty environment
    std::map<std::string, std::string> set;  ///< variables set or replaced
    std::vector<std::string> remove;         ///< variables removed
};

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
    /// When the child has ended but something it started still holds its output pipes after
    /// `kill_grace`, kill the child's process group instead of only letting go of the pipes
    /// (a gate's leftover server must not outlive the gate).
    bool kill_leftovers = false;
    /// When the child has ended, whatever it left running in its process group is killed once
    /// its output is drained (at most `kill_grace`), whether or not it holds the pipes (a
    /// shell's `server &` must not outlive the command). The child is reaped only after that,
    /// so the group's id cannot have passed to another process.
    bool end_group = false;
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

/// Callback for streaming callers: one complete line at a time (without the newline);
/// `is_stderr` tells the stream. A final unterminated line is delivered too.
using LineFn = std::function<void(std::string_view line, bool is_stderr)>;

/// Callback for callers that bound what they keep of a child's output: the bytes as they are
/// read (raw, not decoded, split anywhere), in order per stream; `is_stderr` tells the stream.
using ChunkFn = std::function<void(std::string_view bytes, bool is_stderr)>;

/// Runs `spec` to completion, collecting both streams. Output that a left-behind grandchild
/// keeps flowing is read for at most `kill_grace` after the child itself has ended. Throws Error "spawning {argv0}"
/// over the OS cause when the program cannot be started. A `stop` request stops the child.
Output run(const Spec& spec, std::stop_token stop = {});

/// Like run(), but hands each line to `on_line` as it arrives instead of collecting it
/// (Output::out/err stay empty).
Exit run_streaming(const Spec& spec, const LineFn& on_line, std::stop_token stop = {});

/// Like run(), but hands the output to `on_chunk` as it is read and keeps none of it, so a
/// child that prints without end costs only what the caller keeps.
Exit run_chunks(const Spec& spec, const ChunkFn& on_chunk, std::stop_token stop = {});

/// A write to a child's input that did not go through: the input was closed already, or the
/// OS refused the bytes (the child stopped reading, usually because it ended). The OS cause,
/// when there is one, is the chain's last line.
class InputError : public Error {
public:
    using Error::Error;
};

/// A child spoken with while it runs: its standard input and output are pipes that the
/// caller writes and reads in turn (a protocol peer such as `ssh … git-upload-pack`), its
/// standard error is collected. It runs in its own process group with default signal
/// dispositions, like every child. With an idle limit, a read or write that receives nothing
/// on either output stream for that long stops the whole group (TERM, then KILL after
/// `kill_grace`) and throws "{program} timed out: nothing received for {N} seconds". A
/// stop request does the same with "{program} stopped". The destructor stops a child that
/// is still running and reaps it. Not for attended children: `stdin_bytes`, `timeout` and
/// `attended` of the Spec are not used.
class Duplex {
public:
    /// Starts `spec.argv`. Throws Error "spawning {argv0}" over the OS cause.
    Duplex(const Spec& spec, std::optional<std::chrono::milliseconds> idle_limit, std::stop_token stop = {});
    ~Duplex();
    Duplex(const Duplex&) = delete;
    Duplex& operator=(const Duplex&) = delete;

    /// Writes all of `bytes` to the child's input, reading its output meanwhile so neither
    /// side can block the other. Throws `InputError` "writing to {program}: {OS cause}" when
    /// the child closed its input (or ended), or the idle or stop error.
    void write(std::string_view bytes);

    /// Closes the child's input: it sees end of file. Later writes throw.
    void close_input();

    /// Up to `size` bytes of the child's standard output, waiting until at least one is
    /// there; 0 at its end. Throws the idle or stop error.
    std::size_t read(char* buffer, std::size_t size);

    /// What the child wrote to standard error so far (the last 64 KiB), lossily decoded.
    std::string err() const;

    /// Closes the child's input and gives it `grace` to end on its own (its output is read
    /// and dropped meanwhile), then stops its group; reaps it and returns how it ended.
    Exit finish(std::chrono::milliseconds grace);

    /// The program's name as given (argv[0]), for messages.
    const std::string& program() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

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

}  // namespace tolvo::child
