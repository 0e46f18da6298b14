#pragma once
// The parsed command line: one record per command, one field per argument, named by the
// argument's id. Defaults in the member initialisers are the grammar's own, so a record
// built by hand (a test, the loop calling the run flow) means the same as an empty line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tolvo::cli {

// ---- repository and work commands -------------------------------------------------------

struct AddArgs {
    static constexpr std::string_view kWord = "add";
    std::string name{};
    std::optional<std::string> from{};
    std::optional<std::string> remote{};
    std::string default_branch = "main";
    std::optional<std::string> path{};

    bool operator==(const AddArgs&) const = default;
};

struct ListArgs {
    static constexpr std::string_view kWord = "list";
    bool operator==(const ListArgs&) const = default;
};

struct ForgetArgs {
    static constexpr std::string_view kWord = "forget";
    std::string name{};
    bool dry_run = false;

    bool operator==(const ForgetArgs&) const = default;
};

struct AdoptArgs {
    static constexpr std::string_view kWord = "adopt";
    std::string root = "~/halvorn";  ///< as typed; the adopt flow expands `~/`
    bool dry_run = false;

    bool operator==(const AdoptArgs&) const = default;
};

/// `tolvo config`: the optional repository, then the edit group. An absent flag or option
/// means "leave the key alone". Of each `--x`/`--no-x` pair at most one is true (the later
/// one on the line wins).
struct ConfigArgs {
    static constexpr std::string_view kWord = "config";
    std::optional<std::string> repo{};
    bool in_loop = false;
    bool no_loop = false;
    bool triage = false;
    bool no_triage = false;
    bool pr = false;
    bool no_pr = false;
    std::optional<std::string> merge{};
    std::optional<std::string> gate{};  ///< an empty value is a value (infer the gate)
    std::optional<std::string> model{};
    std::optional<std::string> remote{};
    std::optional<std::string> host{};
    std::vector<std::string> siblings{};
    std::vector<std::string> unset{};

    bool operator==(const ConfigArgs&) const = default;
};

struct StatusArgs {
    static constexpr std::string_view kWord = "status";
    std::vector<std::string> repos{};

    bool operator==(const StatusArgs&) const = default;
};

struct SyncArgs {
    static constexpr std::string_view kWord = "sync";
    std::optional<std::string> repo{};

    bool operator==(const SyncArgs&) const = default;
};

struct RunArgs {
    static constexpr std::string_view kWord = "run";
    std::string repo{};
    std::string prompt{};
    /// None when `--mode` is not given: task mode with `--task`, else prompt mode.
    std::optional<std::string> mode{};
    std::string task{};
    std::string gate{};
    std::string model{};
    std::uint32_t max_iterations = 12;
    double budget = 5.0;  ///< always finite: the parser refuses nan and inf
    bool sandbox = false;
    std::string claude_bin = "claude";
    bool push_remote = false;
    bool pr = false;
    std::vector<std::string> siblings{};
    std::uint64_t turn_timeout_secs = 3600;

    bool operator==(const RunArgs&) const = default;
};

// ---- the task command -------------------------------------------------------------------

struct TaskNewArgs {
    std::string title{};
    std::string body{};
    std::string body_file{};  ///< "-" means standard input
    std::string kind = "chore";
    std::uint8_t priority = 3;
    std::string effort = "unknown";
    std::string author = "human";
    std::string assignee = "tolvo";
    std::vector<std::string> labels{};
    std::string gate{};
    std::string model{};
    std::string parent{};
    std::vector<std::string> after{};
    bool track = false;

    bool operator==(const TaskNewArgs&) const = default;
};

struct TaskListArgs {
    bool all = false;

    bool operator==(const TaskListArgs&) const = default;
};

struct TaskShowArgs {
    std::string id{};

    bool operator==(const TaskShowArgs&) const = default;
};

/// Every option empty when absent; an empty value cannot be told from an absent one.
struct TaskEditArgs {
    std::string id{};
    std::string title{};
    std::string priority{};  ///< text: the task command converts and checks it
    std::string assignee{};
    std::string kind{};
    std::string effort{};
    std::string gate{};
    std::string model{};

    bool operator==(const TaskEditArgs&) const = default;
};

struct TaskCloseArgs {
    std::string id{};
    std::string status = "done";
    std::string note{};

    bool operator==(const TaskCloseArgs&) const = default;
};

struct TaskRetryArgs {
    std::string id{};
    bool force = false;

    bool operator==(const TaskRetryArgs&) const = default;
};

struct TaskResumeArgs {
    std::string id{};

    bool operator==(const TaskResumeArgs&) const = default;
};

struct TaskTreeArgs {
    bool d2 = false;
    bool mermaid = false;
    bool all = false;

    bool operator==(const TaskTreeArgs&) const = default;
};

struct TaskBoardArgs {
    bool d2 = false;
    std::size_t done = 8;

    bool operator==(const TaskBoardArgs&) const = default;
};

struct TaskImportArgs {
    bool operator==(const TaskImportArgs&) const = default;
};

struct TaskRepairArgs {
    std::optional<std::string> id{};
    bool write = false;

    bool operator==(const TaskRepairArgs&) const = default;
};

/// `tolvo task <sub> <repo> …`: the repository every subcommand begins with, and the
/// subcommand's own fields, in the order new, list, show, edit, close, retry, resume, tree,
/// board, import, repair.
struct TaskCommand {
    static constexpr std::string_view kWord = "task";
    using Sub = std::variant<TaskNewArgs, TaskListArgs, TaskShowArgs, TaskEditArgs, TaskCloseArgs, TaskRetryArgs,
                             TaskResumeArgs, TaskTreeArgs, TaskBoardArgs, TaskImportArgs, TaskRepairArgs>;
    std::string repo{};
    Sub sub{};

    bool operator==(const TaskCommand&) const = default;
};

// ---- loop, triage, plan, merge ------------------------------------------------------------

struct LoopArgs {
    static constexpr std::string_view kWord = "loop";
    std::vector<std::string> repos{};
    bool once = false;
    std::uint32_t max = 0;  ///< 0 = no cap
    bool no_triage = false;
    bool dry_run = false;

    bool operator==(const LoopArgs&) const = default;
};

struct TriageArgs {
    static constexpr std::string_view kWord = "triage";
    std::string repo{};
    std::string focus{};
    std::string gate{};

    bool operator==(const TriageArgs&) const = default;
};

struct PlanArgs {
    static constexpr std::string_view kWord = "plan";
    std::string repo{};
    std::string focus{};
    std::string model{};
    std::string assignee = "tolvo";
    std::string claude_bin = "claude";

    bool operator==(const PlanArgs&) const = default;
};

struct MergeArgs {
    static constexpr std::string_view kWord = "merge";
    std::string repo{};
    std::string branch = "tolvo";
    bool delete_ = false;  ///< `--delete` (the id is a C++ keyword)

    bool operator==(const MergeArgs&) const = default;
};

// ---- record, daemon and model commands -------------------------------------------------------

struct RunsArgs {
    static constexpr std::string_view kWord = "runs";
    std::size_t limit = 20;

    bool operator==(const RunsArgs&) const = default;
};

struct LogArgs {
    static constexpr std::string_view kWord = "log";
    std::optional<std::string> id{};

    bool operator==(const LogArgs&) const = default;
};

struct TranscriptArgs {
    static constexpr std::string_view kWord = "transcript";
    std::optional<std::string> what{};

    bool operator==(const TranscriptArgs&) const = default;
};

struct WatchArgs {
    static constexpr std::string_view kWord = "watch";
    std::optional<std::string> id{};

    bool operator==(const WatchArgs&) const = default;
};

/// `force` is only ever true together with `stop`.
struct DaemonArgs {
    static constexpr std::string_view kWord = "daemon";
    bool once = false;
    bool stop = false;
    bool force = false;
    bool init = false;
    bool install = false;

    bool operator==(const DaemonArgs&) const = default;
};

struct DoctorArgs {
    static constexpr std::string_view kWord = "doctor";
    bool operator==(const DoctorArgs&) const = default;
};

struct GcArgs {
    static constexpr std::string_view kWord = "gc";
    std::size_t keep = 5;

    bool operator==(const GcArgs&) const = default;
};

struct CancelArgs {
    static constexpr std::string_view kWord = "cancel";
    std::string id{};

    bool operator==(const CancelArgs&) const = default;
};

struct UsageArgs {
    static constexpr std::string_view kWord = "usage";
    std::optional<std::string> repo{};

    bool operator==(const UsageArgs&) const = default;
};

struct MetricsArgs {
    static constexpr std::string_view kWord = "metrics";
    std::optional<std::string> repo{};

    bool operator==(const MetricsArgs&) const = default;
};

struct BenchArgs {
    static constexpr std::string_view kWord = "bench";
    std::optional<std::string> rung{};
    bool all_free = false;
    std::optional<std::string> only{};

    bool operator==(const BenchArgs&) const = default;
};

struct RouteArgs {
    static constexpr std::string_view kWord = "route";
    std::optional<std::string> repo{};
    std::optional<std::string> task{};
    std::string kind{};
    std::string effort{};
    std::string mode = "task";
    std::vector<std::string> set{};  ///< each `KEY=VALUE` whole, unsplit
    std::vector<std::string> unset{};

    bool operator==(const RouteArgs&) const = default;
};

struct DbImportArgs {
    bool operator==(const DbImportArgs&) const = default;
};

struct DbCommand {
    static constexpr std::string_view kWord = "db";
    using Sub = std::variant<DbImportArgs>;
    Sub sub{};

    bool operator==(const DbCommand&) const = default;
};

struct LearnArgs {
    static constexpr std::string_view kWord = "learn";
    bool md = false;

    bool operator==(const LearnArgs&) const = default;
};

struct OllamaModelsArgs {
    bool operator==(const OllamaModelsArgs&) const = default;
};

struct OllamaProbeArgs {
    bool diff = false;

    bool operator==(const OllamaProbeArgs&) const = default;
};

struct OllamaShowArgs {
    std::string model{};

    bool operator==(const OllamaShowArgs&) const = default;
};

struct OllamaChatArgs {
    std::string model{};
    std::string prompt{};
    std::optional<std::string> system{};
    bool think = false;

    bool operator==(const OllamaChatArgs&) const = default;
};

struct OllamaCommand {
    static constexpr std::string_view kWord = "ollama";
    using Sub = std::variant<OllamaModelsArgs, OllamaProbeArgs, OllamaShowArgs, OllamaChatArgs>;
    Sub sub{};

    bool operator==(const OllamaCommand&) const = default;
};

// ---- the root ---------------------------------------------------------------------------------

/// One alternative per command, in the fixed order of the help listing and the dispatcher.
using Command = std::variant<AddArgs, ListArgs, ForgetArgs, AdoptArgs, ConfigArgs, StatusArgs, SyncArgs, RunArgs,
                             TaskCommand, LoopArgs, TriageArgs, PlanArgs, MergeArgs, RunsArgs, LogArgs, TranscriptArgs,
                             WatchArgs, DaemonArgs, DoctorArgs, GcArgs, CancelArgs, UsageArgs, MetricsArgs, BenchArgs,
                             RouteArgs, DbCommand, LearnArgs, OllamaCommand>;

/// The command words, indexed like `Command`.
inline constexpr const char* kCommandWords[] = {"add",    "list", "forget", "adopt",      "config",  "status",
                                                "sync",   "run",  "task",   "loop",       "triage",  "plan",
                                                "merge",  "runs", "log",    "transcript", "watch",   "daemon",
                                                "doctor", "gc",   "cancel", "usage",      "metrics", "bench",
                                                "route",  "db",   "learn",  "ollama"};

namespace detail {
template <std::size_t... I>
constexpr bool words_match(std::index_sequence<I...>) {
    return ((std::string_view(kCommandWords[I]) == std::variant_alternative_t<I, Command>::kWord) && ...);
}
}  // namespace detail
static_assert(std::size(kCommandWords) == std::variant_size_v<Command>, "one command word per alternative of Command");
static_assert(detail::words_match(std::make_index_sequence<std::variant_size_v<Command>>{}),
              "kCommandWords[i] is the word of the i-th alternative of Command");

struct Cli {
    Command command{};

    bool operator==(const Cli&) const = default;
};

/// A parse that yields no command: help, version or a usage error. `out` and `err` are the
/// texts for standard output and standard error; `status` is the exit status (0 or 2).
struct ParseExit {
    int status = 0;
    std::string out{};
    std::string err{};

    bool operator==(const ParseExit&) const = default;
};

/// The width help pages are wrapped to when the caller names none: a pipe's or a file's.
inline constexpr std::size_t kHelpWidth = 80;

/// Parses the process arguments (`args[0]` is the program path). Returns the `Cli`, or the
/// texts and status the process ends with, help pages wrapped to `width` columns. Never
/// throws for a bad line, never prints.
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args, std::size_t width = kHelpWidth);

/// Same, from main's argc/argv.
std::variant<Cli, ParseExit> parse(int argc, const char* const* argv, std::size_t width = kHelpWidth);

/// The command word of `command` ("add", "task", …).
const char* command_word(const Command& command);

}  // namespace tolvo::cli
