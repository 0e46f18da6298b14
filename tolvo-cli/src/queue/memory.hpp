#pragma once
// The loop memory: what the unattended queue remembers about each task of one repository
// between passes (attempts, how and when the last run ended, its branch and model). One
// file per repository, <home>/memory/<repo>.json, replaced whole through a sibling
// `json.tmp` and a rename, so a reader never sees half a file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"

namespace tolvo::record {
struct RunRecord;
}

namespace tolvo::memory {

/// One task's loop memory. A task without an entry behaves as a zeroed one.
struct TaskMemory {
    std::uint32_t attempts = 0;  ///< runs of the task that counted as attempts
    std::string last_run;        ///< run id of the last run
    std::string last_status;     ///< the last run's status word
    std::string last_at;         ///< when the outcome was recorded (RFC 3339, "Z")
    std::string branch;          ///< the last run's branch when it published it, else empty
    std::string verdict;         ///< the verdict the last run's model reported
    std::string last_model;      ///< the model of the last run's last turn

    bool operator==(const TaskMemory&) const = default;
};

/// The loop memory of one repository.
struct TaskState {
    std::string repo;
    std::map<std::string, TaskMemory> tasks;  ///< by task id, in ascending byte order

    /// Where `save` writes; not serialised.
    std::filesystem::path path;
    /// Why the file at `path` could not be read when this state was loaded; empty when it
    /// was fine or absent. Not serialised.
    std::string unreadable;

    /// The memory of `repo` from <home>/memory/<repo>.json. A missing, unreadable or
    /// unparsable file gives an empty memory (the last two noted in `unreadable`), as does
    /// one that is no regular file (a FIFO is never waited on) or is larger than 16 MiB;
    /// `repo` and `path` are always the requested ones. Never fails.
    static TaskState load(const std::filesystem::path& home, std::string_view repo);

    /// The entry of `id`, or a zeroed one when there is none.
    TaskMemory entry(std::string_view id) const;

    /// Writes the memory to `path` through `<repo>.json.tmp` and a rename, creating the
    /// directory. When the file on disk could not be read at load time and still cannot,
    /// it is first moved aside to `<repo>.json.corrupt`, so the other tasks' memory is not
    /// silently dropped; the returned text is then the warning to show. Throws Error with
    /// the OS cause and no context line of its own; a failure leaves the old file in place.
    std::optional<std::string> save();

    bool operator==(const TaskState&) const = default;
};

/// The file text of a memory: pretty JSON, two-space indentation, `repo` then `tasks`,
/// entries in id order, each entry's fields in declaration order, no final newline.
std::string to_json(const TaskState& state);

/// Reads memory file text leniently: every key optional, unknown keys skipped, a record
/// may be given as an array of its fields in order, of two entries for one task id the
/// later wins. Throws json::ParseError for a syntax error, a known key given twice, a
/// value of the wrong type or trailing text. `path` and `unreadable` stay empty.
TaskState parse(std::string_view text);

/// Records a finished run of task `task_id` in `repo`'s loop memory: one more attempt unless
/// the run was misconfigured; last run, status and time (`now`); the branch when it was
/// published, else empty; the verdict; the model of the last turn (the record's own without
/// turns). A failed save is logged as a warning ("loop memory not saved: … — attempts will not
/// be counted, and this task can be picked again"); never fails.
void record_outcome(const std::filesystem::path& home, std::string_view repo, std::string_view task_id,
                    const record::RunRecord& rec, clock::Timestamp now = clock::now());

}  // namespace tolvo::memory

namespace tolvo {
using memory::TaskMemory;
using memory::TaskState;
}  // namespace tolvo
